#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <set>

class Helper_Sql;
class SysEnvironment;
class Timer_Control;
class Timer_Point;
struct Timer_Command;

// The schedule's time: a monotonic clock and one timer, re-armed by the schedule after every
// timeout. The program runs on the settings object's timer; tests advance a manual clock.
class ScheduleClock
{
public:
    virtual ~ScheduleClock() = default;
    // Milliseconds on a monotonic clock.
    virtual qint64 nowMs() const = 0;
    // One timeout after delayMs (0: once the event loop is idle), replacing an armed one. The
    // timeout must reach Schedule::timeout().
    virtual void arm(int delayMs) = 0;
    virtual void stop() = 0;
};

// The settings object's schedule timer, driven through its start_timer and stop_timer signals;
// its timeouts reach the schedule through SysEnvironment::Execute_timer_control.
class SettingsTimerClock : public ScheduleClock
{
public:
    explicit SettingsTimerClock(SysEnvironment* env);

    qint64 nowMs() const override { return m_clock.elapsed(); }
    void arm(int delayMs) override;
    void stop() override;

private:
    SysEnvironment* m_env;
    QElapsedTimer m_clock;
};

// Timed device commands: the points of every enabled timer, each due a fixed time after the
// load (the sum of its timer's intervals up to it). Every due point's command list is sent in
// point order; points of one offset run at one timeout, in timer order, then sn order.
//
// The loaded state is kept where the caller says (the settings object's members in the program)
// and is used only in the schedule's own thread, the main thread.
class Schedule : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        QList<Timer_Control*>* timers;
        QList<Timer_Point*>* points;
        std::set<int>* offsets;
    };

    // The schedule owns the records it puts into state and frees them when they are replaced.
    Schedule(Helper_Sql* sql, ScheduleClock* clock, const State& state, QObject* parent = nullptr);
    ~Schedule() override;

    // Reads the enabled timers and their points and starts over from now. Any thread: from
    // another one the load is queued to the schedule's thread and this returns at once.
    void load();
    // The clock's timeout: runs the points due at the smallest pending offset and re-arms the
    // clock for the next one, measured from the load, so a late timeout shifts nothing after it.
    void timeout();

private:
    void loadHere();
    void armNext();
    void freeLoaded();

    Helper_Sql* m_sql;
    ScheduleClock* m_clock;
    State m_state;
    qint64 m_startMs = 0;
};

// Hands a point's command list to the device sender as one request: each entry by UDP (flag 0x1)
// or else TCP (flag 0x2), hex text turned into bytes with flag 0x4, to the stored port modulo
// 65536; an entry with neither flag does not go.
void sendTimerCommands(const QList<Timer_Command>& commands);
