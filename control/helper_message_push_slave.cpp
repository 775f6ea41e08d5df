#include "helper_message_push_slave.h"

#include "basemessage2.h"
#include "slave_requests.h"
#include "socketerrortext.h"
#include "sysenvironment.h"
#include "tcpliveness.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QEventLoop>
#include <QHostAddress>
#include <QMutexLocker>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace {

// A stop request has no signal of its own: waits look for it this often.
constexpr int kStopPollMs = 50;
// What the socket takes in ahead of the reader, and how much the reader takes at a time: a large
// reply (or a late one passed over) is never held whole.
constexpr qint64 kSocketBufferBytes = 4 << 20;
constexpr int kChunkBytes = 1 << 20;
// readReplyFrames: the host ended the connection before a byte came after the request.
constexpr int kClosedBeforeAnswer = -100;

// A reset rather than a graceful close: the kernel discards what it still holds to send, so a
// given-up request cannot reach the master later, when a dead link comes back.
void abortDiscarding(QTcpSocket* socket)
{
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor >= 0) {
        const linger discard{1, 0};
        ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
    }
    socket->abort();
}

}  // namespace

Helper_Message_Push_Slave* Helper_Message_Push_Slave::instance()
{
    static Helper_Message_Push_Slave* link = new Helper_Message_Push_Slave();
    return link;
}

Helper_Message_Push_Slave::Helper_Message_Push_Slave(QObject* parent)
    : QThread(parent),
      m_settings(SysEnvironment::instance()),
      m_startTime(QDateTime::currentSecsSinceEpoch())
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError&");
    // Whoever asks, the send loop does the work: only its thread touches the socket.
    connect(this, &Helper_Message_Push_Slave::s_reconnectionHost, this, [this] { m_reconnectRequested.store(true); },
            Qt::DirectConnection);
    connect(this, &Helper_Message_Push_Slave::s_close_connection, this, [this] { m_closeRequested.store(true); },
            Qt::DirectConnection);
}

Helper_Message_Push_Slave::~Helper_Message_Push_Slave()
{
    requestInterruption();
    wait();
    qDeleteAll(m_queue);
}

bool Helper_Message_Push_Slave::stopLink(int timeoutMs)
{
    requestInterruption();
    return wait(QDeadlineTimer(timeoutMs));
}

// ---- the queue ----

void Helper_Message_Push_Slave::Append(BaseMessage2* request)
{
    if (!request)
        return;
    const int state = m_socketState.load();
    if (state == QAbstractSocket::UnconnectedState) {
        m_connected.store(false);
        if (!quietAboutReach())
            qDebug().noquote() << QStringLiteral("连接中断，等待重连！");
        emit s_reconnectionHost();
    } else if (state != QAbstractSocket::ConnectedState) {
        if (!quietAboutReach())
            qDebug().noquote() << QStringLiteral("开始重连中控主机！");
        emit s_reconnectionHost();
    }
    // The link thread deletes it; creators hand over from their own thread.
    if (request->thread() != this)
        request->moveToThread(this);
    QMutexLocker locker(&m_queueLock);
    m_queue.append(request);
}

BaseMessage2* Helper_Message_Push_Slave::takeFirst()
{
    QMutexLocker locker(&m_queueLock);
    return m_queue.isEmpty() ? nullptr : m_queue.takeFirst();
}

quint32 Helper_Message_Push_Slave::nextSequence()
{
    quint32 seq = ++m_sequence;
    if (seq == 0)
        seq = ++m_sequence;
    return seq;
}

QList<quint32> Helper_Message_Push_Slave::queuedTypes() const
{
    QMutexLocker locker(&m_queueLock);
    QList<quint32> types;
    for (const BaseMessage2* request : m_queue)
        types << request->getType();
    return types;
}

QList<BaseMessage2*> Helper_Message_Push_Slave::takeQueued()
{
    QMutexLocker locker(&m_queueLock);
    QList<BaseMessage2*> taken;
    taken.swap(m_queue);
    return taken;
}

// ---- the send loop ----

