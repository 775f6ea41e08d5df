#include "peerchallenge.h"

#include <QAbstractSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// How often the asked sockets are looked at while any waits: a live peer's answer takes a round
// trip, so the caller hears of it within this.
constexpr int kLookMs = 50;
// The kernel reports ages in whole milliseconds of its own tick: what was heard this little
// before the question counts as heard after it (the peer was there either way).
constexpr qint64 kTickSlackMs = 10;
// While asked, a probe a second: a lost probe or acknowledgement is made up by the next.
constexpr int kProbeIntervalS = 1;
// Probes the kernel may send beyond those the window holds before it ends the connection itself.
constexpr int kSpareProbes = 2;
// The kernel's ceiling on TCP_KEEPCNT.
constexpr int kMaxProbes = 127;
// Set on a socket while its keepalive count is raised by unanswered questions: the count its owner
// set.
constexpr char kOwnerCountProperty[] = "qvKeepaliveOwnerCount";
// Set on a socket while it is asked.
constexpr char kAskedProperty[] = "qvKeepaliveAsked";

bool option(int fd, int level, int name, int* value)
{
    socklen_t size = sizeof *value;
    return ::getsockopt(fd, level, name, value, &size) == 0;
}

bool setOption(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

PeerChallenge::PeerChallenge(QObject* parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_clock.start();
    m_timer->setInterval(kLookMs);
    connect(m_timer, &QTimer::timeout, this, &PeerChallenge::look);
}

PeerChallenge::~PeerChallenge()
{
    for (const Asked& asked : m_asked)
        restore(asked);
}

bool PeerChallenge::ask(QAbstractSocket* socket)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->socketDescriptor() < 0
        || isAsking(socket))
        return false;
    const int fd = int(socket->socketDescriptor());
    Asked asked{socket, socket->socketDescriptor(), {}, m_clock.elapsed(), {}};
    Keepalive& own = asked.own;
    if (!option(fd, SOL_SOCKET, SO_KEEPALIVE, &own.on) || !option(fd, IPPROTO_TCP, TCP_KEEPIDLE, &own.idle)
        || !option(fd, IPPROTO_TCP, TCP_KEEPINTVL, &own.interval) || !option(fd, IPPROTO_TCP, TCP_KEEPCNT, &own.count))
        return false;
    // The kernel ends a connection once as many probes in a row as the count went unanswered,
    // counting those of an earlier question too: the count leaves room for every probe of the
    // window on top, so the answer is always this one's to give. (Nothing here sets
    // TCP_USER_TIMEOUT, which would take the count's place.)
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0)
        return false;
    const int count = qMin(kMaxProbes, int(info.tcpi_probes) + kAnswerMs / 1000 / kProbeIntervalS + kSpareProbes);
    asked.probesBefore = int(info.tcpi_probes);
    const QVariant ownerCount = socket->property(kOwnerCountProperty);
    asked.ownerCount = ownerCount.isValid() ? ownerCount.toInt() : own.count;
    // Heard since an earlier question raised the count: its probes no longer count.
    if (asked.probesBefore == 0)
        own.count = asked.ownerCount;
    // Due after one idle second, the idle time set last: the kernel rearms keepalive from the time
    // last heard, so a connection idle that long is probed at once, and then every second.
    if (!setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) || !setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kProbeIntervalS)
        || !setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count) || !setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 1)) {
        restore(asked);
        return false;
    }
    socket->setProperty(kAskedProperty, true);
    // A reset read by the socket's owner closes it before the next look; it is the answer all the
    // same.
    asked.ended = connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { endedMeanwhile(socket); });
    m_asked.push_back(asked);
    if (!m_timer->isActive())
        m_timer->start(kLookMs);
    return true;
}

