#include "helper_message_push.h"

#include "function_message.h"
#include "helper_sql.h"
#include "ipv4text.h"
#include "message_io.h"
#include "socketerrortext.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDateTime>
#include <QDebug>
#include <QSettings>
#include <QTimer>
#include <QtEndian>

#include <sys/ioctl.h>

namespace {

constexpr quint32 kLoginType = 0x50010001;
// How soon an answer check comes again when bytes were still waiting to be read at its time.
constexpr int kRecheckAfterReadMs = 1000;

} // namespace

QHostAddress Helper_Message_Push::configuredServerAddress()
{
    QSettings settings(SysEnvironment::instance()->settingsFilePath(), QSettings::IniFormat);
    const QString text = settings.value(QLatin1String(kServerAddressKey), QLatin1String(kDefaultServerAddress)).toString();
    QHostAddress address = Ipv4Text::parse(text);
    if (address.isNull()) {
        qDebug().noquote() << "互联网服务器地址无效，使用默认地址：" << text;
        address = QHostAddress(QLatin1String(kDefaultServerAddress));
    }
    return address;
}

Helper_Message_Push* Helper_Message_Push::instance()
{
    static Helper_Message_Push* link = new Helper_Message_Push();
    return link;
}

Helper_Message_Push::Helper_Message_Push(QObject* parent)
    : QTcpSocket(parent),
      m_sessionId(FrameCodec::kNoSession),
      m_env(SysEnvironment::instance()),
      m_sql(Helper_Sql::instance()),
      m_functions(new Function_Message(this)),
      m_serverAddress(configuredServerAddress())
{
    for (const Function_Message::Entry& entry : Function_Message::handlerTable()) {
        Function_Message* functions = m_functions.get();
        const Function_Message::Handler handler = entry.handler;
        m_handlers.insert(entry.type, [functions, handler](const QByteArray& payload) {
            (functions->*handler)(payload);
        });
    }

    m_sinceReceive.start();
    m_heartbeatTimer = new QTimer(this);
    m_heartbeatTimer->setInterval(m_timings.heartbeatInterval);

    m_answerTimer = new QTimer(this);
    m_answerTimer->setSingleShot(true);
    // A coarse timer may fire a little early; the check measures the wait itself anyway.
    m_answerTimer->setTimerType(Qt::PreciseTimer);
    connect(m_answerTimer, &QTimer::timeout, this, &Helper_Message_Push::checkAnswer);

    m_attemptTimer = new QTimer(this);
    m_attemptTimer->setSingleShot(true);
    connect(m_attemptTimer, &QTimer::timeout, this, &Helper_Message_Push::onAttemptTimeout);
    connect(this, &QAbstractSocket::stateChanged, this, &Helper_Message_Push::onSocketStateChanged);
}

Helper_Message_Push::~Helper_Message_Push()
{
    // The socket base still signals while it closes; this object's slots are gone by then.
    disconnect(this, nullptr, nullptr, nullptr);
    abort();
}

void Helper_Message_Push::setServer(const QHostAddress& address, quint16 port)
{
    m_serverAddress = address;
    m_serverPort = port;
}

void Helper_Message_Push::setTimings(const Timings& timings)
{
    m_timings = timings;
    m_heartbeatTimer->setInterval(m_timings.heartbeatInterval);
    if (m_unansweredSince.isValid())
        m_answerTimer->start(int(qMax<qint64>(0, m_timings.heartbeatAnswer - m_unansweredSince.elapsed())));
}

bool Helper_Message_Push::isHeartbeatRunning() const
{
    return m_heartbeatTimer->isActive();
}

void Helper_Message_Push::startLink()
{
    if (m_started)
        return;
    m_started = true;
    qDebug().noquote() << "=======================互联网线程启动============================= ";
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");

    connect(this, &QIODevice::readyRead, this, &Helper_Message_Push::read_respons_Data);
    connect(this, &QAbstractSocket::connected, this, &Helper_Message_Push::server_connected);
    connect(this, &QAbstractSocket::disconnected, this, &Helper_Message_Push::server_disconnected);
    connect(this, &QAbstractSocket::errorOccurred, this, &Helper_Message_Push::OnSocketError,
            Qt::QueuedConnection);
    connect(this, &Helper_Message_Push::s_reconnectionHost, this, &Helper_Message_Push::reconnectionHost,
            Qt::QueuedConnection);
    connect(this, &Helper_Message_Push::s_close_connection, this, &Helper_Message_Push::close_connection,
            Qt::QueuedConnection);
    connect(m_heartbeatTimer, &QTimer::timeout, this, &Helper_Message_Push::sendHeartbeat);

    // The log-in and the heartbeat follow once the attempt has ended (completeAttempt).
    beginConnectAttempt(m_timings.firstConnectTimeout, StartPurpose);
}

