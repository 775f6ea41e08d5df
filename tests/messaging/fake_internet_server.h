/*
 * Plays the internet server on loopback for the link's tests: a QTcpServer accepts connections,
 * the newest one becomes the single client, and its bytes are cut into request frames by hand,
 * each recorded in requests and then handed to an optional responder that can answer through reply
 * or sendRaw. FakeInternetServerThread runs one such server with its own event loop in a separate
 * thread, so it answers while the test's thread is blocked. That server is built, set up and
 * driven only in its thread, and the test reaches it through inside(), which returns once the
 * function has run there. start must succeed before inside, connections or requestsOfType are
 * called, and stop, also run by the destructor, quits the loop and joins the thread.
 */
#pragma once

// A stand-in for the internet server on loopback: it takes the link's request frames apart by
// hand (so tests see the exact bytes) and answers with reply frames.

#include "framecodec.h"

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <functional>
#include <future>
#include <memory>

struct LinkRequest
{
    quint64 session = 0;
    // The frame's type and sequence, as little-endian words at offsets 8 and 12.
    quint32 type = 0;
    quint32 seq = 0;
    QByteArray payload;
    // The whole frame as received, header included; payload holds only the bytes after the header.
    QByteArray raw;
};

class FakeInternetServer
{
public:
    using Responder = std::function<void(FakeInternetServer&, const LinkRequest&)>;

    FakeInternetServer()
    {
        // Connected once, for the server's lifetime; every pending connection is taken in
        // acceptClient.
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { acceptClient(); });
    }

    ~FakeInternetServer()
    {
        m_server.close();
        // Accepted sockets are children of the QTcpServer, so every one still alive is found here
        // after close has stopped new ones.
        const QList<QTcpSocket*> sockets = m_server.findChildren<QTcpSocket*>();
        for (QTcpSocket* socket : sockets) {
            // Disconnecting first keeps the destroyed handler, which captures this, from running
            // while the server is being torn down.
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            delete socket;
        }
    }

    bool listen(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")), quint16 port = 8123)
    {
        return m_server.listen(address, port);
    }

    // Listens inside a PC of the test LAN (a HallNetwork), so that the PC's cable is the server's.
    template <typename Network>
    bool listenInside(const Network& network, int pc, const QHostAddress& address)
    {
        bool listening = false;
        // Both must hold: the thread must have entered the PC's namespace, and listen must have
        // succeeded there.
        return network.insidePc(pc, [&] { listening = listen(address); }) && listening;
    }

    // The responder runs for each frame after it has been added to requests, so it can answer
    // through reply or sendRaw.
    void setResponder(Responder responder) { m_responder = std::move(responder); }

    QList<LinkRequest> requests;
    // Counts every accepted connection, including those later replaced by a newer one.
    int connections = 0;

    QList<LinkRequest> requestsOfType(quint32 type) const
    {
        QList<LinkRequest> found;
        for (const LinkRequest& request : requests)
            if (request.type == type)
                found.append(request);
        return found;
    }

    void reply(quint32 type, quint32 seq, quint16 status, const QByteArray& payload, quint32 flags = 0)
    {
        sendRaw(FrameCodec::replyFrame(type, seq, flags, status, payload));
    }

    void sendRaw(const QByteArray& bytes)
    {
        // With no current client the bytes are dropped without notice.
        if (m_client) {
            m_client->write(bytes);
            m_client->flush();
        }
    }

    // Lives in the server's thread and goes with the server: a context for its timers.
    QObject* context() { return &m_server; }

    bool hasClient() const { return m_client && m_client->state() == QAbstractSocket::ConnectedState; }

    void dropClient()
    {
        // The disconnected signal leads to deleteLater, and the destroyed handler then clears
        // m_client.
        if (m_client)
            m_client->disconnectFromHost();
    }

private:
    void acceptClient()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++connections;
            m_client = socket;
            // The buffer is cleared for each new client, so a partial frame from the replaced
            // connection cannot join the new one's bytes.
            m_buffer.clear();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // Only the newest connection is read; an older socket's bytes are ignored from
                // then on.
                if (socket != m_client)
                    return;
                m_buffer.append(socket->readAll());
                takeFrames();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QObject::destroyed, [this, socket] {
                if (m_client == socket)
                    m_client = nullptr;
            });
        }
    }

    void takeFrames()
    {
        // A frame is a 32-byte header plus the payload, with the payload length at offset 16. For
        // example, with length 5 a frame needs 37 buffered bytes, its payload is read from offset
        // 20, and all 37 bytes are then removed.
        while (m_buffer.size() >= 32) {
            const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData() + 16);
            // An incomplete frame stays in the buffer until more bytes arrive.
            if (quint32(m_buffer.size()) < length + 32)
                return;
            LinkRequest request;
            request.raw = m_buffer.left(int(length) + 32);
            request.session = qFromLittleEndian<quint64>(m_buffer.constData());
            request.type = qFromLittleEndian<quint32>(m_buffer.constData() + 8);
            request.seq = qFromLittleEndian<quint32>(m_buffer.constData() + 12);
            request.payload = m_buffer.mid(20, int(length));
            m_buffer.remove(0, int(length) + 32);
            requests.append(request);
            if (m_responder)
                m_responder(*this, request);
        }
    }

    QTcpServer m_server;
    QTcpSocket* m_client = nullptr;
    QByteArray m_buffer;
    Responder m_responder;
};

