#include "tcp_messagepush_session.h"

#include "basemessage.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSet>
#include <QTcpSocket>
#include <QtEndian>

#include <limits>

#include <sys/socket.h>

// Lines for every frame and reply. Written to the console they cost more than answering a
// heartbeat, so they are off unless QT_LOGGING_RULES="qv.messaging.frames.debug=true".
Q_LOGGING_CATEGORY(lcFrames, "qv.messaging.frames", QtInfoMsg)

namespace {

QVector<Tcp_MessagePush_Session::HandlerEntry>& installedTable()
{
    static QVector<Tcp_MessagePush_Session::HandlerEntry> table;
    return table;
}

// Handlers take their payload as a byte array, which holds a little less than 2 GiB.
constexpr quint32 kMaxHandlerPayload = quint32(std::numeric_limits<int>::max()) - 64;

// Replies up to this size are framed whole and written at once. Larger payloads go to the socket
// in pieces of kReplyPiece while it holds less than kSocketBacklog, so neither a second copy of
// the frame nor a socket buffer of its size is ever made.
constexpr int kWholeReplyBytes = 64 * 1024;
constexpr qint64 kReplyPiece = 256 * 1024;
constexpr qint64 kSocketBacklog = 1024 * 1024;

// A streamed file is read kStreamPiece at a time, one piece ahead at most: a download holds that
// piece and what the kernel left of the one before in the socket's buffer, however large its
// file. Pieces as large as this keep loopback near the speed of a plain send loop.
constexpr qint64 kStreamPiece = 768 * 1024;
// Pieces sent straight from the file buffer in one turn; the next turn comes from the event loop
// (or, when the kernel took only part of a piece, once the socket has sent the rest), so other
// connections get their turns in between.
constexpr int kDirectPiecesPerTurn = 8;

// Past this many unsent reply bytes a connection takes no further frames.
constexpr qint64 kUnsentReplyBound = 1024 * 1024;
// Bytes the socket reads ahead of the frames taken; the rest waits in the kernel.
constexpr qint64 kReadBufferBytes = 256 * 1024;

QByteArray littleEndianBytes(quint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

}  // namespace

// A file being sent as the end of a reply payload, with the checksum of what has gone so far.
struct Tcp_MessagePush_Session::FileStream
{
    std::unique_ptr<QFile> file;
    qint64 left;
    quint64 sum;
    quint32 type;
    QByteArray piece;
    // Bytes at the start of `piece` read and summed but not yet sent.
    qint64 ready = 0;
};

bool Tcp_MessagePush_Session::setHandlerTable(const QVector<HandlerEntry>& table)
{
    QSet<quint32> seen;
    for (const HandlerEntry& entry : table) {
        if (seen.contains(entry.type) || entry.type == FrameCodec::kHeartbeatType || !entry.create) {
            qWarning().noquote() << "handler table rejected: bad or repeated type"
                                 << QString::number(entry.type, 16);
            return false;
        }
        seen.insert(entry.type);
    }
    installedTable() = table;
    return true;
}

const QVector<Tcp_MessagePush_Session::HandlerEntry>& Tcp_MessagePush_Session::handlerTable()
{
    return installedTable();
}

Tcp_MessagePush_Session::Tcp_MessagePush_Session(QTcpSocket* socket, Tcp_MessagePush_Server* server)
    : QObject(socket),
      m_peerIpv4(Tcp_MessagePush_Server::ipv4Number(socket->peerAddress())),
      m_peerPort(socket->peerPort()),
      m_socket(socket),
      m_reader(FrameCodec::Kind::Request),
      m_server(server)
{
    for (const HandlerEntry& entry : installedTable())
        m_handlers.insert(entry.type, entry.create(this, int(entry.type)));
    socket->setReadBufferSize(kReadBufferBytes);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { writePending(); });
}

Tcp_MessagePush_Session::~Tcp_MessagePush_Session()
{
    qDeleteAll(m_handlers);
}

