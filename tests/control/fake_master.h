#pragma once

// A stand-in for the master host on loopback TCP 7123, built on the program's frame codec: it
// takes the slave link's request frames, notes when each arrived, and answers by a rule the test
// sets (200 with an empty payload unless said otherwise): held back, split, broken or not at all.
// Each answer goes out on the connection its request came on; one cut short because the slave
// reset that connection keeps a busy master busy for as long as it would have taken, and the
// answers waiting behind it then go out on their own (newer) connections.

#include "framecodec.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QtEndian>

#include <algorithm>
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

// A reply payload made as it is sent, never whole in memory: `fill` writes its bytes at an offset;
// the frame's checksum is taken on the way. The frame can be cut off (the master closes the
// connection after so many of its bytes), have a byte garbled on the wire after the checksum was
// taken, and go out evenly over a time.
struct StreamedPayload
{
    qint64 size = 0;
    std::function<void(qint64 offset, char* out, qint64 size)> fill;
    qint64 cutAt = -1;
    qint64 flipAt = -1;
    int spreadMs = 0;
    qint64 pauseAt = -1;  // frame bytes sent before the master stops for pauseMs
    int pauseMs = 0;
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
    std::shared_ptr<StreamedPayload> streamed;  // instead of payload
    bool afterEarlier = false; // waits until the answers held back or streamed before it are out

    // How long the master is busy with this answer when nothing slows its sending.
    int busyMs() const
    {
        int ms = delayMs + std::max(0, splitGapMs);
        if (streamed)
            ms += streamed->spreadMs + streamed->pauseMs;
        return ms;
    }
};

// Sends one streamed reply frame as the connection drains, holding a few MiB at most.
class FrameStreamer : public QObject
{
public:
    FrameStreamer(QTcpSocket* socket, quint32 type, const QByteArray& head, std::shared_ptr<StreamedPayload> payload,
                  std::function<void(bool whole)> done)
        : QObject(socket), m_socket(socket), m_type(type), m_head(head), m_payload(std::move(payload)),
          m_done(std::move(done))
    {
        m_total = m_head.size() + m_payload->size + FrameCodec::kReplyTailSize;
        m_sum = FrameCodec::checksum(nullptr, 0);
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(&m_pace, &QTimer::timeout, this, [this] { pump(); });
        m_pace.start(10);
        m_clock.start();
        pump();
    }

private:
    static constexpr qint64 kHighWater = 2 << 20;
    static constexpr qint64 kPiece = 256 << 10;

    void pump()
    {
        if (m_finished)
            return;
        while (m_sent < m_total && m_socket->bytesToWrite() < kHighWater) {
            qint64 budget = std::min(kPiece, m_total - m_sent);
            if (m_payload->spreadMs > 0)
                budget = std::min(budget, m_total * std::min<qint64>(m_clock.elapsed(), m_payload->spreadMs)
                                                  / m_payload->spreadMs - m_sent);
            if (m_payload->cutAt >= 0)
                budget = std::min(budget, m_payload->cutAt - m_sent);
            if (m_payload->pauseAt >= 0 && m_sent < m_payload->pauseAt)
                budget = std::min(budget, m_payload->pauseAt - m_sent);
            if (m_payload->pauseAt >= 0 && m_sent == m_payload->pauseAt) {
                if (!m_pause.isValid())
                    m_pause.start();
                if (m_pause.elapsed() < m_payload->pauseMs)
                    break;
            }
            if (budget <= 0)
                break;
            QByteArray piece = next(budget);
            if (m_payload->flipAt >= m_sent && m_payload->flipAt < m_sent + piece.size())
                piece[int(m_payload->flipAt - m_sent)] = char(piece.at(int(m_payload->flipAt - m_sent)) ^ 0x5A);
            m_socket->write(piece);
            m_sent += piece.size();
        }
        if (m_payload->cutAt >= 0 && m_sent >= m_payload->cutAt) {
            finish(false);
            m_socket->disconnectFromHost();
        } else if (m_sent == m_total) {
            finish(true);
        }
    }

    void finish(bool whole)
    {
        m_finished = true;
        m_pace.stop();
        m_socket->flush();
        if (m_done)
            m_done(whole);
    }

    // The frame's bytes from where it stands, up to the end of the part they are in.
    QByteArray next(qint64 most)
    {
        const qint64 headSize = m_head.size();
        if (m_sent < headSize)
            return m_head.mid(int(m_sent), int(std::min(most, headSize - m_sent)));
        const qint64 payloadEnd = headSize + m_payload->size;
        if (m_sent < payloadEnd) {
            QByteArray piece(int(std::min(most, payloadEnd - m_sent)), Qt::Uninitialized);
            m_payload->fill(m_sent - headSize, piece.data(), piece.size());
            m_sum = FrameCodec::continueChecksum(m_sum, piece.constData(), std::size_t(piece.size()));
            return piece;
        }
        QByteArray tail;
        FrameCodec::appendReplyTail(tail, m_type, m_sum);
        return tail.mid(int(m_sent - payloadEnd), int(most));
    }

