#include "serialpause.h"

#include "seam.h"

#include <QMutexLocker>
#include <QThread>

namespace {

SleepingPause g_sleepingPause;
Seam<SerialPause> g_pause(&g_sleepingPause);

}  // namespace

SerialPause* SerialPause::current()
{
    return g_pause.current();
}

void SerialPause::install(SerialPause* backend)
{
    g_pause.install(backend);
}

void SleepingPause::pause(int ms)
{
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}

RecordingPause::RecordingPause()
{
    m_clock.start();
}

void RecordingPause::pause(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_lengths << ms;
    m_times << m_clock.elapsed();
}

QList<int> RecordingPause::lengths() const
{
    QMutexLocker lock(&m_mutex);
    return m_lengths;
}

QList<qint64> RecordingPause::times() const
{
    QMutexLocker lock(&m_mutex);
    return m_times;
}

void RecordingPause::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lengths.clear();
    m_times.clear();
}