void Tcp_MessagePush_Session::ReadData()
{
    struct ReadScope
    {
        Tcp_MessagePush_Session* session;
        explicit ReadScope(Tcp_MessagePush_Session* s) : session(s) { ++session->m_readDepth; }
        ~ReadScope()
        {
            if (--session->m_readDepth == 0 && session->m_releasePending)
                session->m_socket->deleteLater();
        }
    } scope(this);

    // The socket does not signal again for bytes that arrive while a handler runs an event loop
    // inside this slot; they are taken here before returning. Frames already buffered go first;
    // while they wait for replies to drain, nothing more is read.
    for (;;) {
        if (m_server)
            m_server->refreshClient(m_key);
        if (!takeFrames() || m_framesWaiting || m_socket->bytesAvailable() <= 0)
            return;
        if (m_reader.appendFrom(m_socket) < 0) {
            qDebug().noquote() << QStringLiteral("读取数据失败，关闭连接");
            m_socket->abort();
            return;
        }
        qCDebug(lcFrames).noquote() << QStringLiteral("缓冲区数据长度：====") << m_reader.bufferedSize();
    }
}

void Tcp_MessagePush_Session::resumeFrames()
{
    // Inside a handler's event loop the read in progress takes the frames itself.
    if (m_readDepth == 0)
        ReadData();
}

bool Tcp_MessagePush_Session::takeFrames()
{
    FrameCodec::Frame frame;
    for (;;) {
        m_framesWaiting = unsentReplyBytes() > kUnsentReplyBound;
        if (m_framesWaiting)
            return true;
        const FrameCodec::Reader::Result result = m_reader.next(frame);
        if (result == FrameCodec::Reader::Result::NeedMore)
            return true;

        m_type = frame.type;
        m_seq = frame.seq;
        m_length = frame.length;
        qCDebug(lcFrames).noquote() << QStringLiteral("会话标识是===")
                                    << QString::fromLatin1(littleEndianBytes(frame.sessionId).toHex());
        qCDebug(lcFrames, "======消息类型是:%x", frame.type);

        switch (result) {
        case FrameCodec::Reader::Result::TooLong:
            qDebug().noquote() << QStringLiteral("消息长度超出上限，关闭连接:") << frame.length;
            m_socket->abort();
            return false;
        case FrameCodec::Reader::Result::TailMismatch:
            qDebug().noquote() << QStringLiteral("消息尾部不正确")
                               << QString::fromLatin1(littleEndianBytes(frame.tail).left(4).toHex());
            return true;
        case FrameCodec::Reader::Result::ChecksumMismatch:
            qDebug().noquote() << QStringLiteral("==================消息验证码不正确=======")
                               << frame.receivedChecksum << QStringLiteral("不等于") << frame.computedChecksum
                               << QStringLiteral("长度是:") << frame.length;
            continue;
        case FrameCodec::Reader::Result::Complete:
            m_lastReceive = QDateTime::currentMSecsSinceEpoch();
            // Frames of another session id are consumed without an answer.
            if (frame.sessionId == FrameCodec::kNoSession)
                dispatch(frame);
            continue;
        case FrameCodec::Reader::Result::NeedMore:
            return true;
        }
    }
}

void Tcp_MessagePush_Session::dispatch(const FrameCodec::Frame& frame)
{
    if (frame.type == FrameCodec::kHeartbeatType) {
        answerHeartbeat();
        return;
    }
    BaseMessage* handler = m_handlers.value(frame.type, nullptr);
    if (!handler)
        return;
    if (frame.length > kMaxHandlerPayload) {
        qDebug().noquote() << QStringLiteral("消息太长，无法处理:") << frame.length;
        return;
    }
    // A copy: the handler may keep it, and the receive buffer moves on.
    QByteArray payload(frame.payload, int(frame.length));
    m_currentPayload = &payload;
    handler->process(payload);
    payload.clear();
    m_currentPayload = nullptr;
}

void Tcp_MessagePush_Session::attachTerminalUpdateFlags()
{
    SysEnvironment* env = SysEnvironment::instance();
    QMutexLocker locker(&env->recordMapsLock());
    const TerminalRecords* terminals = env->terminals();
    const M_Terminal* terminal = terminals ? terminals->value(m_peerIpv4).data() : nullptr;
    if (terminal)
        m_updateFlags = quint32(terminal->updateIdArray());
}

void Tcp_MessagePush_Session::answerHeartbeat()
{
    attachTerminalUpdateFlags();
    m_status = 200;
    const QByteArray time = littleEndianBytes(quint64(m_lastReceive));
    sendReply(time, time.size());
}

