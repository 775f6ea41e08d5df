#pragma once

#include <QAtomicInt>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>

#include <functional>

class GonePeerWatch;
class QAbstractSocket;
class QTcpServer;
class QTimer;
class Tcp_Client;

// Plain TCP command server on port 5000: relay and switch modules connect to it, send unframed
// commands, and are written to through the same connections. Connections are filed under
// (peer IPv4 << 16 | peer port), so a module is found by its configured address and port.
//
// Every connection has keepalive and is watched for a peer gone without closing (power cut,
// cable pulled): such a connection ends within about two minutes, logged as the module being
// offline, and commands for it go the way they go for a module that is not connected. A module
// that connects again replaces its stale connection.
//
// The server and its connections live in the main thread, whichever thread asks first. Other
// threads use the methods below, which lock the map or hop to the main thread.
class Tcp_Server : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 5000;
    static constexpr int kListenRetryMs = 1000;

    // Created on the first call, in the application's thread; it does not listen yet.
    static Tcp_Server* instance();
    ~Tcp_Server() override;

    static quint64 clientKey(quint32 ipv4, quint16 port);
    // Key of a configured address text and port; the address part is 0 for a text that is no
    // IPv4 address, so nothing is found under it.
    static quint64 clientKey(const QString& ipv4Text, int port);

    // Listens on port 5000 from now on: at once when the port is free, else from a retry about
    // once a second until it is. Any thread; returns at once; calling it again changes nothing.
    void startListening();
    bool isListening() const;
    // Listen attempts made so far (a port held elsewhere costs one a second, not a busy loop).
    int listenAttempts() const;

    // Users of the connections: each starts listening first, as the first use of the server.
    // False as well for a connection whose peer has been silent past the gone-peer bound (it is
    // ended as gone).
    bool hasClient(quint64 key);
    QList<quint64> clientKeys();
    int clientCount();
    // Writes each payload, in order, through the connection filed under key, without waiting for
    // them to go out. From another thread the call hops to the main thread. False, with nothing
    // written, when no connection has that key or its peer has been silent past the gone-peer
    // bound.
    bool sendToClient(quint64 key, const QList<QByteArray>& payloads);
    // The same in the main thread; `written` then hears once the payloads have gone out (true),
    // or false after 30 s or when the connection ends first. Not called when this returns false.
    bool writeToClient(quint64 key, const QList<QByteArray>& payloads,
                       const std::function<void(bool written)>& written = std::function<void(bool)>());
    // Writes the bytes to every connection (smart-switch commands), in the main thread; a caller
    // on another thread does not wait for it.
    void sendToAll(const QByteArray& data);

signals:
    // Main thread: a connection was filed under its key.
    void clientAccepted(Tcp_Client* client);

public slots:
    void NewConnectionSlot();

private:
    Tcp_Server();
    Q_INVOKABLE void tryListen();
    void onClientClosed(Tcp_Client* client);
    void onPeerGone(QAbstractSocket* socket);
    void replaceStaleConnections(Tcp_Client* newcomer);

    QTcpServer* m_listener;
    QTimer* m_retryTimer;
    GonePeerWatch* m_goneWatch = nullptr;
    QAtomicInt m_listenWanted;
    QAtomicInt m_listening;
    QAtomicInt m_attempts;
    mutable QMutex m_clientsLock;
    QMap<quint64, Tcp_Client*> m_clients;
};
