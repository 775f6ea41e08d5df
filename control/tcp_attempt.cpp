#include "tcp_attempt.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

TcpAttempt::TcpAttempt(const QString& connectTo, quint16 port, const QList<QByteArray>& payloads, const Limits& limits,
                       Hooks hooks, QObject* parent)
    : QObject(parent),
      m_limit(new QTimer(this)),
      m_again(new QTimer(this)),
      m_connectTo(connectTo),
      m_port(port),
      m_payloads(payloads),
      m_limits(limits),
      m_hooks(std::move(hooks))
{
    m_limit->setSingleShot(true);
    // A device is given its whole time: a coarse timer may end it up to 5% early.
    m_limit->setTimerType(Qt::PreciseTimer);
    connect(m_limit, &QTimer::timeout, this, [this] { end(m_connected ? Outcome::WriteFailed : Outcome::LimitSpent); });
    m_again->setSingleShot(true);
    connect(m_again, &QTimer::timeout, this, [this] {
        if (!std::exchange(m_retryAfterRefusal, false) && m_hooks.silentRound) {
            m_hooks.silentRound();
            if (m_over)
                return;
        }
        if (m_hooks.retrying) {
            m_hooks.retrying();
            if (m_over)
                return;
        }
        connectOnce();
    });
    if (m_hooks.routeCheck) {
        m_routeCheck = new QTimer(this);
        m_routeCheck->setInterval(kRouteCheckMs);
        connect(m_routeCheck, &QTimer::timeout, this, [this] {
            if (m_connected)
                return;
            switch (m_hooks.routeCheck()) {
            case RouteCheck::Stay:
                break;
            case RouteCheck::Afresh:
                m_limit->start(m_limits.connectMs);
                m_retryAfterRefusal = false;
                connectOnce();
                break;
            case RouteCheck::GiveWay:
                end(Outcome::GaveWay);
                break;
            }
        });
    }
}

void TcpAttempt::start()
{
    m_limit->start(m_limits.connectMs);
    if (m_routeCheck)
        m_routeCheck->start();
    connectOnce();
}

void TcpAttempt::cancel()
{
    // May be called from inside a hook: the hooks stay until the attempt is deleted, and none is
    // called again.
    if (stop())
        dropSocket();
}

bool TcpAttempt::stop()
{
    if (m_over)
        return false;
    m_over = true;
    m_limit->stop();
    m_again->stop();
    if (m_routeCheck)
        m_routeCheck->stop();
    return true;
}

// One connect; a refusal or an unreachable answer is tried again a little later, and a connect
// that hears nothing for a round starts afresh, both within the limit.
void TcpAttempt::connectOnce()
{
    dropSocket();
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_connected) {
            end(Outcome::WriteFailed);
            return;
        }
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            m_lastError = QStringLiteral("连接被拒绝");
            break;
        case QAbstractSocket::HostNotFoundError:
            m_lastError = QStringLiteral("主机名无法解析");
            break;
        case QAbstractSocket::NetworkError:
            m_lastError = QStringLiteral("目标不可达");
            break;
        default:
            m_lastError = m_socket->errorString();
            break;
        }
        dropSocket();
        m_retryAfterRefusal = true;
        m_again->start(m_limits.retryMs);
        if (m_hooks.refused)
            m_hooks.refused(m_lastError);
    });
    connect(m_socket, &QAbstractSocket::connected, this, [this] {
        m_connected = true;
        m_again->stop();
        if (m_routeCheck)
            m_routeCheck->stop();
        m_limit->start(m_limits.writeMs);
        if (m_hooks.answered) {
            m_hooks.answered();
            if (m_over)
                return;
        }
        for (const QByteArray& payload : qAsConst(m_payloads))
            m_socket->write(payload);
        if (m_socket->bytesToWrite() == 0)
            end(Outcome::Delivered);
    });
    connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] {
        if (m_socket->bytesToWrite() == 0)
            end(Outcome::Delivered);
    });
    m_again->start(m_limits.roundMs);
    m_socket->connectToHost(m_connectTo, m_port, QIODevice::ReadWrite);
}

void TcpAttempt::dropSocket()
{
    if (!m_socket)
        return;
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void TcpAttempt::end(Outcome outcome)
{
    if (!stop())
        return;
    // Everything was handed over when it went; else nothing more is to go.
    if (outcome == Outcome::Delivered && m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->close();
    } else {
        dropSocket();
    }
    // Both texts are the ones the hall's operators know, whatever the command does; the one who
    // made it give way says why.
    if (outcome != Outcome::GaveWay)
        qDebug().noquote() << (outcome == Outcome::Delivered ? QStringLiteral("发送指令关所有电源成功！")
                                                             : QStringLiteral("发送指令关所有电源失败！"));
    if (m_hooks.ended)
        m_hooks.ended(outcome);
}
