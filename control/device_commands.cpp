#include "device_commands.h"

#include "sysenvironment.h"
#include "tcp_server.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUdpSocket>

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

void sendTcpCommands(const QString& address, quint16 port, const QList<QByteArray>& payloads)
{
    // A module connected to our port 5000 from this very address and port is written to
    // through that connection: it may accept no connection of its own. When that module has
    // gone silent, the commands take the way of a module not connected.
    if (Tcp_Server::instance()->sendToClient(Tcp_Server::clientKey(address, port), payloads))
        return;

    QTcpSocket socket;
    socket.connectToHost(address, port, QIODevice::ReadWrite);
    bool sent = socket.waitForConnected(kDeviceConnectTimeoutMs);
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
}

void sendUdpCommands(const QString& address, quint16 port, const QList<QByteArray>& payloads)
{
    QUdpSocket socket;
    const QHostAddress destination(address);
    for (const QByteArray& payload : payloads)
        socket.writeDatagram(payload, destination, port);
}
