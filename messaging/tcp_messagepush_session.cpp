#include "tcp_messagepush_session.h"

#include "basemessage.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include <QDateTime>
#include <QDebug>
#include <QEvent>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <cerrno>
#include <limits>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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

Tcp_MessagePush_Session::ConnectionSetup g_connectionSetup = nullptr;

// Handlers take their payload as a byte array, which holds a little less than 2 GiB.
constexpr quint32 kMaxHandlerPayload = quint32(std::numeric_limits<int>::max()) - 64;

// Replies up to this size are framed whole and written at once. Larger payloads go to the socket
// in pieces of kReplyPiece while it holds less than kSocketBacklog, so neither a second copy of
// the frame nor a socket buffer of its size is ever made.
constexpr int kWholeReplyBytes = 64 * 1024;
constexpr qint64 kReplyPiece = 256 * 1024;
constexpr qint64 kSocketBacklog = 1024 * 1024;

// Past this many unsent reply bytes a connection takes no further frames.
constexpr qint64 kUnsentReplyBound = 1024 * 1024;
// Bytes the socket reads ahead of the frames taken; the rest waits in the kernel.
constexpr qint64 kReadBufferBytes = 256 * 1024;
// Bytes the kernel may hold for a connection beyond what its peer's window has taken.
constexpr qint64 kUnsentKernelBytes = 2 * 1024 * 1024;
// After a stream fault, how long the peer has to take what was sent and close its side.
constexpr int kLingerMs = 3000;

// The number in a /proc/sys file at `index` (0 for the first), or -1.
qint64 sysctlNumber(const char* path, int index)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    bool ok = false;
    const qint64 number = index < fields.size() ? fields.at(index).toLongLong(&ok) : -1;
    return ok ? number : -1;
}

// The most reply bytes the kernel can hold for a connection, sent or not, before its peer
// acknowledges them: its send buffer grows at most to tcp_wmem's last figure (twice wmem_max when
// set by hand), and a segment under way may pass it. Read once; generous when unreadable, as a
// download kept too long costs only memory.
qint64 kernelSendBound()
{
    static const qint64 bound = [] {
        const qint64 grown = sysctlNumber("/proc/sys/net/ipv4/tcp_wmem", 2);
        const qint64 set = sysctlNumber("/proc/sys/net/core/wmem_max", 0);
        if (grown <= 0)
            return qint64(64) << 20;
        return qMax(grown, 2 * set) + (qint64(1) << 20);
    }();
    return bound;
}

QByteArray littleEndianBytes(quint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

}  // namespace

bool Tcp_MessagePush_Session::setHandlerTable(const QVector<HandlerEntry>& table, ConnectionSetup setup)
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
    g_connectionSetup = setup;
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
    if (g_connectionSetup)
        g_connectionSetup();
    for (const HandlerEntry& entry : installedTable())
        m_handlers.insert(entry.type, entry.create(this, int(entry.type)));
    socket->setReadBufferSize(kReadBufferBytes);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The kernel holds at most this much not yet sent: a peer that reads nothing cannot make it
    // queue megabytes, which under the kernel's memory pressure would slow every other download.
    const int unsentBound = int(kUnsentKernelBytes);
    ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBound, sizeof unsentBound);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { writePending(); });
    // The socket reads the end of the peer's stream as a close and drops the descriptor with
    // what waits to be written; its read notifier is watched so that the end is never read.
    for (QSocketNotifier* notifier : socket->findChildren<QSocketNotifier*>()) {
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == socket->socketDescriptor()) {
            m_readNotifier = notifier;
            notifier->installEventFilter(this);
            break;
        }
    }
}

Tcp_MessagePush_Session::~Tcp_MessagePush_Session()
{
    // A connection closed from outside (the wheel) still reports the downloads it never sent,
    // while their handlers live.
    reportDropped(FileStream::Result::PeerGone);
    setSending(false);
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
    };
    // Inside a handler's event loop the read in progress takes what comes once the handler
    // returns: frames are answered in order.
    if (m_readDepth > 0)
        return;
    {
        ReadScope scope(this);
        readFrames();
    }
    closeWhenAnswered();
}

