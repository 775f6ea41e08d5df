#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// One device connection accepted on TCP 5000. Lives in the main thread; owns its socket.
class Tcp_Client : public QObject
{
    Q_OBJECT
public:
    static constexpr int kWriteTimeoutMs = 30000;

    // Takes the connected socket as its child.
    explicit Tcp_Client(QTcpSocket* socket);
    ~Tcp_Client() override;

    quint32 peerIpv4() const { return m_peerIpv4; }
    quint16 peerPort() const { return m_peerPort; }
    QTcpSocket* socket() const { return m_socket; }
    // Key the server files this connection under: Tcp_Server::clientKey of the peer.
    quint64 key() const;

    // Connection objects alive in the process (accepted and not yet freed).
    static int liveCount();

signals:
    // The hex text of what the peer sent, once more than 9 bytes have gathered.
    void Exec_Command(const QString& hexText);
    // The peer went away; the server drops the entry and frees the object.
    void closed(Tcp_Client* client);

public slots:
    void ReadData();
    // Writes the bytes and waits until they are out or 30 s have passed; reports nothing.
    void send_tcp_command(const QByteArray& data);
    void disconnectedSlot();

private:
    quint32 m_peerIpv4 = 0;
    quint16 m_peerPort = 0;
    QTcpSocket* m_socket = nullptr;
    QByteArray m_buffer;
};
