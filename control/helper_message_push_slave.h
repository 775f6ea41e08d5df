#pragma once

#include "basemessage2.h"
#include "framecodec.h"
#include "reply_stream.h"

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <functional>

class GonePeerWatch;
class QTcpSocket;
class SysEnvironment;

// A Quorvane's link to its master host (center_control_Ipv4, TCP 7123): a thread that owns the
// socket and sends queued requests strictly one at a time, each followed by the reading of its
// reply. Only this thread touches the socket; other threads queue requests (Append) and ask for a
// reconnection or a close, which the send loop serves at the top of its next pass. Every wait
// of the loop ends early when the thread is asked to stop. A master that vanished without
// closing is found as the host finds its vanished peers (keepalive, a bound on unacknowledged
// data); a request left unanswered, or a frame the link cannot stay in step with, makes the link
// suspect, so it is replaced at once by a fresh connection, and a connection closed for errors
// takes nothing it had not sent with it. The hello of the link's start is held until the master
// answers a hello: a master not up yet gets it as soon as it can be reached. A master that cannot
// be reached is logged once, then at most once a report span with the count of tries, and once
// more when it is reached; the lines of each failed try are left out meanwhile.
class Helper_Message_Push_Slave : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 kMasterPort = 7123;

    // Waits of the send loop, in milliseconds.
    static constexpr int kFirstConnectMs = 15000;
    static constexpr int kReconnectMs = 10000;
    static constexpr int kWriteConnectedMs = 30000;
    static constexpr int kWriteAfterReconnectMs = 5000;
    static constexpr int kReplyDataMs = 5000;
    static constexpr int kIdlePollMs = 30;
    static constexpr int kErrorsBeforeReconnect = 7;
    // The start's hello, while unanswered, goes again this long after a failed attempt, the wait
    // doubling up to the most.
    static constexpr int kHelloRetryFirstMs = 3000;
    static constexpr int kHelloRetryMostMs = 45000;
    // While the master cannot be reached, a line about it at most this often: 600 s;
    // QV_LINK_REPORT_SECONDS (5 to 3600) in the environment sets another span, read once.
    static int reportSpanSeconds();
    // Heartbeats go out only once the link is this old.
    static constexpr qint64 kHeartbeatAfterSecs = 50000;

    // How an exchange ended (requestFinished); the first three are parseReply's own results.
    enum Outcome {
        ReplyRead = BaseMessage2::kReplyRead,                // a whole reply (handled when its status was 200)
        TailMismatch = BaseMessage2::kTailMismatch,          // wrong tail or impossible length
        ChecksumMismatch = BaseMessage2::kChecksumMismatch,  // the payload failed its checksum
        NotConnected = -3,                                   // no connection to write on
        WriteFailed = -4,                                    // the frame was not written in time
        NoReply = -5,                                        // no (whole) reply came
        Stopped = -6                                         // the thread was asked to stop
    };
    Q_ENUM(Outcome)

    // The process-wide link, created on first use (in the main thread) and kept until exit.
    static Helper_Message_Push_Slave* instance();

    explicit Helper_Message_Push_Slave(QObject* parent = nullptr);
    // Stops the thread (waiting for it) and frees what is still queued.
    ~Helper_Message_Push_Slave() override;

    // The master's port; tests and benchmarks move it off 7123.
    void setMasterPort(quint16 port) { m_masterPort.store(port); }
    quint16 masterPort() const { return m_masterPort.load(); }

    // Hands a built request to the link, which owns it from now on. Any thread. The request is
    // always queued; a link that is not connected is asked to reconnect.
    void Append(BaseMessage2* request);

    // Whether the socket is open for writing to the master right now. Any thread.
    bool isWritable() const { return m_socketState.load() == QAbstractSocket::ConnectedState; }
    int messageCounter() const { return m_messageCounter.load(); }
    // The sequence number of the next request frame built: 1, 2, 3 and on, never 0. Any thread.
    quint32 nextSequence();
    int errorCount() const { return m_errorCounter.load(); }
    // Types of the requests waiting to be sent, in queue order (tests, diagnostics). The start's
    // hello waiting for another attempt is not among them.
    QList<quint32> queuedTypes() const;
    // Removes and returns the queued requests without sending them; the caller owns them.
    QList<BaseMessage2*> takeQueued();

    // Asks the send loop to end at its next wait and waits at most timeoutMs for the thread.
    bool stopLink(int timeoutMs);

    // Counts a socket error; from the eighth on each one asks for a close and a reconnection.
    void OnSocketError(QAbstractSocket::SocketError error);