// The fake server in a thread of its own, so that it answers while the test's thread is held, as a
// real server would. The server is touched only in its thread: in the setup and through inside().
class FakeInternetServerThread
{
public:
    using Setup = std::function<void(FakeInternetServer&)>;

    ~FakeInternetServerThread() { stop(); }

    bool start(Setup setup, const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.1")), quint16 port = 8123)
    {
        // The promise reports whether listen succeeded; the thread function sets it only after
        // m_loop and m_server have been assigned, so they are visible here once get returns.
        std::promise<bool> listening;
        std::future<bool> result = listening.get_future();
        // The loop and the server are locals of the thread function, so they live exactly as long
        // as the loop runs; setup and the address are copied, while the promise is used before
        // start returns.
        m_thread.reset(QThread::create([this, setup, address, port, &listening] {
            QEventLoop loop;
            FakeInternetServer server;
            const bool ok = server.listen(address, port);
            if (ok) {
                // setup runs in the server's thread before the test resumes.
                setup(server);
                m_loop = &loop;
                m_server = &server;
            }
            listening.set_value(ok);
            if (ok)
                loop.exec();
        }));
        m_thread->start();
        const bool ok = result.get();
        // When listen fails, the thread function returns at once and is joined here; m_loop stays
        // null.
        if (!ok)
            m_thread->wait();
        return ok;
    }

    // Runs fn with the server in its thread and returns when it has run.
    template <typename Fn>
    void inside(Fn fn)
    {
        FakeInternetServer* server = m_server;
        // BlockingQueuedConnection runs fn in the loop's thread and blocks the caller until it has
        // run, so this must not be called from the server's own thread.
        QMetaObject::invokeMethod(m_loop, [server, &fn] { fn(*server); }, Qt::BlockingQueuedConnection);
    }

    int connections()
    {
        int count = 0;
        // The counters are read inside the server's thread, the only thread that touches them.
        inside([&count](FakeInternetServer& server) { count = server.connections; });
        return count;
    }

    int requestsOfType(quint32 type)
    {
        int count = 0;
        inside([&count, type](FakeInternetServer& server) { count = server.requestsOfType(type).size(); });
        return count;
    }

    void stop()
    {
        if (!m_thread)
            return;
        if (m_loop)
            QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
        // The thread is joined before the pointers are cleared, since they point at its locals.
        m_thread->wait();
        m_thread.reset();
        m_loop = nullptr;
        m_server = nullptr;
    }

private:
    std::unique_ptr<QThread> m_thread;
    QEventLoop* m_loop = nullptr;
    FakeInternetServer* m_server = nullptr;
};