void Helper_Message_Push::ensureConnected()
{
    if (m_connected) {
        qDebug().noquote() << "连接服务器成功!";
        return;
    }
    beginConnectAttempt(m_timings.firstConnectTimeout, 0);
}

// ---- connection attempts ----

void Helper_Message_Push::beginConnectAttempt(int timeoutMs, unsigned purpose)
{
    if (m_attemptPending) {
        m_attemptPurposes |= purpose;
        return;
    }
    if (state() == QAbstractSocket::ConnectedState) {
        completeAttempt(true, purpose);
        return;
    }
    if (state() != QAbstractSocket::UnconnectedState)
        abort();
    m_attemptPending = true;
    m_attemptPurposes = purpose;
    m_attemptTimer->start(timeoutMs);
    connectToHost(m_serverAddress, m_serverPort, QIODevice::ReadWrite);
}

void Helper_Message_Push::onAttemptTimeout()
{
    if (!m_attemptPending)
        return;
    const unsigned purposes = m_attemptPurposes;
    m_attemptPending = false;
    m_attemptPurposes = 0;
    abort();
    completeAttempt(false, purposes);
}

void Helper_Message_Push::onSocketStateChanged(QAbstractSocket::SocketState socketState)
{
    if (!m_attemptPending)
        return;
    const bool up = socketState == QAbstractSocket::ConnectedState;
    if (!up && socketState != QAbstractSocket::UnconnectedState)
        return;
    const unsigned purposes = m_attemptPurposes;
    m_attemptPending = false;
    m_attemptPurposes = 0;
    m_attemptTimer->stop();
    // The socket is still inside its own notification; act once it has returned.
    QMetaObject::invokeMethod(
        this, [this, up, purposes] { completeAttempt(up, purposes); }, Qt::QueuedConnection);
}

void Helper_Message_Push::completeAttempt(bool up, unsigned purposes)
{
    emit connectAttemptFinished(up);
    if (purposes & StartPurpose) {
        if (!up) {
            qDebug().noquote()
                << "================================连接互联网服务器失败，准备重连===========================";
            emit s_reconnectionHost();
        }
        if (!(purposes & ReconnectPurpose) || !up)
            Login();
        m_heartbeatTimer->start(m_timings.heartbeatInterval);
    }
    if (up && (purposes & WriteFailurePurpose))
        m_heartbeatTimer->start(m_timings.heartbeatInterval);
    if (up && (purposes & ReconnectPurpose)) {
        qDebug().noquote() << "连接成功！";
        resetSession();
        Login();
    }
}

void Helper_Message_Push::resetSession()
{
    m_sessionId.store(FrameCodec::kNoSession);
}

// ---- session state ----

void Helper_Message_Push::setSessionId(quint32 low, quint32 high)
{
    m_sessionId.store((quint64(high) << 32) | low);
}

bool Helper_Message_Push::hasSession()
{
    const bool has = m_sessionId.load() != FrameCodec::kNoSession;
    m_loggedIn.store(has);
    return has;
}

void Helper_Message_Push::setFromSessionId(quint32 low, quint32 high)
{
    m_fromSessionId = (quint64(high) << 32) | low;
}

// ---- writing ----

void Helper_Message_Push::Login()
{
    qDebug().noquote() << "=========向服务器发送消息：登录服务器（0x50010001）================";
    m_type = kLoginType;
    protobuf_Data::LoginSystem login;
    login.set_bind_mobile(m_env->getUser_Mobile().toUtf8().toStdString());
    // The server compares the ciphertext up to its first zero byte.
    const QByteArray password = m_env->getPassword_DES();
    const int zero = password.indexOf('\0');
    const QByteArray sent = zero < 0 ? password : password.left(zero);
    login.set_password_des(sent.constData(), size_t(sent.size()));
    login.set_status(1);
    login.set_software_id(m_env->getSoftware_ID().toUtf8().toStdString());
    const QByteArray payload = MessageIo::toBytes(login);
    sendFrame(payload, payload.size());
}

