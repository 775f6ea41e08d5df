#ifndef TCP_MESSAGEPUSH_SERVER_H
#define TCP_MESSAGEPUSH_SERVER_H

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QVector>

#include "peerchallenge.h"

#include <array>
#include <set>

class GonePeerWatch;
class QAbstractSocket;
class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;
class Tcp_MessagePush_Session;

// The host's framed message server on TCP 7123: one Tcp_MessagePush_Session per accepted
// connection; a registered terminal is set online when it connects.
//
// It also keeps a timing wheel of ten 5-second buckets that closes sessions registered with
// addClient() after about fifty silent seconds. Accepted connections are not registered, so no
// connection is ever closed for being idle; a connection ends when its peer closes it or is
// found gone, or to make room (below).
//
// It accepts connections itself: one peer address holds at most kMaxConnectionsPerAddress at
// once, and while no descriptor is left it stops accepting until one of its connections closes
// or kAcceptPauseMs have passed, so new clients wait in the listen queue instead of the host
// spinning on failed accepts. A further connection of an address at its limit waits while that
// address's connections with nothing in progress are asked for a sign of life. Those that answer
// with a reset are closed; of those that give none, only as many as the waiting newcomers need
// are closed, the ones whose peers were silent longest first, and the others stay under the usual
// watch: a client that pauses for a few seconds loses at most one connection per newcomer. A
// newcomer with no room is refused; no connection that answers is closed for another.
//
// Every connection has keepalive, and one whose sent data waits unacknowledged past the bound is
// closed: a peer gone without closing (power cut, cable pulled) loses its connection within about
// two minutes, with one log line. A live peer keeps it, however idle or slow to read.
class Tcp_MessagePush_Server : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 7123;
    static constexpr int kBuckets = 10;
    static constexpr int kTickMs = 5000;
    static constexpr int kListenRetryMs = 1000;
    static constexpr int kMaxConnectionsPerAddress = 64;
    static constexpr int kAcceptPauseMs = 100;
    // New connections of an address at the limit that wait for its round of questions; further
    // ones are refused at once.
    static constexpr int kWaitingPerAddress = 8;
    // Refusals of an address at the limit are logged at most once in this time, with a count.
    static constexpr qint64 kLimitLogMs = 60 * 1000;

    using Wheel = std::array<std::set<quint64>, kBuckets>;

    // Created on the first call; the constructor returns once the server listens.
    static Tcp_MessagePush_Server* instance();
    // Port for the first instance() (tests and benchmarks); 7123 otherwise.
    static void setPort(quint16 port);

    ~Tcp_MessagePush_Server() override;

    // IPv4 number (first octet most significant) of an IPv4 or IPv4-mapped IPv6 address; 0 for
    // any other address.
    static quint32 ipv4Number(const QHostAddress& address);
    // IPv4 number << 16 | port.
    static quint64 sessionKey(quint32 ipv4, quint16 port);

    QTcpServer* listener() const { return m_listener; }
    QMap<quint64, Tcp_MessagePush_Session*>* sessions() { return &m_sessions; }
    const Wheel& wheel() const { return m_wheel; }
    QTimer* tickTimer() const { return m_tickTimer; }

    void addClient(quint64 key, Tcp_MessagePush_Session* session);
    void refreshClient(quint64 key);
    void removeClient(quint64 key);

    // Sets the terminal registered under the IPv4 number online or offline; no-op for others.
    static void setTerminalOnline(quint32 ipv4, bool online);

    // One line for a connection that ends with an error other than its peer's close.
    static void logConnectionError(const QAbstractSocket* socket, const QString& reason);

    // A connection from the address has closed. The terminal there goes offline only with its
    // last open connection: a terminal that reconnects before its old connection's end is seen
    // stays online.
    void connectionClosed(quint32 ipv4);

    // The program is ending: no connection takes or sends anything more, and every download not
    // sent whole is reported cut short (its operation row), before the database closes.
    void endWithProgram();

    // Downloads whose socket took their last piece; they share a turn's bytes between them.
    void streamSending(bool sending) { m_sendingStreams += sending ? 1 : -1; }
    int sendingStreams() const { return m_sendingStreams; }

public slots:
    void moveClient();

private:
    explicit Tcp_MessagePush_Server(QObject* parent = nullptr);

    // Takes what waits in the listen queue, a bounded number per call.
    void acceptConnections();
    // True when the new connection from `peer` is to be served now; otherwise the limit took it:
    // it waits for the address's round of questions or is refused.
    bool admit(int descriptor, const QHostAddress& peer);
    void serve(int descriptor, const QHostAddress& peer);
    void refuse(int descriptor, const QHostAddress& peer);
    void limitAnswered(const QHostAddress& peer, QAbstractSocket* socket, PeerChallenge::Answer answer);
    void endLimitRound(const QHostAddress& peer);
    struct LimitRound;
    // Closes as many of the round's silent connections as its newcomers need room for, those
    // silent longest first; returns how many silent ones stay open.
    int makeRoom(const QHostAddress& peer, LimitRound* round);
    void peerGone(QAbstractSocket* socket);
    void startSession(QTcpSocket* socket);
    // No descriptor for a new connection (or another failure that would repeat at once):
    // accepting waits a while, with one line per episode.
    void waitForDescriptors(int error);
    void resumeAccepting();

    static quint16 s_port;

    QTcpServer* m_listener;
    QSocketNotifier* m_acceptNotifier;
    QTimer* m_acceptPause;
    // From a failed accept until the listen queue has been emptied.
    bool m_acceptPaused = false;
    QMap<quint64, Tcp_MessagePush_Session*> m_sessions;
    // Open connections per peer IPv4 number.
    QHash<quint32, int> m_openConnections;
    // Sockets held per peer address, until each is released or closed to make room.
    QHash<QHostAddress, QVector<QTcpSocket*>> m_heldPerAddress;
    GonePeerWatch* m_goneWatch;
    // Keepalive is set on the listener, so accepted connections have it already.
    bool m_listenerKeepalive = false;
    // When each address at the limit was last logged, on m_clock, which wall-clock changes do not move.
    QElapsedTimer m_clock;
    struct Refusals
    {
        qint64 loggedAtMs;
        int unlogged;
    };
    QHash<QHostAddress, Refusals> m_refusals;
    // A connection that gave no sign of life when asked; it is closed at the round's end only
    // when a newcomer needs its place.
    struct SilentConnection
    {
        QPointer<QTcpSocket> socket;
        qintptr descriptor;
        quint16 port;
        // On m_clock, when its silence was found.
        qint64 foundAtMs;
    };
    // The round of questions of an address at the limit, and the new connections waiting for it.
    struct LimitRound
    {
        PeerChallenge* challenge;
        QVector<int> waiting;
        QVector<SilentConnection> silent;
        // Closed here for silence or a reset found; ended meanwhile by the socket itself.
        QVector<quint16> closedPorts;
        QVector<quint16> endedPorts;
    };
    QHash<QHostAddress, LimitRound> m_limitRounds;
    int m_sendingStreams = 0;
    QTimer* m_tickTimer;
    // Index 0 expires at the next tick, index 1 is the newest bucket.
    Wheel m_wheel;
};

#endif  // TCP_MESSAGEPUSH_SERVER_H
