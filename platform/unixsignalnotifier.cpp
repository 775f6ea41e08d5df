/*
 * Turns Unix signals into the `received` signal on the event loop. The handler writes each
 * signal's number as one byte to a non-blocking pipe, and a socket notifier on the read end calls
 * drain(), which emits one `received` per byte. A process-wide table maps each signal number to
 * its pipe's write end plus one, so each signal has at most one notifier. The destructor puts back
 * the earlier handlers and frees the claims before closing the pipe.
 */
#include "unixsignalnotifier.h"

#include <QDebug>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One more than the pipe each signal number writes to, so that the zero of static storage means
// "nobody watches it". Read by the handler, so lock-free atomics only.
std::atomic<int> g_writeEndPlusOne[_NSIG];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

void handleSignal(int signalNumber)
{
    // The handler interrupts arbitrary code that may be about to read errno, and write() can
    // change it.
    const int savedErrno = errno;
    const int fd = g_writeEndPlusOne[signalNumber].load(std::memory_order_relaxed) - 1;
    if (fd >= 0) {
        // Signal numbers stay below 128 on Linux, so one byte carries one.
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;  // a full pipe already holds enough wake-ups
    }
    errno = savedErrno;
}

}  // namespace

UnixSignalNotifier::UnixSignalNotifier(const QList<int>& signalNumbers, QObject* parent) : QObject(parent)
{
    // Non-blocking, so the handler never stalls on a full pipe and drain() stops when the pipe is
    // empty.
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("Cannot create the signal pipe: %s", strerror(errno));
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UnixSignalNotifier::drain);

    for (const int signalNumber : signalNumbers) {
        if (signalNumber <= 0 || signalNumber >= _NSIG)
            continue;
        int unclaimed = 0;
        // Claims the slot only if it is still zero; otherwise another notifier already owns this
        // signal.
        if (!g_writeEndPlusOne[signalNumber].compare_exchange_strong(unclaimed, m_pipe[1] + 1)) {
            qWarning("Signal %d is already watched; not taken again", signalNumber);
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        Previous previous{signalNumber, {}};
        if (::sigaction(signalNumber, &action, &previous.action) != 0) {
            // Releases the claim, because no handler was installed for this signal.
            g_writeEndPlusOne[signalNumber].store(0);
            continue;
        }
        m_previous.push_back(previous);
    }
}

UnixSignalNotifier::~UnixSignalNotifier()
{
    for (const Previous& previous : m_previous) {
        ::sigaction(previous.signalNumber, &previous.action, nullptr);
        // Cleared only after the old handler is back, and before the pipe closes, so no handler
        // writes to a closed or reused descriptor.
        g_writeEndPlusOne[previous.signalNumber].store(0);
    }
    delete m_notifier;
    if (m_pipe[0] >= 0) {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
}

QList<int> UnixSignalNotifier::watched() const
{
    QList<int> numbers;
    for (const Previous& previous : m_previous)
        numbers << previous.signalNumber;
    return numbers;
}

void UnixSignalNotifier::drain()
{
    unsigned char buffer[64];
    ssize_t count;
    // Reads until read() returns 0 or fails (EAGAIN once empty), emitting the numbers in the order
    // they arrived.
    while ((count = ::read(m_pipe[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit received(buffer[i]);
    }
}
