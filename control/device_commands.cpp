#include "device_commands.h"

#include "sysenvironment.h"
#include "tcp_server.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connection to ip:port that waits up to kDeviceConnectTimeoutMs, asking stopWaiting between
// slices; its descriptor, or -1.
int connectInSlices(quint32 ip, quint16 port, const std::function<bool()>& stopWaiting, bool* stopped)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(ip);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (result != 0 && errno == EINPROGRESS) {
        QElapsedTimer waited;
        waited.start();
        result = -1;
        while (waited.elapsed() < kDeviceConnectTimeoutMs) {
            if (stopWaiting()) {
                *stopped = true;
                break;
            }
            pollfd ready{fd, POLLOUT, 0};
            const int wait = int(qMin<qint64>(kDeviceConnectSliceMs, kDeviceConnectTimeoutMs - waited.elapsed()));
            const int polled = ::poll(&ready, 1, wait);
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                if (polled > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    result = 0;
                break;
            }
        }
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

QByteArray hexToBytes(const QString& text)
{
    QByteArray bytes;
    const int count = text.size() / 2;
    bytes.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int high = SysEnvironment::hexDigitValue(text.at(2 * i));
        const int low = SysEnvironment::hexDigitValue(text.at(2 * i + 1));
        bytes.append(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

QString hexText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

bool sendTcpCommands(const QString& address, quint16 port, const QList<QByteArray>& payloads,
                     const std::function<bool()>& stopWaiting)
{
    // A module connected to our port 5000 from this very address and port is written to
    // through that connection: it may accept no connection of its own. When that module has
    // gone silent, the commands take the way of a module not connected.
    if (Tcp_Server::instance()->sendToClient(Tcp_Server::clientKey(address, port), payloads))
        return true;

    QTcpSocket socket;
    bool isIpv4 = false;
    const quint32 ip = QHostAddress(address).toIPv4Address(&isIpv4);
    bool sent = false;
    if (stopWaiting && isIpv4) {
        bool stopped = false;
        const int fd = connectInSlices(ip, port, stopWaiting, &stopped);
        if (stopped) {
            qDebug().noquote() << QStringLiteral("目标地址所在网段的网卡已有变化，不再经路由等待连接") << address << port;
            return false;
        }
        sent = fd >= 0 && socket.setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
        if (fd >= 0 && !sent)
            ::close(fd);
    } else {
        socket.connectToHost(address, port, QIODevice::ReadWrite);
        sent = socket.waitForConnected(kDeviceConnectTimeoutMs);
    }
    if (sent) {
        for (const QByteArray& payload : payloads)
            socket.write(payload);
        sent = socket.waitForBytesWritten(kDeviceWriteTimeoutMs);
    }
    // Both texts are the ones the hall's operators know, whatever the command does.
    if (sent)
        qDebug().noquote() << QStringLiteral("发送指令关所有电源成功！");
    else
        qDebug().noquote() << QStringLiteral("发送指令关所有电源失败！");
    socket.disconnect();
    socket.close();
    return sent;
}

bool sendUdpCommands(const QString& address, quint16 port, const QList<QByteArray>& payloads)
{
    QUdpSocket socket;
    const QHostAddress destination(address);
    bool written = true;
    for (const QByteArray& payload : payloads)
        written = socket.writeDatagram(payload, destination, port) == payload.size() && written;
    return written;
}
