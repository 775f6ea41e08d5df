#pragma once

// Shared by the message server's tests on a hall's LAN (tests/support/hall_network.h): this
// test's namespace is the host at the bridge's first address, clients' sockets are made inside
// PCs' namespaces, and a download handler sends a file as its reply.
#include "basemessage.h"
#include "filestream.h"
#include "framecodec.h"
#include "hall_network.h"
#include "helper_sql.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_messagepush_session.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QVector>

#include <memory>

namespace hostclients {

constexpr int kHostByte = 1;

// A request as a client sends it, outside any session.
inline QByteArray request(quint32 type, quint32 seq)
{
    return FrameCodec::requestFrame(FrameCodec::kNoSession, type, seq, QByteArray());
}

// Bytes that differ along the file (and with the salt), so that a shifted or mixed reply shows.
inline QByteArray content(int size, int salt = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 4099 + salt) & 0xFF);
    return bytes;
}

// Answers with status 200 and the file at path; cutShort hears of a reply that ended early.
// Nothing is sent when the file cannot be opened.
inline void replyWithFile(Tcp_MessagePush_Session* session, const QString& path, FileStream::CutShort cutShort)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return;
    const qint64 size = file->size();
    session->setStatus(200);
    session->sendFileReply(QByteArray(), std::move(file), path, size, std::move(cutShort));
}

// The file the next download sends, and what became of the downloads cut short.
inline QString g_downloadPath;
inline QList<FileStream::Result> g_cutShort;

class DownloadHandler : public BaseMessage
{
public:
    using BaseMessage::BaseMessage;
    void handle(QByteArray&) override
    {
        replyWithFile(m_session, g_downloadPath, [](FileStream::Result fault, const QString&) { g_cutShort << fault; });
    }
};

// This process as the hall's host (not a slave), its settings and database in dir, its message
// server serving the handlers.
inline bool setUpHost(const QString& dir, const QVector<Tcp_MessagePush_Session::HandlerEntry>& handlers)
{
    Helper_Sql::setAppDir(dir);
    if (!Helper_Sql::instance()->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0))
        return false;
    SysEnvironment::instance()->init(dir);
    return Tcp_MessagePush_Session::setHandlerTable(handlers);
}

// A socket made inside the PC's namespace (it stays there), connecting to the host's message
// server; null when the thread could not go there and back.
inline std::unique_ptr<QTcpSocket> socketFrom(const HallNetwork& network, int pc)
{
    std::unique_ptr<QTcpSocket> socket;
    const bool inside = network.insidePc(pc, [&] {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(HallNetwork::address(kHostByte)), Tcp_MessagePush_Server::kDefaultPort);
    });
    if (!inside)
        return nullptr;
    return socket;
}

// Whether the socket is connected, waiting up to timeoutMs for it.
inline bool connectedWithin(QTcpSocket* socket, int timeoutMs)
{
    if (socket->state() == QAbstractSocket::ConnectedState)
        return true;
    QSignalSpy spy(socket, &QTcpSocket::connected);
    return spy.wait(timeoutMs);
}

// The host's connected sessions with peers at the address.
inline QList<Tcp_MessagePush_Session*> sessionsFrom(const Tcp_MessagePush_Server* server, int lastByte)
{
    const quint32 ipv4 = QHostAddress(HallNetwork::address(lastByte)).toIPv4Address();
    QList<Tcp_MessagePush_Session*> found;
    for (Tcp_MessagePush_Session* session : server->listener()->findChildren<Tcp_MessagePush_Session*>()) {
        if (session->peerIpv4() == ipv4 && session->socket()->state() == QAbstractSocket::ConnectedState)
            found << session;
    }
    return found;
}

// Runs the command to its end; false, with its output as a warning, when it fails.
inline bool run(const QStringList& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    const bool ok =
        process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << command.join(QLatin1Char(' ')) << process.readAll();
    return ok;
}

}  // namespace hostclients