void Helper_Message_Push_Slave::run()
{
    qDebug().noquote() << "=======================连网后台线程启动============================= ";
    QTcpSocket socket;
    socket.setReadBufferSize(kSocketBufferBytes);
    m_socket = &socket;
    connect(&socket, &QAbstractSocket::stateChanged, &socket,
            [this](QAbstractSocket::SocketState state) { m_socketState.store(state); });
    connect(&socket, &QAbstractSocket::errorOccurred, &socket,
            [this](QAbstractSocket::SocketError error) {
                if (error == QAbstractSocket::RemoteHostClosedError)
                    m_hostClosed = true;
                OnSocketError(error);
            });
    GonePeerWatch goneWatch;
    m_goneWatch = &goneWatch;
    connect(&goneWatch, &GonePeerWatch::peerGone, &socket, [this](QAbstractSocket*) {
        qDebug().noquote() << QStringLiteral("中控主机长时间没有确认收到数据，放弃此连接");
        dropConnection();
    });

    m_connected.store(connectToMaster(kFirstConnectMs));
    m_startHello = SlaveRequests::create(SlaveRequests::kHello, this);
    m_startHelloDue = QDeadlineTimer(0);
    m_startHelloRetryMs = kHelloRetryFirstMs;
    m_startHelloUnreached = false;
    m_requestsAheadOfHello = queuedTypes().size();

    while (!isInterruptionRequested()) {
        serveRequests();
        BaseMessage2* request = nextRequest();
        if (!request) {
            waitFor([] { return false; }, kIdlePollMs);
            // A late reply arriving meanwhile is passed over as it comes, not held.
            takeAvailable();
            if (!m_stream.inStep())
                replaceConnectionOutOfStep();
            continue;
        }
        const int outcome = exchange(request);
        // Unanswered, or not written whole: the connection is suspect, and what is still on its
        // way must never arrive after the request was given up. A frame that broke the format
        // leaves no telling where the next one starts.
        const bool unsound = outcome == TailMismatch || outcome == ChecksumMismatch || !m_stream.inStep();
        const bool suspect = outcome == NoReply || outcome == WriteFailed || unsound;
        if (suspect) {
            if (unsound)
                qDebug().noquote() << QStringLiteral("请求%1的回复格式错误，与中控主机的数据无法对齐，放弃此连接，重新连接中控主机")
                                          .arg(request->getType(), 0, 16);
            else
                qDebug().noquote() << QStringLiteral("请求%1没有完成，放弃此连接及其未发出的数据，重新连接中控主机")
                                          .arg(request->getType(), 0, 16);
            dropConnection();
        }
        emit requestFinished(request->getType(), outcome);
        if (!keepStartHello(request, outcome))
            delete request;
        // Made again at once, so a master that is only slow keeps a link it can be reached on.
        if (suspect && !isInterruptionRequested())
            m_connected.store(connectToMaster(kReconnectMs));
    }

    delete m_startHello;
    m_startHello = nullptr;
    dropConnection();
    m_goneWatch = nullptr;
    disconnect(&socket, nullptr, this, nullptr);
    m_socket = nullptr;
    m_socketState.store(QAbstractSocket::UnconnectedState);
    m_connected.store(false);
}

BaseMessage2* Helper_Message_Push_Slave::nextRequest()
{
    // Requests queued while the first connection was made go ahead of the start's hello.
    if (m_requestsAheadOfHello > 0) {
        --m_requestsAheadOfHello;
        if (BaseMessage2* request = takeFirst())
            return inPlaceOfStartHello(request);
        m_requestsAheadOfHello = 0;
    }
    if (m_startHello) {
        // Due, or a connection was made (for another request) since the master could not be
        // reached: the hello goes on it at once, or one queued meanwhile goes in its place.
        const bool linkedSince = m_startHelloUnreached && m_socket->state() == QAbstractSocket::ConnectedState;
        if (m_startHelloDue.hasExpired() || linkedSince) {
            if (BaseMessage2* queued = takeQueuedHello())
                return inPlaceOfStartHello(queued);
            return m_startHello;
        }
    }
    return inPlaceOfStartHello(takeFirst());
}

