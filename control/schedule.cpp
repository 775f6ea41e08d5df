#include "schedule.h"

#include "device_commands.h"
#include "device_sender.h"
#include "helper_sql.h"
#include "sysenvironment.h"
#include "timer_control.h"
#include "timer_point.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

SettingsTimerClock::SettingsTimerClock(SysEnvironment* env)
    : m_env(env)
{
    m_clock.start();
}

void SettingsTimerClock::arm(int delayMs)
{
    emit m_env->start_timer(delayMs);
}

void SettingsTimerClock::stop()
{
    emit m_env->stop_timer();
}

Schedule::Schedule(Helper_Sql* sql, ScheduleClock* clock, const State& state, QObject* parent)
    : QObject(parent),
      m_sql(sql),
      m_clock(clock),
      m_state(state)
{
}

Schedule::~Schedule()
{
    freeLoaded();
}

void Schedule::freeLoaded()
{
    qDeleteAll(*m_state.timers);
    m_state.timers->clear();
    qDeleteAll(*m_state.points);
    m_state.points->clear();
    m_state.offsets->clear();
}

void Schedule::load()
{
    // The UDP command thread asks for loads; the timer and the point list stay in this thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &Schedule::loadHere, Qt::QueuedConnection);
        return;
    }
    loadHere();
}

void Schedule::loadHere()
{
    const qint64 start = m_clock->nowMs();
    QList<Timer_Control*> timers = m_sql->selectStartTimers();
    QList<Timer_Point*> points;
    std::set<int> offsets;
    for (const Timer_Control* timer : qAsConst(timers)) {
        if (!timer->isExecStartTime())
            continue;
        for (Timer_Point* point : m_sql->selectTimerPoints(timer->sn())) {
            const int offset = m_sql->timerPointOffset(point->sn(), point->timerSn());
            // -1 means the sum could not be read; a timer cannot wait a negative time.
            if (offset < 0) {
                qDebug().noquote() << QStringLiteral("========================定时点时间无效，跳过：定时器%1 时间点%2 偏移%3===========================")
                                          .arg(timer->sn())
                                          .arg(point->sn())
                                          .arg(offset);
                delete point;
                continue;
            }
            point->setFireOffset(offset);
            points.append(point);
            offsets.insert(offset);
        }
    }

    freeLoaded();
    *m_state.timers = timers;
    *m_state.points = points;
    *m_state.offsets = offsets;
    m_startMs = start;
    if (offsets.empty())
        m_clock->stop();
    else
        armNext();
}

void Schedule::armNext()
{
    const qint64 due = m_startMs + *m_state.offsets->begin();
    m_clock->arm(static_cast<int>(std::max<qint64>(0, due - m_clock->nowMs())));
}

void Schedule::timeout()
{
    std::set<int>& offsets = *m_state.offsets;
    if (offsets.empty()) {
        m_clock->stop();
        return;
    }
    const int offset = *offsets.begin();
    // A timer may come back a little before its time; the points wait for theirs.
    if (m_clock->nowMs() < m_startMs + offset) {
        armNext();
        return;
    }

    // Each is handed to the device sender, which waits on no device: a silent one delays only
    // its own commands, and the next point still goes on time.
    for (const Timer_Point* point : qAsConst(*m_state.points)) {
        if (point->fireOffset() != offset)
            continue;
        sendTimerCommands(point->commands());
    }

    offsets.erase(offset);
    if (offsets.empty())
        m_clock->stop();
    else
        armNext();
}

void sendTimerCommands(const QList<Timer_Command>& commands)
{
    QVector<ForwardRow> rows;
    for (const Timer_Command& command : commands) {
        const ForwardRow row = ForwardRow::of(command);
        if (row.tcp || row.udp)
            rows.append(row);
    }
    if (!rows.isEmpty())
        DeviceSender::instance()->sendRows(rows);
}
