#pragma once

#include "peerchallenge.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QTcpSocket;

// One device connection accepted on TCP 5000. Lives in the main thread; owns its socket.
class Tcp_Client : public QObject
{
    Q_OBJECT
public:
    // How long what is written to the module through its own connection may take to leave.
    static constexpr int kModuleWriteTimeoutMs = 30000;
    // How long a connection asked for a sign of life (its module reconnected) has to give one,
    // counted from the question.
    static constexpr int kChallengeMs = PeerChallenge::kAnswerMs;

    // Takes the connected socket as its child.
    explicit Tcp_Client(QTcpSocket* socket);
    ~Tcp_Client() override;

    quint32 peerIpv4() const { return m_peerIpv4; }
    quint16 peerPort() const { return m_peerPort; }
    QTcpSocket* socket() const { return m_socket; }
    // Key the server files this connection under: Tcp_Server::clientKey of the peer.
    quint64 key() const;
    // "address:port" of the peer, as the log names it.
    QString peerText() const;

    // True when data sent to the peer has waited at least boundMs, counted from when the wait was
    // first seen, with no acknowledgement of anything for as long. A live peer that merely stops
    // reading still answers the kernel's probes, so it never counts. Any thread.
    bool silentFor(qint64 boundMs);
    // Ends the connection of a peer found gone with a reset, and one log line (the usual end line
    // is left out). Main thread.
    void endAsGone(const QString& why);
    // The module of this address connected again: it is asked for a sign of life now. A rebooted
    // module answers with a reset (the connection ends as the socket reports it), a live one with
    // an acknowledgement (it stays); one that sends nothing within kChallengeMs of the question,
    // whatever it did before, is ended as gone. Main thread.
    void challenge();

    // Connection objects alive in the process (accepted and not yet freed).
    static int liveCount();

    // Hears once everything written so far has gone out to the peer (true), or false when
    // kModuleWriteTimeoutMs pass first or the connection ends. Main thread.
    void whenWritten(const std::function<void(bool written)>& done);

signals:
    // The hex text of what the peer sent, once more than 9 bytes have gathered.
    void Exec_Command(const QString& hexText);
    // The peer went away; the server drops the entry and frees the object.
    void closed(Tcp_Client* client);

public slots:
    void ReadData();
    // Writes the bytes without waiting for them to go out. False, with nothing written, when the
    // connection is closed or its peer has been silent past the gone-peer bound (the connection
    // is then ended as gone).
    bool send_tcp_command(const QByteArray& data);
    void disconnectedSlot();

private:
    struct WriteWait
    {
        qint64 until;
        quint64 id;
        std::function<void(bool)> done;
    };

    void challengeAnswered(PeerChallenge::Answer answer);
    void onBytesWritten(qint64 bytes);
    // Every wait still open hears the outcome.
    void endWriteWaits(bool written);

    quint32 m_peerIpv4 = 0;
    quint16 m_peerPort = 0;
    QTcpSocket* m_socket = nullptr;
    // Kept apart from the socket so other threads can ask the kernel about the connection.
    const qintptr m_descriptor;
    QByteArray m_buffer;
    // Monotonic ms since sent data was first seen waiting for the peer; -1 while nothing waits.
    std::atomic<qint64> m_waitingSinceMs{-1};
    bool m_gone = false;
    // Made at the first question.
    PeerChallenge* m_challenge = nullptr;
    // Bytes handed to the socket, and those it has written out, since the connection began.
    qint64 m_queuedBytes = 0;
    qint64 m_writtenBytes = 0;
    QList<WriteWait> m_writeWaits;
    quint64 m_nextWaitId = 0;
};
