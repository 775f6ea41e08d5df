#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

// What a recorder back-end was asked, in order; safe to fill from any thread.
class RecordedCalls
{
public:
    void add(const QString& text)
    {
        QMutexLocker lock(&m_mutex);
        m_texts << text;
    }

    QStringList texts() const
    {
        QMutexLocker lock(&m_mutex);
        return m_texts;
    }

    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_texts.clear();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_texts;
};
