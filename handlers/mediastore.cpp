/*
 * Turns a media type from 1 to 4 and a 32-hex-digit MD5 text into a path under appDir/multimedia,
 * and creates or cleans the four type folders. It also turns comma-separated terminal number texts
 * into numbers.
 */
#include "mediastore.h"

#include "wholefile.h"

#include <QDir>

namespace {

// Folder names by type 1 to 4.
const char* const kKindFolders[] = {"ppt", "video", "picture", "rar"};

// Accepts only ASCII hex digits, so any other byte, a multibyte UTF-8 byte included, fails.
bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

MediaStore::MediaStore(const QString& appDir)
    : m_root(appDir + QStringLiteral("/multimedia/"))
{
}

bool MediaStore::isMediaType(qint64 type)
{
    return type >= 1 && type <= 4;
}

bool MediaStore::isMd5Text(const QByteArray& md5)
{
    // Exactly 32 bytes, each a hex digit, so the name can never hold '/', '.' or a NUL.
    if (md5.size() != 32)
        return false;
    for (char c : md5) {
        if (!isHexDigit(c))
            return false;
    }
    return true;
}

QString MediaStore::folderPath(qint64 type) const
{
    if (!isMediaType(type))
        return QString();
    // type - 1 indexes the folder names; the guard above keeps that index between 0 and 3.
    return m_root + QLatin1String(kKindFolders[type - 1]);
}

QString MediaStore::filePath(qint64 type, const QByteArray& md5) const
{
    if (!isMediaType(type) || !isMd5Text(md5))
        return QString();
    // Lower-casing maps "ABC…" and "abc…" onto the same file.
    return folderPath(type) + QLatin1Char('/') + QString::fromLatin1(md5.toLower());
}

bool MediaStore::makeFolders() const
{
    bool made = true;
    for (qint64 type = 1; type <= 4; ++type)
        made = QDir().mkpath(folderPath(type)) && made;
    return made;
}

void MediaStore::removeLeftovers() const
{
    for (qint64 type = 1; type <= 4; ++type)
        WholeFile::removeLeftovers(folderPath(type));
}

QVector<quint32> distributionTerminals(const QString& list)
{
    return terminalNumbers(list.split(QLatin1Char(',')));
}

QVector<quint32> terminalNumbers(const QStringList& parts)
{
    QVector<quint32> terminals;
    for (const QString& part : parts) {
        bool ok = false;
        // Empty text and values past 32 bits fail ok and are skipped, e.g. "1,,x,2" gives 1 and 2.
        const quint32 number = part.toUInt(&ok, 10);
        if (ok)
            terminals.append(number);
    }
    return terminals;
}