void Tcp_MessagePush_Session::readFrames()
{
    // The socket does not signal again for bytes that arrive while a handler runs an event loop
    // inside this slot; they are taken here before returning. Frames already buffered go first;
    // while they wait for replies to drain, nothing more is read.
    for (;;) {
        if (m_closing) {
            // What the peer sends after a stream fault is dropped until it closes.
            m_socket->readAll();
            return;
        }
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

bool Tcp_MessagePush_Session::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_readNotifier || event->type() != QEvent::SockAct)
        return QObject::eventFilter(watched, event);
    if (m_peerFinished) {
        // Nothing more comes; the socket turns the notifier on again whenever its buffer is read.
        m_readNotifier->setEnabled(false);
        return true;
    }
    // After a stream fault the socket's own reading drops what comes and sees the close.
    if (m_closing)
        return false;
    const int descriptor = int(m_socket->socketDescriptor());
    ssize_t got = 0;
    if (m_readDepth > 0 || m_framesWaiting || m_socket->bytesAvailable() > 0) {
        // The socket buffers what comes (up to its bound) while frames wait or a handler's event
        // loop runs; it reads only while there is something before the end.
        char byte;
        got = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return false;
    } else {
        // Otherwise the bytes go straight to the frame reader, in one call instead of the
        // socket's two.
        static QByteArray chunk(int(kReadBufferBytes), Qt::Uninitialized);
        got = ::recv(descriptor, chunk.data(), std::size_t(chunk.size()), MSG_DONTWAIT);
        if (got > 0) {
            if (!m_reader.append(chunk.constData(), std::size_t(got))) {
                qDebug().noquote() << QStringLiteral("读取数据失败，关闭连接");
                m_socket->abort();
                return true;
            }
            qCDebug(lcFrames).noquote() << QStringLiteral("缓冲区数据长度：====") << m_reader.bufferedSize();
            ReadData();
            return true;
        }
    }
    if (got < 0) {
        // Nothing to read yet: the socket would read a little and might meet the end meanwhile.
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
            return true;
        // The kernel reports a connection's error once, and this read took it (keepalive
        // unanswered, a reset): the connection ends here, said as the socket would say it.
        if (code != ECONNRESET && code != EPIPE)
            Tcp_MessagePush_Server::logConnectionError(m_socket, qt_error_string(code));
        m_socket->abort();
        return true;
    }
    m_peerFinished = true;
    m_readNotifier->setEnabled(false);
    qCDebug(lcFrames).noquote() << QStringLiteral("客户端已结束发送，回复发送完毕后关闭连接");
    // Inside a handler's event loop the read in progress answers what is left, then closes.
    if (m_readDepth == 0)
        ReadData();
    return true;
}