    QTcpSocket* m_socket;
    quint32 m_type;
    QByteArray m_head;
    std::shared_ptr<StreamedPayload> m_payload;
    std::function<void(bool)> m_done;
    qint64 m_total = 0;
    qint64 m_sent = 0;
    quint64 m_sum = 0;
    bool m_finished = false;
    QTimer m_pace;
    QElapsedTimer m_clock;
    QElapsedTimer m_pause;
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

    bool listen(quint16 port = 7123, const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")))
    {
        return m_server.listen(address, port);
    }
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

    // Streams a frame nobody asked for on the current connection (a stale copy of an earlier
    // reply, say); answers with afterEarlier wait until it is out.
    void streamFrame(quint32 type, quint32 seq, std::shared_ptr<StreamedPayload> payload, quint16 status = 200)
    {
        MasterRequest request;
        request.type = type;
        request.seq = seq;
        MasterAnswer answer;
        answer.status = status;
        answer.streamed = std::move(payload);
        start(m_client, request, answer);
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

    static QByteArray frameFor(quint32 type, const MasterAnswer& answer, quint32 seq = 1)
    {
        QByteArray frame = FrameCodec::replyFrame(type, seq, answer.flags, answer.status, answer.payload);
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
                take(socket, connection);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                if (socket == m_client)
                    m_client = nullptr;
                socket->deleteLater();
            });
        }
    }

    void take(QTcpSocket* socket, int connection)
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
            answer(socket, request, m_rule ? m_rule(request) : MasterAnswer());
        }
    }

    void answer(QTcpSocket* socket, const MasterRequest& request, const MasterAnswer& answer)
    {
        if (answer.silent)
            return;
        QPointer<QTcpSocket> client = socket;
        if (answer.afterEarlier && (m_inFlight > 0 || !m_waiting.isEmpty())) {
            m_waiting << [this, client, request, answer] { start(client, request, answer); };
            return;
        }
        start(client, request, answer);
    }

    // Answers held back or streamed are in flight until their last byte went out; one whose
    // connection goes first stays in flight until it would have been out.
    void start(QPointer<QTcpSocket> client, const MasterRequest& request, const MasterAnswer& answer)
    {
        const bool held = answer.delayMs > 0 || answer.splitGapMs >= 0 || answer.streamed;
        auto out = std::make_shared<bool>(false);
        const qint64 busyUntil = now() + answer.busyMs();
        const auto land = [this, out] {
            if (*out)
                return;
            *out = true;
            landed();
        };
        if (held) {
            ++m_inFlight;
            if (!client) {
                QTimer::singleShot(int(std::max<qint64>(0, busyUntil - now())), &m_context, land);
                return;
            }
            // The connection's end takes its timers and streamer with it.
            QObject* guard = new QObject(client);
            QObject::connect(guard, &QObject::destroyed, &m_context, [this, out, busyUntil, land] {
                if (!*out)
                    QTimer::singleShot(int(std::max<qint64>(0, busyUntil - now())), &m_context, land);
            });
        }
        auto send = [this, client, request, answer, held, land] {
            if (!client) {
                if (held)
                    land();
                return;
            }
            if (answer.streamed) {
                QByteArray head;
                FrameCodec::appendReplyHead(head, request.type, request.seq, answer.flags, answer.status,
                                            int(answer.streamed->size));
                new FrameStreamer(client, request.type, head, answer.streamed, [this, client, answer, land](bool) {
                    finish(client, answer);
                    land();
                });
                return;
            }
            const QByteArray frame = frameFor(request.type, answer, request.seq) + answer.extra;
            if (answer.splitGapMs < 0) {
                client->write(frame);
                finish(client, answer);
                if (held)
                    land();
                return;
            }
            const int half = frame.size() / 2;
            client->write(frame.left(half));
            client->flush();
            QTimer::singleShot(answer.splitGapMs, client, [this, client, frame, half, answer, land] {
                client->write(frame.mid(half));
                finish(client, answer);
                land();
            });
        };
        if (!client)
            send();
        else if (answer.delayMs > 0)
            QTimer::singleShot(answer.delayMs, client, send);
        else
            send();
    }

    void landed()
    {
        --m_inFlight;
        while (m_inFlight == 0 && !m_waiting.isEmpty())
            m_waiting.takeFirst()();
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
    int m_inFlight = 0;
    QList<std::function<void()>> m_waiting;
    QElapsedTimer m_clock;
    // Timers of answers whose connection is gone; last, so it goes first.
    QObject m_context;
};

// A hall command as a panel sends it to a slave (TCP 5000 or UDP 6123): MMCM, the code's four
// bytes high first, ##. A code of the slave's link makes it send the master that request.
inline QByteArray mmcm(quint32 code)
{
    QByteArray bytes("MMCM");
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((code >> shift) & 0xFF));
    return bytes + "##";
}
