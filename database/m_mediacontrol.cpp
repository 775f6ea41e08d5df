/*
 * Constructs a media operation whose texts are empty rather than null, and maps its type number to
 * a display name.
 */
#include "m_mediacontrol.h"

M_MediaControl::M_MediaControl(QObject* parent)
    : QObject(parent)
    , m_mediaName(QStringLiteral(""))
    , m_cmdAscii(QStringLiteral(""))
    , m_cmdHex(QStringLiteral(""))
    , m_filePath(QStringLiteral(""))
    , m_arguments(QStringLiteral(""))
{
}

QString M_MediaControl::typeName() const
{
    // The type number is the index: 0 gives System close and 10 gives Close Process.
    static const char* const names[] = {
        "System close", "System restart", "System logout", "Volume +", "Volume -", "Mute",
        "EXE Program", "Video", "PPT", "Picture", "Close Process",
    };
    // A negative or out-of-range type gives a null text instead of reading outside the table.
    if (m_type < 0 || m_type >= int(sizeof(names) / sizeof(names[0])))
        return QString();
    return QString::fromLatin1(names[m_type]);
}