bool Tcp_MessagePush_Session::sendReply(const QByteArray& payload, int length)
{
    // The frame must describe exactly the bytes it carries.
    const int count = qBound(0, length, payload.size());
    qCDebug(lcFrames).noquote() << QStringLiteral("=======服务器发送到客户端消息长度是====") << payload.size();
    qCDebug(lcFrames).noquote() << QStringLiteral("=======发送数据记录的长度是====") << count;
    bool written = true;
    if (count <= kWholeReplyBytes) {
        QByteArray frame;
        FrameCodec::appendReplyFrame(frame, m_type, m_seq, m_updateFlags, m_status, payload.constData(), count);
        if (m_pending.empty())
            written = m_socket->write(frame) == frame.size();
        else
            queue(frame, frame.size());
    } else {
        QByteArray head;
        FrameCodec::appendReplyHead(head, m_type, m_seq, m_updateFlags, m_status, count);
        QByteArray tail;
        FrameCodec::appendReplyTail(tail, m_type, payload.constData(), count);
        queue(head, head.size());
        // A share keeps the bytes alive until written; an array over borrowed bytes (no
        // capacity of its own) could not promise that, so it is copied.
        queue(payload.capacity() >= count ? payload : QByteArray(payload.constData(), count), count);
        queue(tail, tail.size());
        written = writePending();
    }
    if (!written) {
        qDebug().noquote() << QStringLiteral("=======服务器发送到客户端fail!====");
        return false;
    }
    qCDebug(lcFrames).noquote() << QStringLiteral("=======服务器发送到客户端OK==序号是==") << m_seq;
    return true;
}

bool Tcp_MessagePush_Session::sendFileReply(const QByteArray& prefix, std::unique_ptr<QFile> file, qint64 fileSize)
{
    const qint64 length = qint64(prefix.size()) + fileSize;
    if (!file || fileSize < 0 || length > qint64(FrameCodec::kMaxPayloadLength)) {
        qDebug().noquote() << QStringLiteral("=======服务器发送到客户端fail!====");
        return false;
    }
    QByteArray head;
    FrameCodec::appendReplyHead(head, m_type, m_seq, m_updateFlags, m_status, int(length));
    head.append(prefix);
    auto stream = std::make_unique<FileStream>();
    stream->file = std::move(file);
    stream->left = fileSize;
    stream->sum = FrameCodec::checksum(prefix.constData(), std::size_t(prefix.size()));
    stream->type = m_type;
    queue(head, head.size());
    m_queuedBytes += fileSize + FrameCodec::kReplyTailSize;
    m_pending.push_back({QByteArray(), 0, 0, std::move(stream)});
    if (!writePending()) {
        qDebug().noquote() << QStringLiteral("=======服务器发送到客户端fail!====");
        return false;
    }
    qCDebug(lcFrames).noquote() << QStringLiteral("=======服务器发送到客户端OK==序号是==") << m_seq;
    return true;
}

void Tcp_MessagePush_Session::queue(QByteArray bytes, qint64 end)
{
    m_queuedBytes += end;
    m_pending.push_back({std::move(bytes), 0, end, nullptr});
}

qint64 Tcp_MessagePush_Session::unsentReplyBytes() const
{
    qint64 unsent = m_socket->bytesToWrite() + m_queuedBytes;
    if (!m_pending.empty() && m_pending.front().stream)
        unsent -= m_pending.front().stream->left + m_pending.front().stream->ready + FrameCodec::kReplyTailSize;
    return unsent;
}

