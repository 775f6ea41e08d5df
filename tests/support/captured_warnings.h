#pragma once

// Collects the warnings logged while it lives, in order, for a test to check; nothing else that is
// logged meanwhile is shown. One at a time.
#include <QString>
#include <QStringList>
#include <QtGlobal>

class CapturedWarnings
{
public:
    CapturedWarnings() : m_previous(qInstallMessageHandler(&CapturedWarnings::keep)) { texts().clear(); }
    ~CapturedWarnings() { qInstallMessageHandler(m_previous); }
    CapturedWarnings(const CapturedWarnings&) = delete;
    CapturedWarnings& operator=(const CapturedWarnings&) = delete;

    QStringList warnings() const { return texts(); }

private:
    static QStringList& texts()
    {
        static QStringList kept;
        return kept;
    }

    static void keep(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg)
            texts() << message;
    }

    QtMessageHandler m_previous;
};
