#include "tcp_server.h"

#include "command_hub.h"
#include "ipv4text.h"
#include "mainthread.h"
#include "tcp_client.h"
#include "tcpliveness.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

Tcp_Server* Tcp_Server::instance()
{
    static Tcp_Server* self = [] {
        auto* server = new Tcp_Server();
        moveToMainThread(server);
        return server;
    }();
    return self;
}

Tcp_Server::Tcp_Server() : m_listener(new QTcpServer(this)), m_retryTimer(new QTimer(this))
{
    // clientAccepted may be connected across threads.
    qRegisterMetaType<Tcp_Client*>();
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(kListenRetryMs);
    connect(m_retryTimer, &QTimer::timeout, this, &Tcp_Server::tryListen);
    connect(m_listener, &QTcpServer::newConnection, this, &Tcp_Server::NewConnectionSlot);
}

Tcp_Server::~Tcp_Server() = default;

quint64 Tcp_Server::clientKey(quint32 ipv4, quint16 port)
{
    return quint64(ipv4) << 16 | port;
}

quint64 Tcp_Server::clientKey(const QString& ipv4Text, int port)
{
    return clientKey(Ipv4Text::number(ipv4Text), static_cast<quint16>(port));
}

void Tcp_Server::startListening()
{
    if (!m_listenWanted.testAndSetOrdered(0, 1))
        return;
    // Direct in the main thread (start-up listens before it goes on), queued from others.
    QMetaObject::invokeMethod(this, "tryListen", Qt::AutoConnection);
}

bool Tcp_Server::isListening() const
{
    return m_listening.loadAcquire() != 0;
}

int Tcp_Server::listenAttempts() const
{
    return m_attempts.loadAcquire();
}

void Tcp_Server::tryListen()
{
    if (m_listener->isListening())
        return;
    const int attempt = m_attempts.fetchAndAddOrdered(1) + 1;
    if (m_listener->listen(QHostAddress::Any, kPort)) {
        m_listening.storeRelease(1);
        qDebug().noquote() << QStringLiteral(" TCP Server port 5000 Started!");
        return;
    }
    // Another program may hold the port for a while; try again from the event loop, so neither
    // start-up nor the thread that asked waits for it.
    if (attempt == 1)
        qWarning().noquote() << QStringLiteral("TCP端口5000监听失败，每秒重试：") << m_listener->errorString();
    m_retryTimer->start();
}

void Tcp_Server::NewConnectionSlot()
{
    // Made here, in the main thread: the server may have been made on another thread and moved,
    // and the watch's timer would not move with it.
    if (!m_goneWatch) {
        m_goneWatch = new GonePeerWatch(this);
        connect(m_goneWatch, &GonePeerWatch::peerGone, this, &Tcp_Server::onPeerGone);
    }
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        auto* client = new Tcp_Client(socket);
        const quint64 key = client->key();
        Tcp_Client* replaced;
        {
            QMutexLocker lock(&m_clientsLock);
            replaced = m_clients.value(key, nullptr);
            m_clients.insert(key, client);
        }
        connect(socket, &QTcpSocket::readyRead, client, &Tcp_Client::ReadData);
        connect(socket, &QTcpSocket::disconnected, client, &Tcp_Client::disconnectedSlot);
        connect(client, &Tcp_Client::closed, this, &Tcp_Server::onClientClosed);
        connect(client, &Tcp_Client::Exec_Command, Command_Hub::instance(), &Command_Hub::Exec_Command);
        m_goneWatch->watch(socket);
        qDebug().noquote() << QStringLiteral("tcp端口5000接收到一个新的连接!");
        // The same address and port cannot hold two live connections: the older one's module
        // restarted and the reset that would have ended it never arrived.
        if (replaced)
            replaced->endAsGone(QStringLiteral("模块已重新连接"));
        replaceStaleConnections(client);
        emit clientAccepted(client);
    }
}

void Tcp_Server::onClientClosed(Tcp_Client* client)
{
    {
        QMutexLocker lock(&m_clientsLock);
        // A newer connection from the same address and port may hold the key by now.
        const auto it = m_clients.find(client->key());
        if (it != m_clients.end() && it.value() == client)
            m_clients.erase(it);
    }
    client->deleteLater();
}

// A module that comes back from a new port leaves its old connection behind; the other
// connections of its address are asked for a sign of life, and the stale ones end.
void Tcp_Server::replaceStaleConnections(Tcp_Client* newcomer)
{
    QList<Tcp_Client*> sameAddress;
    {
        QMutexLocker lock(&m_clientsLock);
        for (Tcp_Client* other : qAsConst(m_clients)) {
            if (other != newcomer && other->peerIpv4() == newcomer->peerIpv4())
                sameAddress.append(other);
        }
    }
    for (Tcp_Client* other : qAsConst(sameAddress))
        other->challenge();
}

void Tcp_Server::onPeerGone(QAbstractSocket* socket)
{
    if (auto* client = qobject_cast<Tcp_Client*>(socket->parent()))
        client->endAsGone(QStringLiteral("%1秒无应答").arg(TcpLiveness::boundSeconds()));
}

bool Tcp_Server::hasClient(quint64 key)
{
    startListening();
    QMutexLocker lock(&m_clientsLock);
    Tcp_Client* client = m_clients.value(key, nullptr);
    if (!client)
        return false;
    if (!client->silentFor(qint64(TcpLiveness::boundSeconds()) * 1000))
        return true;
    // Ended later from the event loop (its end takes this lock); it counts as offline already.
    QMetaObject::invokeMethod(
        client, [client] { client->endAsGone(QStringLiteral("%1秒无应答").arg(TcpLiveness::boundSeconds())); },
        Qt::QueuedConnection);
    return false;
}

QList<quint64> Tcp_Server::clientKeys()
{
    startListening();
    QMutexLocker lock(&m_clientsLock);
    return m_clients.keys();
}

int Tcp_Server::clientCount()
{
    startListening();
    QMutexLocker lock(&m_clientsLock);
    return m_clients.size();
}

bool Tcp_Server::writeToClient(quint64 key, const QList<QByteArray>& payloads,
                               const std::function<void(bool)>& written)
{
    startListening();
    Tcp_Client* client;
    {
        QMutexLocker lock(&m_clientsLock);
        client = m_clients.value(key, nullptr);
    }
    if (!client)
        return false;
    // A connection that ends during the writes is only freed from the event loop, so the pointer
    // stays good; its later writes do nothing, and its wait hears of the end.
    // A peer found gone at the first write takes none: the caller goes the offline way.
    bool first = true;
    for (const QByteArray& payload : payloads) {
        if (!client->send_tcp_command(payload) && first)
            return false;
        first = false;
    }
    if (written)
        client->whenWritten(written);
    return true;
}

bool Tcp_Server::sendToClient(quint64 key, const QList<QByteArray>& payloads)
{
    startListening();
    if (QThread::currentThread() == thread())
        return writeToClient(key, payloads);
    // The main thread never waits on a device, so this hop is short.
    bool found = false;
    QMetaObject::invokeMethod(
        this, [&] { found = writeToClient(key, payloads); }, Qt::BlockingQueuedConnection);
    return found;
}

void Tcp_Server::sendToAll(const QByteArray& data)
{
    startListening();
    QMetaObject::invokeMethod(this, [this, data] {
        QList<Tcp_Client*> clients;
        {
            QMutexLocker lock(&m_clientsLock);
            clients = m_clients.values();
        }
        for (Tcp_Client* client : qAsConst(clients))
            client->send_tcp_command(data);
    });
}
