/*
 * Keeps the process-wide pause back-end in a Seam that starts at a TimedPause; RecordingPause
 * stores each request's length and elapsed time under one mutex, so both lists stay paired index
 * by index, and asks for no pause.
 */
#include "serialpause.h"

#include "seam.h"

#include <QMutexLocker>

namespace {

TimedPause g_timedPause;
Seam<SerialPause> g_pause(&g_timedPause);

}  // namespace

SerialPause* SerialPause::current()
{
    return g_pause.current();
}

void SerialPause::install(SerialPause* backend)
{
    g_pause.install(backend);
}

int TimedPause::pause(int ms)
{
    // A negative length, such as -5, gives 0.
    return qMax(ms, 0);
}

RecordingPause::RecordingPause()
{
    m_clock.start();
}

int RecordingPause::pause(int ms)
{
    QMutexLocker lock(&m_mutex);
    m_lengths << ms;
    m_times << m_clock.elapsed();
    return 0;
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