bool Helper_Message_Push::sendFrame(const QByteArray& payload, int length)
{
    const int count = qBound(0, length, payload.size());
    QByteArray frame;
    FrameCodec::appendRequestFrame(frame, m_sessionId.load(), m_type, m_seq, payload.constData(), count);
    const QByteArray checksum = frame.mid(20 + count, 8);
    qDebug().noquote() << QString(" ===============发送的消息序号是========================%1 ").arg(m_seq, 0, 16);
    qDebug().noquote() << "校验码是：" << checksum.toHex(' ');

    // A server that left a heartbeat unanswered this long is gone, whatever the kernel still takes
    // for it.
    if (serverGone())
        endSilentLink();
    // A frame can only go out on an established connection; anything else counts as a failed
    // write, as it would have after a blocking connect that gave up.
    const qint64 written = state() == QAbstractSocket::ConnectedState ? write(frame) : -1;
    if (written != frame.size()) {
        qDebug().noquote() << "消息发送失败" << frame.size();
        m_connected = false;
        beginConnectAttempt(m_timings.firstConnectTimeout, WriteFailurePurpose);
        return false;
    }
    qDebug().noquote() << "消息发送成功，长度是：" << written;
    ++m_seq;
    if (m_type == FrameCodec::kHeartbeatType || m_type == kLoginType)
        awaitAnswer();
    return true;
}

void Helper_Message_Push::sendMessage(quint32 type, const QByteArray& payload)
{
    m_type = type;
    sendFrame(payload, payload.size());
}

// ---- reading ----

void Helper_Message_Push::read_respons_Data()
{
    qDebug().noquote() << " ===============接收到服务器发过来的数据======================== ";
    // A server still sending a long frame is there: its answer may come behind that frame.
    if (m_receiveBuffer.appendFrom(this) > 0 && m_unansweredSince.isValid())
        m_unansweredSince.start();
    FrameCodec::Frame frame;
    for (;;) {
        const FrameCodec::Reader::Result result = m_receiveBuffer.next(frame);
        if (result == FrameCodec::Reader::Result::NeedMore)
            return;
        if (result == FrameCodec::Reader::Result::TooLong) {
            // Nothing after such a header can be trusted to line up with a frame again.
            qDebug().noquote() << " ===============消息长度超出范围======================== " << frame.length;
            abort();
            return;
        }
        m_type = frame.type;
        m_seq = frame.seq;
        m_updateFlags = frame.updateFlags;
        m_resultCode = frame.status;
        m_length = frame.length;
        qDebug().noquote() << QString(" ===============当前消息序号是========================%1 ").arg(m_seq, 0, 16);
        if (result == FrameCodec::Reader::Result::TailMismatch) {
            qDebug().noquote() << " ===============消息尾部不正确======================== ";
            return;
        }
        qDebug().noquote() << "计算校验码是:" << frame.computedChecksum;
        if (result == FrameCodec::Reader::Result::ChecksumMismatch) {
            qDebug().noquote() << " ===============校验不正确======================== ";
            continue;
        }
        m_sinceReceive.start();
        answered();
        qDebug().noquote() << "=================开始处理数据=============================";
        // The handlers get their own copy: the reader's buffer is reused by the next frame.
        const QByteArray payload(frame.payload, int(frame.length));
        if (frame.type == FrameCodec::kHeartbeatType) {
            qDebug().noquote() << " ===============收到心跳包======================== ";
        } else {
            const auto handler = m_handlers.constFind(frame.type);
            if (handler != m_handlers.constEnd())
                (*handler)(payload);
        }
        emit frameDispatched(frame.type);
    }
}

// ---- heartbeat, reconnection, errors ----

