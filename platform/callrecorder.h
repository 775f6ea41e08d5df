#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QStringList>

// The base of the recorder back-ends: what they were asked, in order, as texts; safe to fill
// from any thread.
class CallRecorder : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    QStringList calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_calls.clear();
    }

signals:
    void called(const QString& text);

protected:
    void record(const QString& text)
    {
        {
            QMutexLocker lock(&m_mutex);
            m_calls << text;
        }
        emit called(text);
    }

private:
    mutable QMutex m_mutex;
    QStringList m_calls;
};
