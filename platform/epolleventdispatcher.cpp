#include "epolleventdispatcher.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

// Ready events per turn; a busier turn leaves the rest ready for the next one.
constexpr int kMaxEvents = 256;

// What wakes each notifier type (Read, Write, Exception), as Qt's Unix dispatcher has it: a
// hang-up or an error wakes them all, so each one learns of it.
constexpr uint32_t kWakes[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                EPOLLPRI | EPOLLHUP | EPOLLERR};
// What epoll is asked to watch for each type; hang-ups and errors it reports unasked.
constexpr uint32_t kWatches[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_epoll < 0 || m_wakeFd < 0) {
        qWarning("epoll event dispatcher: %s", std::strerror(errno));
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
        qWarning("epoll event dispatcher: %s", std::strerror(errno));
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool EpollEventDispatcher::installForApplication()
{
    auto* dispatcher = new EpollEventDispatcher;
    if (!dispatcher->isValid()) {
        delete dispatcher;
        return false;
    }
    QCoreApplication::setEventDispatcher(dispatcher);
    return true;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.storeRelaxed(0);
    emit awake();
    // A wake-up stands for posted events: those are sent now, and this turn then does not wait.
    // A wake-up from here on, a post made while they are sent included, is seen by the wait.
    const bool woken = m_wakePending.loadAcquire() != 0;
    if (woken)
        consumeWakeUp();
    QCoreApplication::sendPostedEvents();

    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    int timeout = 0;
    if ((flags & QEventLoop::WaitForMoreEvents) && !woken && !m_interrupted.loadRelaxed()
        && !(withNotifiers && m_alwaysReadyCount > 0)) {
        timeout = withTimers ? timeToFirstTimer() : -1;
    }
    if (timeout != 0)
        emit aboutToBlock();
    if (m_interrupted.loadRelaxed())
        return false;

    int activated = 0;
    if (withNotifiers) {
        epoll_event events[kMaxEvents];
        const int ready = ::epoll_wait(m_epoll, events, kMaxEvents, timeout);
        if (timeout != 0)
            emit awake();
        if (ready > 0) {
            Batch batch{events, ready, m_batch};
            m_batch = &batch;
            activated += activateSocketNotifiers(batch);
            m_batch = batch.outer;
        }
        if (m_alwaysReadyCount > 0)
            activated += activateAlwaysReady();
    } else {
        // Only a wake-up or a timer ends this wait: the notifiers' descriptors stay out of it.
        pollfd wake{m_wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0 && !m_wakePending.loadAcquire())
            consumeWakeUp();
        if (timeout != 0)
            emit awake();
    }
    if (withTimers)
        activated += activateTimers();
    return activated > 0 || woken;
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return m_wakePending.loadAcquire() != 0;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    Watch& watch = m_watches[fd];
    if (watch.notifiers[type] && watch.notifiers[type] != notifier) {
        // As a rule the first one's descriptor was closed while it stayed, and the number now
        // holds a new descriptor, which epoll has never seen: the set is made afresh for it.
        qWarning("epoll event dispatcher: a second notifier of the same type for descriptor %d replaces the first; "
                 "the descriptor is watched afresh",
                 fd);
        watch.notifiers[type] = notifier;
        if (watch.alwaysReady) {
            watch.alwaysReady = false;
            --m_alwaysReadyCount;
        }
        watch.watched = 0;
        rebuildWatchedSet();
        return;
    }
    watch.notifiers[type] = notifier;
    updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || type < 0 || type > 2 || it->notifiers[type] != notifier)
        return;
    it->notifiers[type] = nullptr;
    if (!updateWatch(fd, *it)) {
        m_watches.erase(it);
        forgetReadyEvents(fd);
        if (m_staleRegistration)
            rebuildWatchedSet();
    }
}

