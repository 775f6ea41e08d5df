#pragma once

#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QHash>

#include <sys/epoll.h>

#include <chrono>
#include <set>
#include <utility>

// An event dispatcher whose turn costs the same however many sockets are watched: the kernel
// keeps the watched descriptors (epoll) and reports only the ready ones, where a poll()-based
// loop hands it every watched descriptor on every turn. A host with hundreds of connections that
// wait (a client that reads nothing, a terminal that is idle) thus spends its turns on the ones
// that move. Install it for a thread before that thread's first event loop: for the main thread,
// installForApplication() before the application object.
//
// It keeps the behaviour Qt's own Unix dispatchers have: level-triggered notifiers (a notifier
// fires on every turn while its condition holds), a hang-up or error wakes every notifier of the
// descriptor, due timers fire once per turn in deadline order and never inside their own handler,
// and a timer started during a turn fires on a later one. Every timer keeps its interval to the
// millisecond, coarse ones included. A descriptor closed while its notifier stays is dropped with
// a warning when the notifier goes, and a new notifier for a number that a new descriptor took is
// watched afresh, as a poll()-based loop would.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    // Makes a new one the dispatcher of the thread that is to construct the application object;
    // false (and Qt's own dispatcher stays) when the kernel refused it its descriptors.
    static bool installForApplication();

    // False when the kernel refused the epoll or event descriptor; such a dispatcher must not be
    // installed.
    bool isValid() const { return m_epoll >= 0 && m_wakeFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override {}

private:
    using Clock = std::chrono::steady_clock;

    // The notifiers of one descriptor, by QSocketNotifier::Type (Read, Write, Exception).
    struct Watch
    {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
        // The events epoll watches for it; 0 while it is not in the epoll set.
        uint32_t watched = 0;
        // A regular file, which epoll refuses and poll() calls ready at all times.
        bool alwaysReady = false;
    };
    struct Timer
    {
        int interval;
        Qt::TimerType type;
        QObject* object;
        Clock::time_point deadline;
        // Its event is being delivered: a nested event loop must not deliver it again.
        bool firing = false;
    };

    // The ready descriptors of one turn, while their notifiers are woken. A nested event loop
    // (a handler that waits) delivers its own batch; `outer` is the one it interrupted.
    struct Batch
    {
        epoll_event* events;
        int count;
        Batch* outer;
    };

    // Brings the epoll registration of `fd` in line with its notifiers; false once it has none.
    bool updateWatch(int fd, Watch& watch);
    int activateSocketNotifiers(Batch& batch);
    int activateAlwaysReady();
    // A new epoll set holding the watched descriptors as they are now: the only way to be rid of a
    // descriptor that was closed while another copy of it lives.
    void rebuildWatchedSet();
    // Strikes `fd` from every batch being delivered.
    void forgetReadyEvents(int fd);
    int activateTimers();
    // Milliseconds to wait for the first timer, rounded up; -1 without timers.
    int timeToFirstTimer() const;
    void consumeWakeUp();

    int m_epoll = -1;
    int m_wakeFd = -1;
    QAtomicInt m_wakePending{0};
    QAtomicInt m_interrupted{0};
    QHash<int, Watch> m_watches;
    int m_alwaysReadyCount = 0;
    // A removal failed: the set may hold a descriptor that nothing watches any more.
    bool m_staleRegistration = false;
    Batch* m_batch = nullptr;

    QHash<int, Timer> m_timers;
    std::set<std::pair<Clock::time_point, int>> m_deadlines;
};