BaseMessage2* Helper_Message_Push_Slave::inPlaceOfStartHello(BaseMessage2* hello)
{
    // The start's hello is kept so that the master gets an answered hello; any other serves as
    // well and is tried again as it would have been, so two never go out one after the other.
    if (hello && m_startHello && hello != m_startHello && hello->getType() == SlaveRequests::kHello) {
        delete m_startHello;
        m_startHello = hello;
    }
    return hello;
}

BaseMessage2* Helper_Message_Push_Slave::takeQueuedHello()
{
    QMutexLocker locker(&m_queueLock);
    for (int i = 0; i < m_queue.size(); ++i) {
        if (m_queue.at(i)->getType() == SlaveRequests::kHello)
            return m_queue.takeAt(i);
    }
    return nullptr;
}

bool Helper_Message_Push_Slave::keepStartHello(BaseMessage2* request, int outcome)
{
    if (request != m_startHello)
        return false;
    if (outcome == ReplyRead || isInterruptionRequested()) {
        // Answered: from now on the link is as at any start. The caller frees it.
        m_startHello = nullptr;
        return false;
    }
    m_startHelloUnreached = outcome == NotConnected;
    // A master out of reach is told of once, with the tries counted (noteConnectFailed).
    if (!m_startHelloUnreached || !m_unreached.load())
        qDebug().noquote() << QStringLiteral("中控主机尚未回复上线请求，%1秒后重发").arg(m_startHelloRetryMs / 1000);
    m_startHelloDue = QDeadlineTimer(m_startHelloRetryMs);
    m_startHelloRetryMs = qMin(2 * m_startHelloRetryMs, int(kHelloRetryMostMs));
    return true;
}

int Helper_Message_Push_Slave::reportSpanSeconds()
{
    static const int span = [] {
        bool ok = false;
        const int fromEnvironment = qEnvironmentVariableIntValue("QV_LINK_REPORT_SECONDS", &ok);
        return ok && fromEnvironment >= 5 && fromEnvironment <= 3600 ? fromEnvironment : 600;
    }();
    return span;
}

void Helper_Message_Push_Slave::noteConnectFailed()
{
    const QString master = QStringLiteral("%1:%2").arg(masterAddressText()).arg(m_masterPort.load());
    if (!m_unreached.load()) {
        m_failedTries = 1;
        m_failedSinceReport = 0;
        m_unreachedFor.start();
        m_sinceReport.start();
        const int error = m_lastConnectError.load();
        const QString reason = error >= 0 ? QString::fromLatin1(socketErrorText(error)).trimmed() : QString();
        const int span = reportSpanSeconds();
        qDebug().noquote() << QStringLiteral("无法连接中控主机%1（%2），继续按原节奏重试，此后每%3记录一次尝试次数")
                                  .arg(master, reason.isEmpty() ? QStringLiteral("连接超时") : reason,
                                       span % 60 == 0 ? QStringLiteral("%1分钟").arg(span / 60)
                                                      : QStringLiteral("%1秒").arg(span));
        m_unreached.store(true);
        return;
    }
    ++m_failedTries;
    ++m_failedSinceReport;
    if (m_sinceReport.elapsed() < qint64(reportSpanSeconds()) * 1000)
        return;
    qDebug().noquote() << QStringLiteral("仍无法连接中控主机%1：%2秒内又尝试了%3次，共%4次")
                              .arg(master)
                              .arg(m_sinceReport.elapsed() / 1000)
                              .arg(m_failedSinceReport)
                              .arg(m_failedTries);
    m_failedSinceReport = 0;
    m_sinceReport.restart();
}

void Helper_Message_Push_Slave::noteConnected()
{
    if (!m_unreached.exchange(false))
        return;
    qDebug().noquote() << QStringLiteral("已连上中控主机%1:%2（此前%3秒内连接失败%4次）")
                              .arg(masterAddressText())
                              .arg(m_masterPort.load())
                              .arg(m_unreachedFor.elapsed() / 1000)
                              .arg(m_failedTries);
}

void Helper_Message_Push_Slave::replaceConnectionOutOfStep()
{
    qDebug().noquote() << QStringLiteral("中控主机发来的数据无法对齐，放弃此连接，重新连接中控主机");
    dropConnection();
    m_connected.store(connectToMaster(kReconnectMs));
}