bool PeerChallenge::settleProbeCount(QAbstractSocket* socket)
{
    const QVariant ownerCount = socket->property(kOwnerCountProperty);
    if (!ownerCount.isValid())
        return true;
    // A question under way sets the count itself with its answer.
    if (socket->property(kAskedProperty).toBool())
        return false;
    const qintptr descriptor = socket->socketDescriptor();
    tcp_info info{};
    socklen_t size = sizeof info;
    if (descriptor < 0 || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    // Unanswered probes left: the peer has not been heard yet.
    if (info.tcpi_probes != 0)
        return false;
    setOption(int(descriptor), IPPROTO_TCP, TCP_KEEPCNT, ownerCount.toInt());
    socket->setProperty(kOwnerCountProperty, QVariant());
    return true;
}

bool PeerChallenge::isAsking(const QAbstractSocket* socket) const
{
    for (const Asked& asked : m_asked) {
        if (asked.socket == socket)
            return true;
    }
    return false;
}

bool PeerChallenge::stillOpen(const Asked& asked)
{
    // A descriptor closed here may already belong to another connection: only the socket's own
    // is touched.
    return asked.socket && asked.socket->state() == QAbstractSocket::ConnectedState
           && asked.socket->socketDescriptor() == asked.descriptor;
}

void PeerChallenge::restore(const Asked& asked)
{
    if (asked.socket)
        asked.socket->setProperty(kAskedProperty, QVariant());
    if (!stillOpen(asked))
        return;
    const int fd = int(asked.descriptor);
    const Keepalive& own = asked.own;
    // The probes of the question still unanswered stay counted by the kernel until the peer is
    // heard: the count is raised by them, so the connection keeps its own number of probes.
    tcp_info info{};
    socklen_t size = sizeof info;
    const int probes = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? int(info.tcpi_probes) : 0;
    const int count = probes == 0 ? asked.ownerCount : qMin(kMaxProbes, own.count + qMax(0, probes - asked.probesBefore));
    if (count == asked.ownerCount)
        asked.socket->setProperty(kOwnerCountProperty, QVariant());
    else
        asked.socket->setProperty(kOwnerCountProperty, asked.ownerCount);
    // Setting the idle time rearms keepalive from the time last heard, as the connection had it.
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, own.interval);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, own.idle);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, own.on);
}

bool PeerChallenge::answerOf(const Asked& asked, qint64 now, Answer* answer) const
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (!stillOpen(asked) || ::getsockopt(int(asked.descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || info.tcpi_state == TCP_CLOSE) {
        *answer = Answer::Ended;
        return true;
    }
    const qint64 waited = now - asked.askedAtMs;
    // Data that arrives takes the fast path without touching the acknowledgement time, and a
    // keepalive answer carries no data: the younger of the two is when the peer was last heard.
    const qint64 heardAgo = qint64(qMin(info.tcpi_last_ack_recv, info.tcpi_last_data_recv));
    if (heardAgo <= waited + kTickSlackMs) {
        *answer = Answer::Alive;
        return true;
    }
    if (waited >= kAnswerMs) {
        *answer = Answer::Silent;
        return true;
    }
    return false;
}

void PeerChallenge::look()
{
    const qint64 now = m_clock.elapsed();
    std::vector<std::pair<QPointer<QAbstractSocket>, Answer>> known;
    for (auto it = m_asked.begin(); it != m_asked.end();) {
        Answer answer = Answer::Silent;
        if (!it->socket) {
            it = m_asked.erase(it);
            continue;
        }
        if (!answerOf(*it, now, &answer)) {
            ++it;
            continue;
        }
        disconnect(it->ended);
        restore(*it);
        known.emplace_back(it->socket, answer);
        it = m_asked.erase(it);
    }
    if (m_asked.empty())
        m_timer->stop();
    else
        m_timer->start(kLookMs);
    // Receivers may close sockets or ask again from here (but delete this only later): the list
    // is settled first.
    for (const auto& entry : known) {
        if (entry.first)
            emit answered(entry.first, entry.second);
    }
    if (m_asked.empty())
        emit finished();
}

void PeerChallenge::endedMeanwhile(QAbstractSocket* socket)
{
    for (auto it = m_asked.begin(); it != m_asked.end(); ++it) {
        if (it->socket != socket)
            continue;
        disconnect(it->ended);
        restore(*it);
        m_asked.erase(it);
        emit answered(socket, Answer::Ended);
        // The round ends from the event loop, not inside the socket's own signal.
        if (m_asked.empty())
            m_timer->start(0);
        return;
    }
}
