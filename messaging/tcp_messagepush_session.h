#ifndef TCP_MESSAGEPUSH_SESSION_H
#define TCP_MESSAGEPUSH_SESSION_H

#include "filestream.h"
#include "framecodec.h"
#include "replyqueue.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QVector>

#include <deque>
#include <memory>
#include <vector>

class BaseMessage;
class QFile;
class QSocketNotifier;
class QTcpSocket;
class Tcp_MessagePush_Server;

// One connection of the message server. It takes request frames out of the stream, answers
// heartbeats itself, hands every other request of the no-session id to the handler registered
// for its type and writes the replies the handlers ask for. Its Qt parent is its socket: both
// are released together once the peer has gone.
//
// The small replies made while the frames of one read are handled leave together, in one send
// once those frames are handled; Nagle's algorithm is off, so no reply waits on the peer's
// acknowledgement of another.
//
// A peer that does not read its replies holds back only itself: while more than about 1 MiB of
// replies wait to be sent (not counting the file being streamed), no further frame is taken,
// and the socket's read buffer is bounded, so what the peer keeps sending waits in the kernel.
// Of the files its downloads send, only the one being streamed is open. A streamed file goes one
// piece per turn of the event loop, so other connections are served between its pieces.
//
// A download that cannot go out whole is a stream fault: it and every download queued behind it
// are reported cut short, the connection stops writing, reads and drops what the peer still
// sends for a few seconds so that the replies already with the kernel still arrive, and closes.
//
// A peer that ends its side of the stream (a half-close) has sent all it will: the connection
// stops reading, answers the whole frames it has, sends every reply and then closes. A frame cut
// off by the end is dropped. A peer gone altogether is found by the first send that fails.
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

    // Run for every new connection before its handlers are made.
    using ConnectionSetup = void (*)();

    // The request types a connection serves, one entry per type, in creation order, and what a
    // new connection needs done first. Installed once at start-up before the first connection;
    // false (and nothing installed) when a type appears twice.
    static bool setHandlerTable(const QVector<HandlerEntry>& table, ConnectionSetup setup = nullptr);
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
    // (opened by `path` for reading, at its start). The file is read in pieces as the socket
    // drains and its checksum taken on the way, so it is never held whole; behind other replies
    // it is closed until its turn and then opened by `path` again. Once the frame's head is
    // promised, a file that cannot be opened again or is no regular file then, ends early, runs
    // on or fails to read closes the connection with one log line, and `cutShort` is told, as it
    // is when the peer goes before the file is out or an earlier download on the connection
    // failed. Once handed over whole, a download is kept for the program's end until its peer
    // has acknowledged it; the kept downloads of one type and file report through the `cutShort`
    // of the first of them, as one handler reports each alike. False when the payload would be
    // too long for a frame or the connection is closed.
    bool sendFileReply(const QByteArray& prefix, std::unique_ptr<QFile> file, const QString& path, qint64 fileSize,
                       FileStream::CutShort cutShort = nullptr);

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
    // Downloads handed over whole and kept for the program's end, as their peer may not yet have
    // acknowledged them all.
    int keptDownloads() const { return int(m_kept.size()); }
    // True while a request is being handled, a reply or download waits to be sent, or the
    // connection is closing on its own.
    bool hasWorkInProgress() const;

    // The program is ending: nothing more is taken or sent, and every download its peer has not
    // received whole is reported cut short: queued ones, the one being sent, and those handed over
    // whose last bytes the peer has not yet acknowledged (still in the socket's or the kernel's
    // buffer). The kernel is asked once, not waited on.
    void endWithProgram();

public slots:
    void ReadData();
    void disconnectedSlot();