void Tcp_MessagePush_Session::closeWhenAnswered()
{
    if (!m_peerFinished || m_closing || m_readDepth > 0 || m_framesWaiting || m_resumeQueued || !m_queue.isEmpty()
        || !m_batch.isEmpty() || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 cut = qint64(m_reader.bufferedSize()) + m_socket->bytesAvailable();
    if (cut > 0)
        qDebug().noquote() << QStringLiteral("客户端结束发送时消息不完整，丢弃字节数：") << cut;
    // The peer sends nothing more, so nothing unread can turn the close into a reset: what the
    // socket and the kernel hold goes out before the end.
    m_socket->disconnectFromHost();
}

void Tcp_MessagePush_Session::endWithProgram()
{
    m_closing = true;
    m_framesWaiting = false;
    m_batch.clear();
    setSending(false);
    const bool reported = reportUnacknowledged();
    reportCut(m_queue.takeStreamsAndClear(), FileStream::Result::ProgramEnded, reported);
}

void Tcp_MessagePush_Session::keepUntilAcknowledged(std::unique_ptr<FileStream> stream)
{
    // The frame's tail is next in the queue.
    const qint64 end = m_handedBytes + FrameCodec::kReplyTailSize;
    // The kernel is asked only while downloads are kept: a peer that keeps up has one at most.
    if (!m_kept.empty()) {
        qint64 acknowledged = 0;
        // Without the kernel's count, what it took lies at most its send buffer's bound beyond
        // what the peer acknowledged.
        if (!acknowledgedOffset(&acknowledged))
            acknowledged = m_handedBytes - m_socket->bytesToWrite() - kernelSendBound();
        letGoKeptUpTo(acknowledged);
    }
    FileStream::CutShort cutShort = stream->takeCutShort();
    if (!cutShort)
        return;
    const QPair<quint32, QString> key(stream->type(), stream->fileName());
    quint32 file = m_keptFileIndex.value(key, std::numeric_limits<quint32>::max());
    if (file == std::numeric_limits<quint32>::max()) {
        if (m_unusedKeptFiles.empty()) {
            file = quint32(m_keptFiles.size());
            m_keptFiles.emplace_back();
        } else {
            file = m_unusedKeptFiles.back();
            m_unusedKeptFiles.pop_back();
        }
        KeptFile& kept = m_keptFiles[file];
        kept.type = key.first;
        kept.path = key.second;
        kept.cutShort = std::move(cutShort);
        m_keptFileIndex.insert(key, file);
    }
    ++m_keptFiles[file].kept;
    m_kept.push_back({quint32(end), file});
    m_keptLastEnd = end;
}

bool Tcp_MessagePush_Session::acknowledgedOffset(qint64* offset) const
{
    // The kernel's count is of bytes sent or not but unacknowledged; after a half-close it
    // includes the end-of-stream mark.
    int unacknowledged = 0;
    if (::ioctl(int(m_socket->socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0)
        return false;
    if (m_halfClosed && unacknowledged > 0)
        --unacknowledged;
    *offset = m_handedBytes - m_socket->bytesToWrite() - unacknowledged;
    return true;
}

void Tcp_MessagePush_Session::letGoKeptUpTo(qint64 offset)
{
    const quint32 reached = quint32(qMin(offset, m_keptLastEnd));
    while (!m_kept.empty() && qint32(reached - m_kept.front().end) >= 0) {
        KeptFile& file = m_keptFiles[m_kept.front().file];
        if (--file.kept == 0) {
            m_keptFileIndex.remove(qMakePair(file.type, file.path));
            file.path.clear();
            file.cutShort = nullptr;
            m_unusedKeptFiles.push_back(m_kept.front().file);
        }
        m_kept.pop_front();
    }
}

bool Tcp_MessagePush_Session::reportUnacknowledged()
{
    std::deque<KeptDownload> kept;
    kept.swap(m_kept);
    std::vector<KeptFile> files;
    files.swap(m_keptFiles);
    m_unusedKeptFiles.clear();
    m_keptFileIndex.clear();
    // A connection already closed ended before the program did; what its kernel still sends is
    // not known here.
    if (kept.empty() || m_socket->socketDescriptor() < 0)
        return false;
    // Unknown, none counts as acknowledged.
    qint64 acknowledged = 0;
    const bool known = acknowledgedOffset(&acknowledged);
    const quint32 reached = quint32(qMin(acknowledged, m_keptLastEnd));
    bool reported = false;
    for (const KeptDownload& download : kept) {
        if (known && qint32(reached - download.end) >= 0)
            continue;
        const KeptFile& file = files[download.file];
        if (!reported)
            qWarning().noquote() << FileStream::faultText(FileStream::Result::ProgramEnded) << file.path;
        reported = true;
        file.cutShort(FileStream::Result::ProgramEnded, file.path);
    }
    return reported;
}

void Tcp_MessagePush_Session::resumeFrames()
{
    m_resumeQueued = false;
    // Inside a handler's event loop the read in progress takes the frames itself.
    if (m_readDepth == 0)
        ReadData();
}

bool Tcp_MessagePush_Session::takeFrames()
{
    m_batching = true;
    const bool open = takeBufferedFrames();
    m_batching = false;
    return flushBatch() && open;
}

bool Tcp_MessagePush_Session::flushBatch()
{
    if (m_batch.isEmpty())
        return true;
    QByteArray batch;
    batch.swap(m_batch);
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (!m_queue.isEmpty()) {
        m_queue.append(batch, batch.size());
        return writePending();
    }
    return sendNow(batch.constData(), batch.size());
}

bool Tcp_MessagePush_Session::takeBufferedFrames()
{
    FrameCodec::Frame frame;
    for (;;) {
        // A connection closed under a handler (by a stream fault, or by the peer while the handler
        // ran an event loop) has no one to answer: what it had buffered is not handled.
        if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
            return false;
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
    if (m_closing)
        return logSent(false);
    bool written = true;
    if (count <= kWholeReplyBytes && m_queue.isEmpty() && m_batching) {
        // Goes with the other replies of the frames being taken, once they are handled.
        FrameCodec::appendReplyFrame(m_batch, m_type, m_seq, m_updateFlags, m_status, payload.constData(), count);
        if (m_batch.size() >= kWholeReplyBytes)
            written = flushBatch();
    } else if (count <= kWholeReplyBytes) {
        QByteArray frame;
        FrameCodec::appendReplyFrame(frame, m_type, m_seq, m_updateFlags, m_status, payload.constData(), count);
        // A small reply with nothing ahead of it leaves at once, not at the event loop's next turn.
        if (m_queue.isEmpty())
            written = flushBatch() && sendNow(frame.constData(), frame.size());
        else
            m_queue.append(frame, frame.size());
    } else if ((written = flushBatch())) {
        QByteArray head;
        FrameCodec::appendReplyHead(head, m_type, m_seq, m_updateFlags, m_status, count);
        QByteArray tail;
        FrameCodec::appendReplyTail(tail, m_type, payload.constData(), count);
        m_queue.append(head, head.size());
        // A share keeps the bytes alive until written; an array over borrowed bytes (no
        // capacity of its own) could not promise that, so it is copied.
        m_queue.append(payload.capacity() >= count ? payload : QByteArray(payload.constData(), count), count);
        m_queue.append(tail, tail.size());
        written = writePending();
    }
    return logSent(written);
}

bool Tcp_MessagePush_Session::logSent(bool written) const
{
    if (!written) {
        qDebug().noquote() << QStringLiteral("=======服务器发送到客户端fail!====");
        return false;
    }
    qCDebug(lcFrames).noquote() << QStringLiteral("=======服务器发送到客户端OK==序号是==") << m_seq;
    return true;
}

bool Tcp_MessagePush_Session::sendFileReply(const QByteArray& prefix, std::unique_ptr<QFile> file,
                                            const QString& path, qint64 fileSize, FileStream::CutShort cutShort)
{
    const qint64 length = qint64(prefix.size()) + fileSize;
    bool written = !m_closing && file && fileSize >= 0 && length <= qint64(FrameCodec::kMaxPayloadLength)
                   && flushBatch();
    if (written) {
        QByteArray head;
        FrameCodec::appendReplyHead(head, m_type, m_seq, m_updateFlags, m_status, int(length));
        head.append(prefix);
        auto stream =
            std::make_unique<FileStream>(std::move(file), path, fileSize,
                                         FrameCodec::checksum(prefix.constData(), std::size_t(prefix.size())), m_type,
                                         std::move(cutShort));
        // Behind other replies the file waits closed: a connection that reads nothing holds one
        // open file at most, however many downloads it asked for.
        if (!m_queue.isEmpty())
            stream->release();
        m_queue.append(head, head.size());
        m_queue.append(std::move(stream));
        written = writePending();
    }
    return logSent(written);
}

qint64 Tcp_MessagePush_Session::unsentReplyBytes() const
{
    return m_socket->bytesToWrite() + m_queue.backlog() + m_batch.size();
}

bool Tcp_MessagePush_Session::sendNow(const char* data, qint64 size)
{
    qint64 sent = 0;
    if (m_socket->bytesToWrite() == 0) {
        // An error here the socket reports itself once it writes what is left.
        const ssize_t n = ::send(int(m_socket->socketDescriptor()), data, std::size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        sent = n > 0 ? qint64(n) : 0;
    }
    if (sent != size && m_socket->write(data + sent, size - sent) != size - sent)
        return false;
    m_handedBytes += size;
    return true;
}

bool Tcp_MessagePush_Session::writePending()
{
    if (m_closing) {
        halfCloseWhenWritten();
        return false;
    }
    while (!m_queue.isEmpty()) {
        if (FileStream* stream = m_queue.frontStream()) {
            if (!streamTurn(*stream))
                return false;
            if (!stream->finished())
                break;
            // The file went out whole and as long as announced: its frame can end.
            setSending(false);
            keepUntilAcknowledged(m_queue.endFrontStream());
            continue;
        }
        if (m_socket->bytesToWrite() >= kSocketBacklog)
            break;
        qint64 size = 0;
        const char* bytes = m_queue.frontBytes(&size);
        const qint64 written = m_socket->write(bytes, qMin(size, kReplyPiece));
        if (written < 0) {
            dropReplies(FileStream::Result::PeerGone);
            return false;
        }
        m_handedBytes += written;
        m_queue.consumed(written);
    }
    if (m_framesWaiting && unsentReplyBytes() <= kUnsentReplyBound) {
        m_framesWaiting = false;
        m_resumeQueued = true;
        // Not from inside the socket's signal: the frames wait for the event loop.
        QMetaObject::invokeMethod(this, &Tcp_MessagePush_Session::resumeFrames, Qt::QueuedConnection);
    }
    if (m_queue.isEmpty())
        closeWhenAnswered();
    return true;
}

bool Tcp_MessagePush_Session::streamTurn(FileStream& stream)
{
    // A piece goes only into an empty socket buffer, so a download holds its piece and what the
    // kernel left of the one before, whatever the file's size.
    if (m_socket->bytesToWrite() == 0 && !stream.finished()) {
        if (!readPiece(stream))
            return false;
        if (!sendNow(stream.piece(), stream.pieceSize())) {
            dropReplies(FileStream::Result::PeerGone);
            return false;
        }
        m_queue.consumed(stream.pieceSize());
        // Only a download whose peer keeps up shares the turn; a stuck one takes no piece.
        setSending(m_socket->bytesToWrite() == 0);
    }
    if (stream.finished())
        return true;
    if (m_socket->bytesToWrite() > 0) {
        // While the kernel sends what the socket holds, the next piece is read and summed, so it
        // goes out the moment there is room; the socket's bytesWritten brings the next turn. A
        // file not yet open waits for that turn: should it fail to open, the replies ahead of it
        // are with the kernel by then, whole.
        return !stream.isOpen() || readPiece(stream);
    }
    if (!m_turnQueued) {
        // The kernel took the piece: the next one comes after the other connections' events.
        m_turnQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_turnQueued = false;
                writePending();
            },
            Qt::QueuedConnection);
    }
    return true;
}

bool Tcp_MessagePush_Session::readPiece(FileStream& stream)
{
    const int sending = m_server ? m_server->sendingStreams() + (m_sending ? 0 : 1) : 1;
    const FileStream::Result result = stream.readPiece(FileStream::pieceSize(sending));
    if (result == FileStream::Result::Piece)
        return true;
    dropReplies(result);
    return false;
}

void Tcp_MessagePush_Session::setSending(bool sending)
{
    if (sending == m_sending)
        return;
    m_sending = sending;
    if (m_server)
        m_server->streamSending(sending);
}

void Tcp_MessagePush_Session::dropReplies(FileStream::Result fault)
{
    setSending(false);
    m_batch.clear();
    reportDropped(fault);
    if (fault != FileStream::Result::PeerGone)
        closeAfterFault();
    else if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
}

void Tcp_MessagePush_Session::reportDropped(FileStream::Result fault)
{
    reportCut(m_queue.takeStreamsAndClear(), fault);
}

void Tcp_MessagePush_Session::reportCut(const std::vector<std::unique_ptr<FileStream>>& streams,
                                        FileStream::Result fault, bool firstLogged)
{
    for (std::size_t i = 0; i < streams.size(); ++i) {
        FileStream& stream = *streams[i];
        if (i == 0 && !firstLogged) {
            if (fault == FileStream::Result::Unopenable || fault == FileStream::Result::NotRegular)
                qWarning().noquote() << FileStream::faultText(fault) << stream.fileName() << stream.openError();
            else
                qWarning().noquote() << FileStream::faultText(fault) << stream.fileName();
            stream.reportCutShort(fault);
        } else {
            // For want of a peer or of a program the downloads behind the first share its reason;
            // after its fault they were never begun, but given up.
            const bool shared = fault == FileStream::Result::PeerGone || fault == FileStream::Result::ProgramEnded;
            stream.reportCutShort(shared ? fault : FileStream::Result::Abandoned);
        }
    }
}

void Tcp_MessagePush_Session::closeAfterFault()
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_closing = true;
    m_framesWaiting = false;
    if (m_peerFinished) {
        // The peer sends nothing more: what the socket holds goes out, then the connection closes.
        m_socket->disconnectFromHost();
        return;
    }
    // Closing with unread bytes would reset the connection, and the kernel would throw away the
    // replies it still holds: what the peer sends is read and dropped until it closes.
    m_socket->readAll();
    QTimer::singleShot(kLingerMs, this, [this] {
        if (m_socket->state() != QAbstractSocket::UnconnectedState) {
            qDebug().noquote() << QStringLiteral("对端未关闭连接，复位连接");
            m_socket->abort();
        }
    });
    halfCloseWhenWritten();
}

void Tcp_MessagePush_Session::halfCloseWhenWritten()
{
    if (m_halfClosed || m_socket->bytesToWrite() > 0 || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_halfClosed = true;
    ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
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
    dropReplies(FileStream::Result::PeerGone);
    qDebug().noquote() << QStringLiteral("关闭一个连接!");
    // The session is the socket's child: both go once this signal has been delivered, or once
    // the read in progress has unwound.
    if (m_readDepth > 0)
        m_releasePending = true;
    else
        m_socket->deleteLater();
}

bool Tcp_MessagePush_Session::hasWorkInProgress() const
{
    return m_readDepth > 0 || m_framesWaiting || m_resumeQueued || m_turnQueued || m_closing || m_peerFinished
           || !m_queue.isEmpty() || !m_batch.isEmpty() || m_socket->bytesToWrite() > 0;
}
