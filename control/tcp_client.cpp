#include "tcp_client.h"

#include "device_commands.h"
#include "tcp_server.h"

#include <QAtomicInt>
#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

namespace {

QAtomicInt g_liveClients;

}  // namespace

Tcp_Client::Tcp_Client(QTcpSocket* socket) : m_socket(socket)
{
    g_liveClients.ref();
    m_socket->setParent(this);
    bool ipv4 = false;
    m_peerIpv4 = m_socket->peerAddress().toIPv4Address(&ipv4);
    if (!ipv4)
        m_peerIpv4 = 0;
    m_peerPort = m_socket->peerPort();
}

Tcp_Client::~Tcp_Client()
{
    g_liveClients.deref();
}

quint64 Tcp_Client::key() const
{
    return Tcp_Server::clientKey(m_peerIpv4, m_peerPort);
}

int Tcp_Client::liveCount()
{
    return g_liveClients.loadAcquire();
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

void Tcp_Client::send_tcp_command(const QByteArray& data)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(data);
    m_socket->waitForBytesWritten(kWriteTimeoutMs);
}

void Tcp_Client::disconnectedSlot()
{
    m_socket->close();
    qDebug().noquote() << QStringLiteral("连接中断") << key();
    emit closed(this);
}
