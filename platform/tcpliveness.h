#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QElapsedTimer>
#include <QTimer>

class QAbstractSocket;

// Finding peers that vanished without closing: power cut, cable pulled, a NAT mapping gone. Their
// connections would otherwise stay open for ever (nothing written) or for about 15 minutes (the
// kernel's retransmissions). Live peers are never cut, however idle or slow to read.
namespace TcpLiveness {

// The bound in seconds after which a silent peer counts as gone: 120 by default; the environment
// variable QV_GONE_PEER_SECONDS (2 to 3600) sets another, read once.
int boundSeconds();

// How a user of the watch tells a gone peer from one that is only out of reach for a while.
struct Policy
{
    // Silence, in seconds, after which a peer with data waiting for it may count as gone.
    int boundSeconds = 120;
    int keepaliveIdleSeconds = 60;
    int keepaliveIntervalSeconds = 10;
    int keepaliveProbes = 3;
    // Also wait until something the kernel sent after the bound (a retransmission or probe) has
    // gone unanswered for a check: a link back from an outage as long as the bound gets the
    // kernel's next retransmission, which its back-off may put long after the link's return.
    bool confirmWithLaterSend = false;
    // Between two checks of the watch.
    int checkMs() const;
};

// Devices and links that must know soon where a command can go: gone within about the bound
// (boundSeconds()); keepalive probes after half of it, three probes a twelfth of it apart.
Policy devicePolicy();

// Clients that must outlive outages (an access point restarting, a terminal roaming): a peer out
// of reach for up to the span (180 s; QV_CLIENT_OUTAGE_SECONDS, 6 to 3600, read once) keeps its
// connection; one gone for good is found within about 5/3 of it. Keepalive probes after a third
// of the span, then eight of them a sixth of it apart, so an outage of the whole span that starts
// just before any probe still leaves an answered probe after it; a connection with data waiting
// ends only when nothing came back for the span and a later send went unanswered.
Policy clientPolicy();

// Keepalive on the connection: the first probe after half the bound of silence, then probes a
// twelfth of it apart, three of them, so an idle connection whose peer is gone ends within the
// bound. Returns false when the kernel refuses an option.
bool enableKeepalive(qintptr descriptor);
// The same with the policy's figures.
bool enableKeepalive(qintptr descriptor, const Policy& policy);

// True when sent data waits for the peer: in flight, or held back by a closed window behind a
// probe the peer has not answered yet. *sinceLastAckMs takes the time since the peer last
// acknowledged anything. A peer that merely stops reading answers each probe, so it is not
// waited for between probes, however far apart they grow (the kernel's own TCP_USER_TIMEOUT
// ends such a connection on some versions).
bool waitingForPeer(qintptr descriptor, qint64* sinceLastAckMs);

// Ends the connection with a reset (SO_LINGER 0, then abort): what is still unsent is dropped, and
// a peer that was alive after all learns of the end at its next packet instead of waiting on a
// connection the kernel keeps retransmitting to.
void abortWithReset(QAbstractSocket* socket);

}  // namespace TcpLiveness

// Watches connected sockets: turns keepalive on for each and, a twelfth of the bound apart, tells
// of every one whose sent data has waited past the bound with no acknowledgement at all (keepalive
// covers idle ones: the kernel ends them and the socket reports its error as usual), and, where
// the policy says so, whose later retransmission or probe went unanswered too. Otherwise the
// wait is counted from when it was first seen as well, so a send after a long one-way silence is
// not taken for a gone peer. A socket leaves the watch when it is destroyed, disconnects or is
// unwatched.
class GonePeerWatch : public QObject
{
    Q_OBJECT
public:
    explicit GonePeerWatch(QObject* parent = nullptr);
    explicit GonePeerWatch(const TcpLiveness::Policy& policy, QObject* parent = nullptr);
    const TcpLiveness::Policy& policy() const { return m_policy; }

    // AlreadyOn: the socket came from a listener with keepalive set, whose settings an accepted
    // socket takes over, so it needs no calls of its own.
    enum class Keepalive { Enable, AlreadyOn };
    void watch(QAbstractSocket* socket, Keepalive keepalive = Keepalive::Enable);
    void unwatch(QAbstractSocket* socket);
    int watchedCount() const { return m_sockets.size(); }

signals:
    // Emitted once for the socket; the receiver decides what to log and closes it.
    void peerGone(QAbstractSocket* socket);

private:
    void check();

    struct Watched
    {
        QPointer<QAbstractSocket> socket;
        qint64 waitingSinceMs = -1;  // monotonic; -1 while nothing waits for the peer
        // Retransmissions and probes counted when the silence passed the bound; -1 before.
        qint64 sendsAtBound = -1;
        // When a later one was first seen; -1 before.
        qint64 laterSendSeenMs = -1;
    };
    TcpLiveness::Policy m_policy;
    QList<Watched> m_sockets;
    // A child, so that it moves with the watch to another thread.
    QTimer* m_timer;
    QElapsedTimer m_clock;
};
