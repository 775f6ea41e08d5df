#ifndef TCP_MESSAGEPUSH_SESSION_H
#define TCP_MESSAGEPUSH_SESSION_H

#include "framecodec.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QVector>

#include <deque>
#include <memory>

class BaseMessage;
class QFile;
class QTcpSocket;
class Tcp_MessagePush_Server;

// One connection of the message server. It takes request frames out of the stream, answers
// heartbeats itself, hands every other request of the no-session id to the handler registered
// for its type and writes the replies the handlers ask for. Its Qt parent is its socket: both
// are released together once the peer has gone.
//
// A peer that does not read its replies holds back only itself: while more than about 1 MiB of
// replies wait to be sent (not counting the file being streamed), no further frame is taken,
// and the socket's read buffer is bounded, so what the peer keeps sending waits in the kernel.
class Tcp_MessagePush_Session : public QObject
{
    Q_OBJECT
public:
    using HandlerFactory = BaseMessage* (*)(Tcp_MessagePush_Session* session, int type);
    struct HandlerEntry
    {
        quint32 type;
        HandlerFactory create;
    };

    // The request types a connection serves, one entry per type, in creation order. Installed
    // once at start-up before the first connection; false (and nothing installed) when a type
    // appears twice.
    static bool setHandlerTable(const QVector<HandlerEntry>& table);
    static const QVector<HandlerEntry>& handlerTable();

    // `server` gives the connection the server's wheel and session map; null runs it alone.
    explicit Tcp_MessagePush_Session(QTcpSocket* socket, Tcp_MessagePush_Server* server = nullptr);
    ~Tcp_MessagePush_Session() override;

    // Writes one reply frame with the type and seq of the request being handled, the current
    // update flags and status, and the first `length` bytes of the payload. A large payload is
    // not copied: the connection keeps a share of the byte array and hands it to the socket in
    // pieces as the socket drains, and later replies follow it in order. False when the socket
    // refuses the bytes (it is closed).
    bool sendReply(const QByteArray& payload, int length);
    // Writes one reply frame whose payload is `prefix` followed by the `fileSize` bytes of `file`
    // (open for reading at its start). The file is read in pieces as the socket drains and its
    // checksum taken on the way, so it is never held whole. A file that ends early, runs on or
    // fails to read once the frame's head is out closes the connection. False when the payload
    // would be too long for a frame or the connection is closed.
    bool sendFileReply(const QByteArray& prefix, std::unique_ptr<QFile> file, qint64 fileSize);

    quint16 status() const { return m_status; }
    void setStatus(quint16 status) { m_status = status; }
    quint32 updateFlags() const { return m_updateFlags; }
    void setUpdateFlags(quint32 flags) { m_updateFlags = flags; }
    // When the peer is a registered terminal, the update flags become the low 32 bits of its
    // pending-update mask; otherwise they stay as they are.
    void attachTerminalUpdateFlags();

    quint32 seq() const { return m_seq; }
    quint32 type() const { return m_type; }
    qint64 length() const { return m_length; }
    quint32 peerIpv4() const { return m_peerIpv4; }
    quint16 peerPort() const { return m_peerPort; }
    void setPeerPort(quint16 port) { m_peerPort = port; }
    QTcpSocket* socket() const { return m_socket; }
    qint64 lastReceiveTime() const { return m_lastReceive; }
    QByteArray* currentPayload() const { return m_currentPayload; }
    quint64 key() const { return m_key; }
    void setKey(quint64 key) { m_key = key; }
    Tcp_MessagePush_Server* server() const { return m_server; }
    const QMap<quint32, BaseMessage*>& handlers() const { return m_handlers; }
    // True while frames wait for the unsent replies to drain.
    bool framesWaiting() const { return m_framesWaiting; }

public slots:
    void ReadData();
    void disconnectedSlot();

private:
    // False once the connection has been closed for an oversized frame.
    bool takeFrames();
    void answerHeartbeat();
    void dispatch(const FrameCodec::Frame& frame);
    // Hands queued reply bytes to the socket while its own buffer is short; false on a write error
    // or a streamed file that changed (the connection is then closed).
    bool writePending();
    // Hands the socket pieces of the file while its buffer is short. Null while all is well; else
    // the line to log before closing (empty when the socket refused the bytes).
    struct FileStream;
    const char* streamPieces(FileStream& stream);
    // Reads and sums the stream's next piece; a fault text as streamPieces gives.
    const char* readPiece(FileStream& stream);
    // Reply bytes not yet handed to the kernel, less the rest of the file being streamed.
    qint64 unsentReplyBytes() const;
    void queue(QByteArray bytes, qint64 end);
    void resumeFrames();

    // A stretch of a byte array still to be written, or a file still to be streamed.
    struct Pending
    {
        QByteArray bytes;
        qint64 begin;
        qint64 end;
        std::unique_ptr<FileStream> stream;
    };

    quint32 m_peerIpv4;
    quint16 m_peerPort;
    QTcpSocket* m_socket;
    FrameCodec::Reader m_reader;
    quint32 m_seq = 0;
    quint32 m_type = 0;
    qint64 m_length = 0;
    quint16 m_status = 0;
    qint64 m_lastReceive = 0;
    quint32 m_updateFlags = 0;
    QByteArray* m_currentPayload = nullptr;
    quint64 m_key = 0;
    Tcp_MessagePush_Server* m_server;
    QMap<quint32, BaseMessage*> m_handlers;
    std::deque<Pending> m_pending;
    // Bytes of m_pending still to be handed to the socket, a stream's rest and tail included.
    qint64 m_queuedBytes = 0;
    bool m_framesWaiting = false;
    bool m_turnQueued = false;
    // A handler may run an event loop in which the peer goes; the release then waits until
    // ReadData has unwound.
    int m_readDepth = 0;
    bool m_releasePending = false;
};

#endif  // TCP_MESSAGEPUSH_SESSION_H
