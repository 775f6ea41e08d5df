#include "tcp_client.h"

#include "device_commands.h"
#include "tcp_server.h"
#include "tcpliveness.h"

#include <QAtomicInt>
#include <QDebug>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {

QAtomicInt g_liveClients;

qint64 monotonicMs()
{
    return QDeadlineTimer::current().deadline();
}

}  // namespace

Tcp_Client::Tcp_Client(QTcpSocket* socket) : m_socket(socket), m_descriptor(socket->socketDescriptor())
{
    g_liveClients.ref();
    m_socket->setParent(this);
    bool ipv4 = false;
    m_peerIpv4 = m_socket->peerAddress().toIPv4Address(&ipv4);
    if (!ipv4)
        m_peerIpv4 = 0;
    m_peerPort = m_socket->peerPort();
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Tcp_Client::onBytesWritten);
}

Tcp_Client::~Tcp_Client()
{
    endWriteWaits(false);
    // Before the socket, whose end would otherwise answer a question into this half-gone object.
    delete m_challenge;
    g_liveClients.deref();
}

quint64 Tcp_Client::key() const
{
    return Tcp_Server::clientKey(m_peerIpv4, m_peerPort);
}

QString Tcp_Client::peerText() const
{
    return QStringLiteral("%1:%2").arg(QHostAddress(m_peerIpv4).toString()).arg(m_peerPort);
}

int Tcp_Client::liveCount()
{
    return g_liveClients.loadAcquire();
}

bool Tcp_Client::silentFor(qint64 boundMs)
{
    qint64 sinceLastAck = 0;
    if (m_descriptor < 0 || !TcpLiveness::waitingForPeer(m_descriptor, &sinceLastAck)) {
        m_waitingSinceMs.store(-1);
        return false;
    }
    const qint64 now = monotonicMs();
    qint64 since = -1;
    // The first to see the wait starts its count; a racing caller keeps the earlier start.
    if (m_waitingSinceMs.compare_exchange_strong(since, now))
        since = now;
    return sinceLastAck >= boundMs && now - since >= boundMs;
}

void Tcp_Client::endAsGone(const QString& why)
{
    if (m_gone || m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    m_gone = true;
    qDebug().noquote() << QStringLiteral("网络模块") << peerText() << QStringLiteral("掉线了（%1），连接已关闭").arg(why);
    // A gone peer would never acknowledge a polite close, and one alive after all learns of the
    // end at its next packet: the kernel keeps nothing of it to retransmit.
    TcpLiveness::abortWithReset(m_socket);
}

void Tcp_Client::challenge()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (!m_challenge) {
        m_challenge = new PeerChallenge(this);
        connect(m_challenge, &PeerChallenge::answered, this,
                [this](QAbstractSocket*, PeerChallenge::Answer answer) { challengeAnswered(answer); });
    }
    // A question already open keeps its own start.
    m_challenge->ask(m_socket);
}

void Tcp_Client::challengeAnswered(PeerChallenge::Answer answer)
{
    // A reset ends the connection through the socket's own error, logged there.
    if (answer == PeerChallenge::Answer::Silent)
        endAsGone(QStringLiteral("模块已从新端口重新连接，此连接%1毫秒无应答").arg(kChallengeMs));
}

void Tcp_Client::ReadData()
{
    m_buffer.append(m_socket->readAll());
    if (m_buffer.size() <= kUnframedCommandThreshold)
        return;
    const QString text = hexText(m_buffer);
    m_buffer.clear();
    qDebug().noquote() << QStringLiteral("TCP port 5000 Recieved Messessage Form=====")
                       << QHostAddress(m_peerIpv4).toString() << m_peerPort << QStringLiteral("=========")
                       << text;
    emit Exec_Command(text);
}

bool Tcp_Client::send_tcp_command(const QByteArray& data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const qint64 boundMs = qint64(TcpLiveness::boundSeconds()) * 1000;
    if (silentFor(boundMs)) {
        endAsGone(QStringLiteral("%1秒无应答").arg(TcpLiveness::boundSeconds()));
        return false;
    }
    // This write starts the wait when nothing waited before it.
    qint64 idle = -1;
    m_waitingSinceMs.compare_exchange_strong(idle, monotonicMs());
    const qint64 taken = m_socket->write(data);
    if (taken > 0)
        m_queuedBytes += taken;
    return true;
}

void Tcp_Client::whenWritten(const std::function<void(bool)>& done)
{
    if (m_writtenBytes >= m_queuedBytes) {
        done(true);
        return;
    }
    const quint64 id = ++m_nextWaitId;
    m_writeWaits.append({m_queuedBytes, id, done});
    QTimer::singleShot(kModuleWriteTimeoutMs, this, [this, id] {
        for (int i = 0; i < m_writeWaits.size(); ++i) {
            if (m_writeWaits.at(i).id == id) {
                const std::function<void(bool)> timedOut = m_writeWaits.takeAt(i).done;
                timedOut(false);
                return;
            }
        }
    });
}

void Tcp_Client::onBytesWritten(qint64 bytes)
{
    m_writtenBytes += bytes;
    while (!m_writeWaits.isEmpty() && m_writeWaits.first().until <= m_writtenBytes) {
        const std::function<void(bool)> written = m_writeWaits.takeFirst().done;
        written(true);
    }
}

void Tcp_Client::endWriteWaits(bool written)
{
    while (!m_writeWaits.isEmpty()) {
        const std::function<void(bool)> done = m_writeWaits.takeFirst().done;
        done(written);
    }
}

void Tcp_Client::disconnectedSlot()
{
    const QAbstractSocket::SocketError error = m_socket->error();
    const QString errorText = m_socket->errorString();
    m_socket->close();
    if (!m_gone) {
        // The kernel gave up on the peer (keepalive or retransmissions unanswered, no route):
        // it is gone, not closed.
        if (error != QAbstractSocket::RemoteHostClosedError && error != QAbstractSocket::UnknownSocketError) {
            m_gone = true;
            qDebug().noquote() << QStringLiteral("网络模块") << peerText()
                               << QStringLiteral("掉线了（%1），连接已关闭").arg(errorText);
        } else {
            qDebug().noquote() << QStringLiteral("连接中断") << key();
        }
    }
    endWriteWaits(false);
    emit closed(this);
}