void Helper_Message_Push_Slave::serveRequests()
{
    if (m_closeRequested.exchange(false))
        close_connection();
    if (m_reconnectRequested.exchange(false))
        reconnectionHost();
}

bool Helper_Message_Push_Slave::close_connection()
{
    // Closed for errors: what it had not sent goes with it.
    dropConnection();
    return false;
}

void Helper_Message_Push_Slave::dropConnection()
{
    if (m_goneWatch)
        m_goneWatch->unwatch(m_socket);
    if (m_socket->state() != QAbstractSocket::UnconnectedState || m_socket->socketDescriptor() >= 0)
        abortDiscarding(m_socket);
    m_connected.store(false);
}

bool Helper_Message_Push_Slave::reconnectionHost()
{
    m_errorCounter.store(0);
    // A socket that lost its connection has no peer: the send loop connects again before its
    // next write. One still linked to the configured master is kept.
    if (m_socket->state() != QAbstractSocket::ConnectedState
        || m_socket->peerAddress().toString() != masterAddressText()) {
        if (!quietAboutReach())
            qDebug().noquote() << QStringLiteral("重新连接中控主机失败!");
        return false;
    }
    m_connected.store(true);
    qDebug().noquote() << QStringLiteral("连接成功！");
    return true;
}

int Helper_Message_Push_Slave::exchange(BaseMessage2* request)
{
    // Built for the connection it goes on, each time: a request naming this PC names the card
    // that carries that connection as it is now, so a card swapped under a live connection is
    // named by the next request.
    const auto write = [this, request](int timeoutMs) {
        request->buildFor(OwnCard::forConnection(m_socket->localAddress()));
        return writeFrame(request->requestFrame(), timeoutMs);
    };
    discardPending();
    if (m_connected.load()) {
        if (!write(kWriteConnectedMs)) {
            if (isInterruptionRequested())
                return Stopped;
            qDebug().noquote() << "==================发送数据失败，重新建立连接！============================ ";
            m_connected.store(connectToMaster(kReconnectMs));
            if (!m_connected.load())
                return isInterruptionRequested() ? Stopped : NotConnected;
            if (!write(kWriteConnectedMs))
                return isInterruptionRequested() ? Stopped : WriteFailed;
        }
    } else {
        m_connected.store(connectToMaster(kReconnectMs));
        if (!m_connected.load())
            return isInterruptionRequested() ? Stopped : NotConnected;
        if (!write(kWriteAfterReconnectMs))
            return isInterruptionRequested() ? Stopped : WriteFailed;
    }
    int outcome = readReply(request);
    if (outcome == kClosedBeforeAnswer) {
        // The host closed the connection before a byte of the answer came: the request crossed
        // its close (a host that ends each connection after an answer, say) and was never read.
        // It goes once more, on a fresh connection.
        m_stream.endAwait();
        qDebug().noquote() << QStringLiteral("中控主机关闭了连接，在新连接上重发请求%1").arg(request->getType(), 0, 16);
        m_connected.store(connectToMaster(kReconnectMs));
        if (!m_connected.load())
            return isInterruptionRequested() ? Stopped : NotConnected;
        if (!write(kWriteAfterReconnectMs))
            return isInterruptionRequested() ? Stopped : WriteFailed;
        outcome = readReply(request);
        if (outcome == kClosedBeforeAnswer) {
            qDebug().noquote() << QStringLiteral("没有收到中控主机的完整回复，放弃请求%1").arg(request->getType(), 0, 16);
            outcome = NoReply;
        }
    }
    // A reply cut off is passed over to its end as it arrives.
    m_stream.endAwait();
    return outcome;
}