void Helper_Message_Push::sendHeartbeat()
{
    if (serverGone())
        endSilentLink();
    if (!m_connected)
        emit s_reconnectionHost();
    if (m_loggedIn.load()) {
        m_type = FrameCodec::kHeartbeatType;
        if (m_sinceReceive.elapsed() > m_timings.heartbeatIdle && isOpen()) {
            // The payload carries the time of day; only the gate above counts on the monotonic clock.
            QByteArray payload(8, '\0');
            qToLittleEndian(quint32(QDateTime::currentSecsSinceEpoch()), payload.data());
            sendFrame(payload, payload.size());
        }
    } else {
        resetSession();
        Login();
    }
    m_heartbeatTimer->start(m_timings.heartbeatInterval);
}

// The clock runs from the oldest request still unanswered: a later heartbeat does not restart it.
void Helper_Message_Push::awaitAnswer()
{
    if (m_unansweredSince.isValid())
        return;
    m_unansweredSince.start();
    m_answerTimer->start(m_timings.heartbeatAnswer);
}

// Any valid frame answers every request waiting: the server is there.
void Helper_Message_Push::answered()
{
    m_unansweredSince.invalidate();
    m_answerTimer->stop();
}

void Helper_Message_Push::checkAnswer()
{
    if (state() != QAbstractSocket::ConnectedState || !m_unansweredSince.isValid())
        return;
    const qint64 left = m_timings.heartbeatAnswer - m_unansweredSince.elapsed();
    if (left > 0) {
        m_answerTimer->start(int(left));
        return;
    }
    // After a stall of this thread the answer may be waiting unread: read it first.
    if (hasUnreadBytes()) {
        m_answerTimer->start(kRecheckAfterReadMs);
        return;
    }
    endSilentLink();
}

bool Helper_Message_Push::serverGone() const
{
    return state() == QAbstractSocket::ConnectedState && m_unansweredSince.isValid()
           && m_unansweredSince.elapsed() >= m_timings.heartbeatAnswer && !hasUnreadBytes();
}

bool Helper_Message_Push::hasUnreadBytes() const
{
    if (bytesAvailable() > 0)
        return true;
    int pending = 0;
    const qintptr descriptor = socketDescriptor();
    return descriptor >= 0 && ::ioctl(int(descriptor), FIONREAD, &pending) == 0 && pending > 0;
}

// The server's link may be down without a reset ever arriving: the kernel would keep the
// connection for many minutes. Ending it here makes the next tick reconnect.
void Helper_Message_Push::endSilentLink()
{
    if (state() != QAbstractSocket::ConnectedState)
        return;
    qDebug().noquote() << QStringLiteral("互联网服务器%1秒没有应答，断开连接").arg(m_unansweredSince.elapsed() / 1000);
    abort();
}

void Helper_Message_Push::reconnectionHost()
{
    m_errorCount = 0;
    beginConnectAttempt(m_timings.reconnectTimeout, ReconnectPurpose);
}

bool Helper_Message_Push::close_connection()
{
    if (m_attemptPending) {
        onAttemptTimeout();
        return false;
    }
    disconnectFromHost();
    return false;
}

void Helper_Message_Push::OnSocketError(QAbstractSocket::SocketError socketError)
{
    ++m_errorCount;
    if (m_errorCount > 17) {
        emit s_close_connection();
        emit s_reconnectionHost();
    }
    qDebug().noquote() << 608 << "OnSocketError" << "error:" << int(socketError) << "第" << m_errorCount
                       << "次连接超时！";
    qDebug().noquote() << socketErrorText(int(socketError));
}

void Helper_Message_Push::server_connected()
{
    m_connected = true;
    m_loggedIn.store(false);
    answered();
    // A frame cut off by the last connection's end would misalign every reply of this one.
    m_receiveBuffer.clear();
    qDebug().noquote() << "=======================互联网服务器连接成功============================= ";
}

void Helper_Message_Push::server_disconnected()
{
    m_connected = false;
    m_loggedIn.store(false);
    answered();
    qDebug().noquote() << " ======================互联网服务器中断================================ ";
}

// ---- operation log ----

int Helper_Message_Push::writeLog(const QString& operatorName, int code, const QString& tip)
{
    m_sql->insertLogFields(operatorName, m_env->getUser_Name(), tip, code,
                           quint64(QDateTime::currentSecsSinceEpoch()));
    return 1;
}
