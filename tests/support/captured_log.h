#pragma once

// Every line logged while it lives, of every kind and from any thread, in order, for a test to
// check; nothing else that is logged meanwhile is shown. One at a time.
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class CapturedLog
{
public:
    CapturedLog() : m_previous(qInstallMessageHandler(&CapturedLog::keep))
    {
        QMutexLocker lock(&mutex());
        lines().clear();
    }
    ~CapturedLog() { qInstallMessageHandler(m_previous); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    QStringList taken() const
    {
        QMutexLocker lock(&mutex());
        return lines();
    }
    // The lines so far that hold the text.
    QStringList holding(const QString& text) const { return taken().filter(text); }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList kept;
        return kept;
    }
    static void keep(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        QMutexLocker lock(&mutex());
        lines() << text;
    }

    QtMessageHandler m_previous;
};