void Helper_Message_Push_Slave::discardPending()
{
    // Lets the socket take in what arrived since the last exchange, a close included.
    QCoreApplication::processEvents();
    takeAvailable();
    const quint64 stale = m_stream.takeStaleBytes();
    if (stale > 0)
        qDebug().noquote() << QStringLiteral("丢弃中控主机迟到的数据%1字节").arg(stale);
    // Bytes that do not line up with frames leave no telling where the next reply starts: the
    // request goes on a new connection.
    if (!m_stream.inStep()) {
        qDebug().noquote() << QStringLiteral("中控主机发来的数据无法对齐，放弃此连接");
        dropConnection();
        m_stream.reset();
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        m_connected.store(false);
}

int Helper_Message_Push_Slave::takeAvailable()
{
    int result = BaseMessage2::kNeedMore;
    if (m_chunk.isEmpty())
        m_chunk.resize(kChunkBytes);
    // What the socket holds now and no more: a wait's deadline is looked at between calls.
    for (qint64 available = m_socket->bytesAvailable(); available > 0;) {
        const qint64 got = m_socket->read(m_chunk.data(), qMin<qint64>(available, m_chunk.size()));
        if (got <= 0)
            break;
        available -= got;
        m_bytesTaken += quint64(got);
        const int fed = m_stream.feed(m_chunk.constData(), std::size_t(got));
        if (fed != BaseMessage2::kNeedMore)
            result = fed;
    }
    return result;
}

bool Helper_Message_Push_Slave::connectToMaster(int timeoutMs)
{
    dropConnection();
    // A new connection starts at a frame boundary.
    m_stream.reset();
    m_hostClosed = false;
    // The errors of an attempt are told with its outcome (noteConnectFailed), not one by one.
    m_lastConnectError.store(-1);
    m_connecting.store(true);
    // Read at every attempt: a restored base configuration may have moved the master.
    m_socket->connectToHost(QHostAddress(masterAddressText()), m_masterPort.load(), QIODevice::ReadWrite);
    waitFor([this] { return m_socket->state() == QAbstractSocket::ConnectedState
                            || m_socket->state() == QAbstractSocket::UnconnectedState; },
            timeoutMs);
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        m_connecting.store(false);
        noteConnected();
        // Keepalive for an idle link, and a watch on data the master never acknowledges.
        m_goneWatch->watch(m_socket);
        return true;
    }
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        if (!isInterruptionRequested())
            OnSocketError(QAbstractSocket::SocketTimeoutError);
        abortDiscarding(m_socket);
    }
    m_connecting.store(false);
    if (!isInterruptionRequested())
        noteConnectFailed();
    return false;
}

bool Helper_Message_Push_Slave::writeFrame(const QByteArray& frame, int timeoutMs)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    if (m_socket->write(frame) != frame.size())
        return false;
    m_socket->flush();
    const bool written = waitFor(
        [this] { return m_socket->bytesToWrite() == 0 || m_socket->state() != QAbstractSocket::ConnectedState; },
        timeoutMs);
    if (written && m_socket->bytesToWrite() == 0 && m_socket->state() == QAbstractSocket::ConnectedState)
        return true;
    if (!written && !isInterruptionRequested())
        OnSocketError(QAbstractSocket::SocketTimeoutError);
    return false;
}

int Helper_Message_Push_Slave::readReply(BaseMessage2* request)
{
    const int skippedBefore = request->skippedFrames();
    const int outcome = readReplyFrames(request);
    // Frames of the request's own type that were passed over answered other requests of it.
    const int sameType = m_stream.skippedSameType();
    const int otherTypes = request->skippedFrames() - skippedBefore - sameType;
    if (otherTypes > 0) {
        QStringList types;
        for (quint32 type : request->skippedTypes()) {
            if (type != request->getType())
                types << QString::number(type, 16);
        }
        if (request->moreSkippedTypes())
            types << QStringLiteral("…");
        qDebug().noquote() << QStringLiteral("等待请求%1的回复时跳过了%2个其他类型的帧：%3")
                                  .arg(request->getType(), 0, 16)
                                  .arg(otherTypes)
                                  .arg(types.join(QLatin1Char(',')));
    }
    if (sameType > 0) {
        qDebug().noquote() << QStringLiteral("等待请求%1的回复时跳过了%2个同类型（应答其他请求）的帧")
                                  .arg(request->getType(), 0, 16)
                                  .arg(sameType);
    }
    return outcome;
}