protected:
    // Watches the socket's read notifier for the end of the peer's stream, which the socket
    // itself would take for a close; while nothing is buffered, reads the socket itself.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void readFrames();
    // Once the peer has ended its side and every reply has been handed over: the connection
    // closes after what the socket still holds.
    void closeWhenAnswered();
    // False once the connection has been closed (for an oversized frame, or under a handler).
    // The small replies the frames get leave together at the end.
    bool takeFrames();
    bool takeBufferedFrames();
    // Sends the small replies collected so far; false when the socket refuses them.
    bool flushBatch();
    void answerHeartbeat();
    void dispatch(const FrameCodec::Frame& frame);
    // The one line of a reply handed over or refused; returns `written`.
    bool logSent(bool written) const;
    // Hands queued reply bytes to the socket while its own buffer is short; false once the
    // connection has been closed for a reply that could not go out.
    bool writePending();
    // One turn of the stream at the front: at most one piece handed to the socket, and the next
    // turn arranged. False once a fault has closed the connection.
    bool streamTurn(FileStream& stream);
    // The next piece of the stream, sized by the downloads sending; false once a fault has
    // closed the connection.
    bool readPiece(FileStream& stream);
    // Whether this connection's download is counted among those sending.
    void setSending(bool sending);
    // Straight to the kernel while the socket's own buffer is empty (one copy less, and no turn
    // of the event loop); what the kernel does not take goes to the socket. False when the
    // socket refuses the bytes.
    bool sendNow(const char* data, qint64 size);
    // The replies cannot all go out: the queue is dropped, its first download is logged with the
    // fault, every download in it is reported cut short, and the connection is closed: at once
    // when the peer has gone, else after the bytes with the kernel have gone out.
    void dropReplies(FileStream::Result fault);
    void reportDropped(FileStream::Result fault);
    // Reports each stream cut short, in order; the first is logged with the fault unless
    // `firstLogged`.
    static void reportCut(const std::vector<std::unique_ptr<FileStream>>& streams, FileStream::Result fault,
                          bool firstLogged = false);
    // A download whose whole frame has been handed over, kept until its peer has acknowledged
    // it; those the peer has acknowledged by now are let go.
    void keepUntilAcknowledged(std::unique_ptr<FileStream> stream);
    // The stream offset up to which the peer has acknowledged the replies, as the kernel counts;
    // false when the kernel cannot say.
    bool acknowledgedOffset(qint64* offset) const;
    void letGoKeptUpTo(qint64 offset);
    // Reports each kept download whose frame's end the peer has not acknowledged as cut off by
    // the program's end, in order, and lets every kept one go; true when one was reported.
    bool reportUnacknowledged();
    // After a stream fault: no more writes once the socket's own buffer is out, what the peer
    // sends is dropped, and a peer that has not closed within kLingerMs is reset.
    void closeAfterFault();
    void halfCloseWhenWritten();
    // Reply bytes not yet handed to the kernel, less the rest of the file being streamed.
    qint64 unsentReplyBytes() const;
    void resumeFrames();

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
    ReplyQueue m_queue;
    // Every reply byte handed to the socket so far: the connection's offset in its stream.
    qint64 m_handedBytes = 0;
    // What the program-end row of a kept download needs, shared by the kept downloads of one
    // type and file; unused while `kept` is 0.
    struct KeptFile
    {
        quint32 type = 0;
        QString path;
        FileStream::CutShort cutShort;
        quint32 kept = 0;
    };
    // A download handed over whole. A slow reader's kernel may hold tens of thousands of tiny
    // replies, so it is kept in eight bytes: its end as the low 32 bits of the stream offset and
    // its file's place in m_keptFiles. Ends are compared as TCP compares its sequence numbers,
    // with an acknowledged offset taken no further than m_keptLastEnd: the kept ones lie within
    // what the kernel and the socket hold, a few MiB.
    struct KeptDownload
    {
        quint32 end;  // just past the frame's tail
        quint32 file;
    };
    // Downloads handed over whole, oldest first, while their peer may not yet have them all.
    std::deque<KeptDownload> m_kept;
    qint64 m_keptLastEnd = 0;
    std::vector<KeptFile> m_keptFiles;
    std::vector<quint32> m_unusedKeptFiles;
    QHash<QPair<quint32, QString>, quint32> m_keptFileIndex;
    // Small replies of the frames being taken, sent together; nothing is queued ahead of them.
    QByteArray m_batch;
    bool m_batching = false;
    // Counted in the server's sending downloads.
    bool m_sending = false;
    // A stream fault closes the connection: nothing more is taken or written.
    bool m_closing = false;
    bool m_halfClosed = false;
    bool m_framesWaiting = false;
    bool m_resumeQueued = false;
    bool m_turnQueued = false;
    // The socket's read notifier, watched for the end of the peer's stream; null when not found.
    QPointer<QSocketNotifier> m_readNotifier;
    // The peer has ended its side: the end stays unread, so the socket stays open for the replies.
    bool m_peerFinished = false;
    // A handler may run an event loop in which the peer goes; the release then waits until
    // ReadData has unwound.
    int m_readDepth = 0;
    bool m_releasePending = false;
};

#endif  // TCP_MESSAGEPUSH_SESSION_H