signals:
    // Served by the send loop: ask for a reconnection or for the connection to be closed.
    void s_reconnectionHost();
    void s_close_connection();
    // Emitted on the link thread when an exchange has ended, before the request is deleted (or,
    // for the start's hello left unanswered, kept for its next attempt).
    void requestFinished(quint32 type, int outcome);

public slots:
    void server_connected();
    // Queues a heartbeat once the link is kHeartbeatAfterSecs old; nothing calls it by itself.
    void sendHeartbeat();

protected:
    void run() override;

private:
    BaseMessage2* takeFirst();
    // The start's hello when it is due (or once a connection is made after it found none), else
    // the first queued request.
    BaseMessage2* nextRequest();
    // A hello about to go while the start's is kept takes its place, so one goes instead of two.
    BaseMessage2* inPlaceOfStartHello(BaseMessage2* hello);
    // The first queued hello, taken out of the queue; null when none waits.
    BaseMessage2* takeQueuedHello();
    // Keeps the start's hello for another attempt after this outcome, or lets it go (the caller
    // frees it then, as any other request).
    bool keepStartHello(BaseMessage2* request, int outcome);
    // A connection attempt failed or succeeded: the lines about a master that cannot be reached.
    void noteConnectFailed();
    void noteConnected();
    // True while the master is out of reach: the lines of each failed try are left out.
    bool quietAboutReach() const { return m_unreached.load(); }
    // Drops a connection whose frames the link lost step with, and connects anew.
    void replaceConnectionOutOfStep();
    void serveRequests();
    bool reconnectionHost();
    bool close_connection();
    // Sends the request and reads its reply. One the host closed the connection on before a byte
    // of any answer came goes once more, on a fresh connection.
    int exchange(BaseMessage2* request);
    // Passes over what the master sent since the last exchange (dropping it when it does not line
    // up with frames) and notices a connection it closed.
    void discardPending();
    // Hands what the socket holds to the reply stream; its result for the awaited reply.
    int takeAvailable();
    bool connectToMaster(int timeoutMs);
    // Closes the connection at once and discards what it had not sent, kernel buffers included.
    void dropConnection();
    bool writeFrame(const QByteArray& frame, int timeoutMs);
    // Reads the request's reply and logs the frames of other types passed over meanwhile.
    int readReply(BaseMessage2* request);
    int readReplyFrames(BaseMessage2* request);
    // Runs this thread's events until done() holds, the time is up or a stop is asked for.
    bool waitFor(const std::function<bool()>& done, int timeoutMs);
    QString masterAddressText() const;

    mutable QMutex m_queueLock;
    QList<BaseMessage2*> m_queue;
    QTcpSocket* m_socket = nullptr;
    GonePeerWatch* m_goneWatch = nullptr;
    ReplyStream m_stream;
    QByteArray m_chunk;
    SysEnvironment* m_settings;
    const qint64 m_startTime;
    std::atomic<int> m_messageCounter{0};
    std::atomic<quint32> m_sequence{0};
    std::atomic<int> m_errorCounter{0};
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_socketState{QAbstractSocket::UnconnectedState};
    std::atomic<bool> m_reconnectRequested{false};
    std::atomic<bool> m_closeRequested{false};
    std::atomic<quint16> m_masterPort{kMasterPort};
    // Link thread only: bytes read from the connections, and whether the host closed this one.
    quint64 m_bytesTaken = 0;
    bool m_hostClosed = false;
    // Link thread only: the start's hello until the master answered it, and when it goes next.
    BaseMessage2* m_startHello = nullptr;
    QDeadlineTimer m_startHelloDue;
    int m_startHelloRetryMs = kHelloRetryFirstMs;
    bool m_startHelloUnreached = false;
    int m_requestsAheadOfHello = 0;
    // The master out of reach: since the first failed attempt of a spell, until a connection.
    std::atomic<bool> m_unreached{false};
    std::atomic<bool> m_connecting{false};
    std::atomic<int> m_lastConnectError{-1};
    int m_failedTries = 0;
    int m_failedSinceReport = 0;
    QElapsedTimer m_unreachedFor;
    QElapsedTimer m_sinceReport;
};