// The wait for more data restarts only when more of the awaited reply is buffered than ever
// before in this exchange. Bytes of a frame whose head names another type never push it back,
// whether that frame comes whole (and is passed over) or in pieces, so the exchange ends at its
// deadline whatever else the master sends.
int Helper_Message_Push_Slave::readReplyFrames(BaseMessage2* request)
{
    m_stream.await(request, request->requestSeq());
    const quint64 takenBefore = m_bytesTaken;
    QDeadlineTimer deadline(kReplyDataMs);
    quint64 mostOfReply = 0;
    bool timedOut = false;
    for (;;) {
        const int parsed = takeAvailable();
        if (parsed != BaseMessage2::kNeedMore)
            return parsed;
        if (m_stream.awaitedBytes() > mostOfReply) {
            mostOfReply = m_stream.awaitedBytes();
            deadline.setRemainingTime(kReplyDataMs);
        }
        if (deadline.hasExpired()) {
            timedOut = true;
            break;
        }
        const bool more = waitFor(
            [this] { return m_socket->bytesAvailable() > 0 || m_socket->state() != QAbstractSocket::ConnectedState; },
            int(deadline.remainingTime()));
        if (m_socket->bytesAvailable() > 0)
            continue;
        if (isInterruptionRequested())
            return Stopped;
        timedOut = !more;
        break;
    }
    if (timedOut)
        OnSocketError(QAbstractSocket::SocketTimeoutError);
    else if (m_hostClosed && m_bytesTaken == takenBefore)
        return kClosedBeforeAnswer;
    qDebug().noquote() << QStringLiteral("没有收到中控主机的完整回复，放弃请求%1").arg(request->getType(), 0, 16);
    return NoReply;
}

bool Helper_Message_Push_Slave::waitFor(const std::function<bool()>& done, int timeoutMs)
{
    if (done())
        return true;
    if (isInterruptionRequested())
        return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QTimer stopPoll;
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&stopPoll, &QTimer::timeout, &loop, [this, &loop] {
        if (isInterruptionRequested())
            loop.quit();
    });
    const auto check = [&loop, &done] {
        if (done())
            loop.quit();
    };
    connect(m_socket, &QAbstractSocket::stateChanged, &loop, check);
    connect(m_socket, &QIODevice::readyRead, &loop, check);
    connect(m_socket, &QIODevice::bytesWritten, &loop, check);
    deadline.start(timeoutMs);
    stopPoll.start(kStopPollMs);
    while (!done() && deadline.isActive() && !isInterruptionRequested())
        loop.exec();
    return done();
}

QString Helper_Message_Push_Slave::masterAddressText() const
{
    return m_settings->getCenter_control_Ipv4();
}

// ---- errors, heartbeat ----

void Helper_Message_Push_Slave::OnSocketError(QAbstractSocket::SocketError error)
{
    const int count = ++m_errorCounter;
    if (count > kErrorsBeforeReconnect) {
        emit s_close_connection();
        m_connected.store(false);
        emit s_reconnectionHost();
    }
    if (m_connecting.load() || quietAboutReach()) {
        // A connection attempt is told of by its outcome (noteConnectFailed), not by each error.
        if (m_lastConnectError.load() < 0)
            m_lastConnectError.store(int(error));
        return;
    }
    qDebug().noquote() << "OnSocketError"
                       << "error:" << int(error) << QStringLiteral("总第") << count << QStringLiteral("次，超时");
    qDebug().noquote() << socketErrorText(int(error));
}

void Helper_Message_Push_Slave::server_connected()
{
    qDebug().noquote() << "=======================服务器连接成功============================= ";
}

void Helper_Message_Push_Slave::sendHeartbeat()
{
    qDebug().noquote() << "=======================心跳时间============================= ";
    if (!m_connected.load()) {
        emit s_reconnectionHost();
        return;
    }
    if (QDateTime::currentSecsSinceEpoch() - m_startTime <= kHeartbeatAfterSecs)
        return;
    if (!isWritable()) {
        qDebug().noquote() << QStringLiteral("发送心跳包到中控主机失败！");
        return;
    }
    ++m_messageCounter;
    Append(SlaveRequests::create(FrameCodec::kHeartbeatType, this));
    qDebug().noquote() << QStringLiteral("发送心跳包到中控主机成功！");
}