bool Tcp_MessagePush_Session::writePending()
{
    while (!m_pending.empty()) {
        Pending& piece = m_pending.front();
        if (piece.stream) {
            FileStream& stream = *piece.stream;
            const char* fault = streamPieces(stream);
            if (fault) {
                const QString name = stream.file->fileName();
                m_pending.clear();
                m_queuedBytes = 0;
                if (*fault) {
                    qWarning().noquote() << QString::fromUtf8(fault) << name;
                    m_socket->abort();
                }
                return false;
            }
            if (stream.left > 0 || stream.ready > 0)
                break;
            // The file went out whole and as long as announced: its frame can end.
            QByteArray tail;
            FrameCodec::appendReplyTail(tail, stream.type, stream.sum);
            piece = Pending{tail, 0, tail.size(), nullptr};
            continue;
        }
        if (m_socket->bytesToWrite() >= kSocketBacklog)
            break;
        const qint64 size = qMin(piece.end - piece.begin, kReplyPiece);
        const qint64 written = m_socket->write(piece.bytes.constData() + piece.begin, size);
        if (written < 0) {
            m_pending.clear();
            m_queuedBytes = 0;
            return false;
        }
        piece.begin += written;
        m_queuedBytes -= written;
        if (piece.begin == piece.end)
            m_pending.pop_front();
    }
    if (m_framesWaiting && unsentReplyBytes() <= kUnsentReplyBound) {
        m_framesWaiting = false;
        // Not from inside the socket's signal: the frames wait for the event loop.
        QMetaObject::invokeMethod(this, &Tcp_MessagePush_Session::resumeFrames, Qt::QueuedConnection);
    }
    return true;
}

const char* Tcp_MessagePush_Session::streamPieces(FileStream& stream)
{
    int direct = 0;
    while ((stream.left > 0 || stream.ready > 0) && m_socket->bytesToWrite() == 0
           && direct++ < kDirectPiecesPerTurn) {
        if (stream.ready == 0) {
            if (const char* fault = readPiece(stream))
                return fault;
        }
        const char* data = stream.piece.constData();
        const qint64 size = stream.ready;
        // The socket's own buffer is empty, so the piece can go straight to the kernel: one copy
        // less, and no turn of the event loop per piece. What the kernel does not take (or an
        // error, which the socket then reports itself) is left to the socket.
        const ssize_t n = ::send(int(m_socket->socketDescriptor()), data, std::size_t(size),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        const qint64 sent = n > 0 ? qint64(n) : 0;
        if (sent < size && m_socket->write(data + sent, size - sent) != size - sent)
            return "";
        stream.ready = 0;
        m_queuedBytes -= size;
    }
    if (stream.left > 0 && stream.ready == 0) {
        if (m_socket->bytesToWrite() > 0) {
            // While the kernel sends what the socket holds, the next piece is read and summed, so
            // it goes out the moment there is room.
            if (const char* fault = readPiece(stream))
                return fault;
        } else if (!m_turnQueued) {
            // The kernel took the whole turn: the next one comes after the other connections' events.
            m_turnQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_turnQueued = false;
                    writePending();
                },
                Qt::QueuedConnection);
        }
    }
    if (stream.left == 0 && stream.ready == 0)
        stream.piece = QByteArray();
    return nullptr;
}

const char* Tcp_MessagePush_Session::readPiece(FileStream& stream)
{
    if (stream.piece.isEmpty())
        stream.piece.resize(int(kStreamPiece));
    const qint64 got = stream.file->read(stream.piece.data(), qMin(stream.left, kStreamPiece));
    if (got < 0)
        return "多媒体文件发送中读取失败，关闭连接：";
    if (got == 0)
        return "多媒体文件发送中变短，关闭连接：";
    stream.sum = FrameCodec::continueChecksum(stream.sum, stream.piece.constData(), std::size_t(got));
    stream.left -= got;
    stream.ready = got;
    if (stream.left == 0) {
        char probe;
        const qint64 more = stream.file->read(&probe, 1);
        if (more > 0)
            return "多媒体文件发送中变长，关闭连接：";
        if (more < 0)
            return "多媒体文件发送中读取失败，关闭连接：";
    }
    return nullptr;
}

void Tcp_MessagePush_Session::disconnectedSlot()
{
    if (m_server) {
        QMap<quint64, Tcp_MessagePush_Session*>* sessions = m_server->sessions();
        if (sessions->value(m_key, nullptr) == this)
            sessions->remove(m_key);
        m_server->connectionClosed(m_peerIpv4);
    } else {
        Tcp_MessagePush_Server::setTerminalOnline(m_peerIpv4, false);
    }
    m_pending.clear();
    m_queuedBytes = 0;
    qDebug().noquote() << QStringLiteral("关闭一个连接!");
    // The session is the socket's child: both go once this signal has been delivered, or once
    // the read in progress has unwound.
    if (m_readDepth > 0)
        m_releasePending = true;
    else
        m_socket->deleteLater();
}
