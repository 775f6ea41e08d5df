#pragma once

// A stand-in for the master host on loopback TCP 7123, built on the program's frame codec: it
// takes the slave link's request frames, notes when each arrived, and answers by a rule the test
// sets (200 with an empty payload unless said otherwise): held back, split, broken or not at all.

#include "framecodec.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

struct MasterRequest
{
    quint64 session = 0;
    quint32 type = 0;
    quint32 seq = 0;
    QByteArray payload;
    QByteArray raw;
    qint64 atMs = 0;      // since the master started
    int connection = 0;   // 1 for the first connection accepted
};

struct MasterAnswer
{
    enum Breakage { Intact, WrongTail, WrongChecksum };

    bool silent = false;       // no answer at all
    quint16 status = 200;
    QByteArray payload;
    quint32 flags = 0;
    int delayMs = 0;           // held back this long
    int splitGapMs = -1;       // >= 0: half the frame now, the rest this much later
    Breakage breakage = Intact;
    bool closeAfter = false;   // the master closes the connection once the answer is out
    QByteArray extra;          // sent right behind the answer, in the same write
};

class FakeMaster
{
public:
    using Rule = std::function<MasterAnswer(const MasterRequest&)>;

    FakeMaster()
    {
        m_clock.start();
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { accept(); });
    }

    ~FakeMaster() { close(); }

    bool listen(quint16 port = 7123) { return m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), port); }
    // Serves a listening socket made elsewhere (one with a short accept queue, say) but takes no
    // connection from it until acceptAgain().
    bool adoptPaused(qintptr listeningSocket)
    {
        if (!m_server.setSocketDescriptor(listeningSocket))
            return false;
        m_server.pauseAccepting();
        return true;
    }
    void acceptAgain() { m_server.resumeAccepting(); }
    // The master goes away: no listener, no connection.
    void close()
    {
        m_server.close();
        dropClient();
    }

    void setRule(Rule rule) { m_rule = std::move(rule); }

    QList<MasterRequest> requests;
    int connections = 0;
    // When the last byte of each answer went out, since the master started.
    QList<qint64> answeredAtMs;

    qint64 now() const { return m_clock.elapsed(); }

    QList<quint32> types() const
    {
        QList<quint32> list;
        for (const MasterRequest& request : requests)
            list << request.type;
        return list;
    }

    void sendRaw(const QByteArray& bytes)
    {
        if (m_client) {
            m_client->write(bytes);
            m_client->flush();
        }
    }

    void dropClient()
    {
        if (m_client) {
            QTcpSocket* client = m_client;
            m_client = nullptr;
            QObject::disconnect(client, nullptr, nullptr, nullptr);
            client->abort();
            client->deleteLater();
        }
    }

    static QByteArray frameFor(quint32 type, const MasterAnswer& answer)
    {
        QByteArray frame = FrameCodec::replyFrame(type, 1, answer.flags, answer.status, answer.payload);
        if (answer.breakage == MasterAnswer::WrongTail)
            frame[frame.size() - 1] = char(frame.at(frame.size() - 1) ^ 0x5A);
        else if (answer.breakage == MasterAnswer::WrongChecksum)
            frame[frame.size() - 12] = char(frame.at(frame.size() - 12) ^ 0x5A);
        return frame;
    }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++connections;
            // One slave at a time: a new connection replaces the last.
            dropClient();
            m_client = socket;
            m_reader = std::make_unique<FrameCodec::Reader>(FrameCodec::Kind::Request);
            const int connection = connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection] {
                if (socket != m_client)
                    return;
                m_reader->appendFrom(socket);
                take(connection);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                if (socket == m_client)
                    m_client = nullptr;
                socket->deleteLater();
            });
        }
    }

    void take(int connection)
    {
        FrameCodec::Frame frame;
        while (m_reader->next(frame) == FrameCodec::Reader::Result::Complete) {
            MasterRequest request;
            request.session = frame.sessionId;
            request.type = frame.type;
            request.seq = frame.seq;
            request.payload = QByteArray(frame.payload, int(frame.length));
            request.raw = FrameCodec::requestFrame(frame.sessionId, frame.type, frame.seq, request.payload);
            request.atMs = now();
            request.connection = connection;
            requests << request;
            answer(request, m_rule ? m_rule(request) : MasterAnswer());
        }
    }

    void answer(const MasterRequest& request, const MasterAnswer& answer)
    {
        if (answer.silent)
            return;
        const QByteArray frame = frameFor(request.type, answer) + answer.extra;
        QPointer<QTcpSocket> client = m_client;
        auto send = [this, client, frame, answer] {
            if (!client)
                return;
            if (answer.splitGapMs < 0) {
                client->write(frame);
                finish(client, answer);
                return;
            }
            const int half = frame.size() / 2;
            client->write(frame.left(half));
            client->flush();
            QTimer::singleShot(answer.splitGapMs, client, [this, client, frame, half, answer] {
                client->write(frame.mid(half));
                finish(client, answer);
            });
        };
        if (answer.delayMs > 0)
            QTimer::singleShot(answer.delayMs, client, send);
        else
            send();
    }

    void finish(QTcpSocket* client, const MasterAnswer& answer)
    {
        client->flush();
        answeredAtMs << now();
        if (answer.closeAfter && client == m_client)
            client->disconnectFromHost();
    }

    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    std::unique_ptr<FrameCodec::Reader> m_reader;
    Rule m_rule;
    QElapsedTimer m_clock;
};