bool EpollEventDispatcher::updateWatch(int fd, Watch& watch)
{
    uint32_t wanted = 0;
    for (int type = 0; type < 3; ++type) {
        if (watch.notifiers[type])
            wanted |= kWatches[type];
    }
    if (watch.alwaysReady) {
        if (wanted == 0) {
            watch.alwaysReady = false;
            --m_alwaysReadyCount;
        }
        return wanted != 0;
    }
    if (wanted == watch.watched)
        return wanted != 0;
    if (wanted == 0) {
        // Not left in the set with no events: epoll would still report its hang-up on every turn.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr) != 0) {
            // Closed before its notifier went. Epoll keeps a descriptor until its last copy is
            // closed, and one that lives (a dup, a child's) would go on waking every turn with no
            // number left to remove it by: the caller makes the set afresh without it.
            qWarning("epoll event dispatcher: descriptor %d was closed before its notifier; dropped: %s", fd,
                     std::strerror(errno));
            m_staleRegistration = true;
        }
        watch.watched = 0;
        return false;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    if (::epoll_ctl(m_epoll, watch.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0) {
        watch.watched = wanted;
        return true;
    }
    if (errno == ENOENT && watch.watched) {
        // The descriptor was closed and its number taken again before its notifier went; a copy
        // of the old one may still be in the set under that number.
        watch.watched = 0;
        rebuildWatchedSet();
        return true;
    }
    if (errno == EPERM) {
        watch.watched = 0;
        watch.alwaysReady = true;
        ++m_alwaysReadyCount;
        return true;
    }
    qWarning("epoll event dispatcher: cannot watch descriptor %d: %s", fd, std::strerror(errno));
    watch.watched = 0;
    return true;
}

void EpollEventDispatcher::rebuildWatchedSet()
{
    m_staleRegistration = false;
    const int fresh = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wakeFd;
    if (fresh < 0 || ::epoll_ctl(fresh, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
        qWarning("epoll event dispatcher: cannot make the watched set afresh: %s", std::strerror(errno));
        if (fresh >= 0)
            ::close(fresh);
        return;
    }
    ::close(m_epoll);
    m_epoll = fresh;
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
        if (it->alwaysReady)
            continue;
        it->watched = 0;
        updateWatch(it.key(), *it);
    }
}

void EpollEventDispatcher::forgetReadyEvents(int fd)
{
    for (Batch* batch = m_batch; batch; batch = batch->outer) {
        for (int i = 0; i < batch->count; ++i) {
            if (batch->events[i].data.fd == fd)
                batch->events[i].events = 0;
        }
    }
}

int EpollEventDispatcher::activateSocketNotifiers(Batch& batch)
{
    int activated = 0;
    for (int i = 0; i < batch.count; ++i) {
        const int fd = batch.events[i].data.fd;
        if (fd == m_wakeFd) {
            // A pending wake-up is consumed at the next turn's start, which then sends its events
            // without waiting; only a write whose wake-up was consumed already is drained here.
            if (!m_wakePending.loadAcquire())
                consumeWakeUp();
            continue;
        }
        for (int type = 0; type < 3; ++type) {
            // Read again for each: a handler may have struck the descriptor or gone with it.
            if (!(batch.events[i].events & kWakes[type]))
                continue;
            const auto it = m_watches.constFind(fd);
            if (it == m_watches.constEnd())
                break;
            if (QSocketNotifier* notifier = it->notifiers[type]) {
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(notifier, &event);
                ++activated;
            }
        }
    }
    return activated;
}

int EpollEventDispatcher::activateAlwaysReady()
{
    struct Ready
    {
        int fd;
        int type;
        QSocketNotifier* notifier;
    };
    std::vector<Ready> ready;
    for (auto it = m_watches.constBegin(); it != m_watches.constEnd(); ++it) {
        if (!it->alwaysReady)
            continue;
        for (int type = 0; type < 2; ++type) {
            if (it->notifiers[type])
                ready.push_back({it.key(), type, it->notifiers[type]});
        }
    }
    int activated = 0;
    for (const auto& [fd, type, notifier] : ready) {
        // Looked up, never dereferenced: an earlier handler may have deleted it.
        const auto it = m_watches.constFind(fd);
        if (it == m_watches.constEnd() || it->notifiers[type] != notifier)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    return activated;
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object)
{
    if (timerId < 1 || interval < 0 || !object)
        return;
    unregisterTimer(timerId);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(interval);
    m_timers.insert(timerId, Timer{interval, timerType, object, deadline});
    m_deadlines.emplace(deadline, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    m_deadlines.erase({it->deadline, timerId});
    m_timers.erase(it);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->object == object) {
            m_deadlines.erase({it->deadline, it.key()});
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> timers;
    for (auto it = m_timers.constBegin(); it != m_timers.constEnd(); ++it) {
        if (it->object == object)
            timers.append(TimerInfo(it.key(), it->interval, it->type));
    }
    return timers;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.constFind(timerId);
    if (it == m_timers.constEnd())
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

int EpollEventDispatcher::timeToFirstTimer() const
{
    // A timer whose handler runs a nested loop is not due for that loop: waking for it would spin.
    auto first = m_deadlines.begin();
    while (first != m_deadlines.end() && m_timers.value(first->second).firing)
        ++first;
    if (first == m_deadlines.end())
        return -1;
    const auto left = first->first - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up: waking before the deadline would only mean another wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(ms);
}

int EpollEventDispatcher::activateTimers()
{
    const Clock::time_point now = Clock::now();
    // Taken first: a timer started or restarted by a handler waits for a later turn.
    std::vector<int> due;
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it)
        due.push_back(it->second);
    int activated = 0;
    for (const int id : due) {
        const auto it = m_timers.find(id);
        if (it == m_timers.end() || it->firing || it->deadline > now)
            continue;
        m_deadlines.erase({it->deadline, id});
        // The next deadline keeps the timer's phase; one that has fallen behind starts afresh.
        it->deadline += std::chrono::milliseconds(it->interval);
        if (it->deadline < now)
            it->deadline = now + std::chrono::milliseconds(it->interval);
        m_deadlines.emplace(it->deadline, id);
        it->firing = true;
        QObject* const object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        const auto after = m_timers.find(id);
        if (after != m_timers.end() && after->object == object)
            after->firing = false;
    }
    return activated;
}

void EpollEventDispatcher::wakeUp()
{
    if (m_wakePending.testAndSetAcquire(0, 1)) {
        const quint64 one = 1;
        // A full counter (never reached) would only mean a wake-up already pending.
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.storeRelaxed(1);
    wakeUp();
}

void EpollEventDispatcher::consumeWakeUp()
{
    quint64 count = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
    // Cleared after the counter is read: a wake-up in between left its event to the posted events
    // sent next, and a later one writes the counter again.
    m_wakePending.storeRelease(0);
}
