#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <vector>

class QAbstractSocket;
class QTimer;

// Asks connected sockets whether their peers are still there, now instead of at keepalive's next
// turn, for decisions that wait on it: a module back from a new port (is its old connection
// stale?), an address at its connection limit (which of its connections can make room?).
//
// A socket asked gets a keepalive probe at once and another every second while it waits: its
// keepalive is made due after one idle second, so the kernel probes a connection idle that long at
// once and a busier one a moment later, and a probe or acknowledgement lost on the way (Wi-Fi, a
// busy router) is made up by the next. A live peer acknowledges a probe, a restarted one answers
// with a reset, a gone one (or one behind a NAT mapping that expired) answers nothing. A
// connection with data in flight gets no keepalive probe; the kernel's own retransmissions ask it
// instead, and its answer is an acknowledgement. Either way the answer is whatever the peer sends
// after the question: any acknowledgement or data counts. The socket's own keepalive settings are
// read first and put back with the answer.
//
// Lives in the sockets' thread; looks at the asked sockets a few times a second while any waits.
class PeerChallenge : public QObject
{
    Q_OBJECT
public:
    // How long a peer has to answer, counted from the question: four probes a second apart, so a
    // live peer on a link that loses one packet in twenty each way goes unheard about once in
    // ten thousand questions.
    static constexpr int kAnswerMs = 4000;

    enum class Answer
    {
        Alive,   // something came from the peer after the question
        Ended,   // the connection ended meanwhile: the peer's reset, or a close here
        Silent,  // nothing came within kAnswerMs
    };

    explicit PeerChallenge(QObject* parent = nullptr);
    // Sockets still waiting get their own keepalive settings back.
    ~PeerChallenge() override;

    // Asks the socket now. False, with nothing changed, when it is not connected, is being asked
    // already, or the kernel refuses its keepalive options.
    bool ask(QAbstractSocket* socket);
    bool isAsking(const QAbstractSocket* socket) const;
    int waitingCount() const { return int(m_asked.size()); }

    // A question that goes unanswered leaves its probes counted by the kernel against the
    // connection until the peer is next heard; they would cut short its own keepalive (a client
    // back from a pause but idle would be reset at its next keepalive turn). So the socket's
    // keepalive count is raised by them when its settings come back, and this puts the owner's
    // count back once the peer has been heard. Cheap for a socket never left unanswered; its
    // watch calls it from time to time. False while the raise must stand.
    static bool settleProbeCount(QAbstractSocket* socket);

signals:
    // Once for each socket asked, as soon as its answer is known; its keepalive settings are its
    // own again by then. A socket that closes or is destroyed while asked is answered Ended from
    // its disconnected signal.
    void answered(QAbstractSocket* socket, PeerChallenge::Answer answer);
    // Every socket asked has its answer (or is gone); emitted after the last answered().
    void finished();

private:
    struct Keepalive
    {
        int on = 0;
        int idle = 0;
        int interval = 0;
        int count = 0;
    };
    struct Asked
    {
        QPointer<QAbstractSocket> socket;
        qintptr descriptor;
        Keepalive own;
        qint64 askedAtMs;
        QMetaObject::Connection ended;
        // Probes unanswered when asked, and the count the socket's owner set (own.count may hold
        // an earlier question's raise).
        int probesBefore = 0;
        int ownerCount = 0;
    };

    void look();
    // The socket closed before its answer was seen: its end is the answer.
    void endedMeanwhile(QAbstractSocket* socket);
    // False while the answer is still open.
    bool answerOf(const Asked& asked, qint64 now, Answer* answer) const;
    static bool stillOpen(const Asked& asked);
    static void restore(const Asked& asked);

    std::vector<Asked> m_asked;
    QTimer* m_timer;
    QElapsedTimer m_clock;
};
