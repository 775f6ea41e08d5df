#pragma once

// The baseline side of the server benchmarks: request frames taken with the program's own reader,
// each whole one handed to `answer`, and nothing else (no sessions, no handler table, no logging).

#include "framecodec.h"

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

class BareFrameServer : public QObject
{
public:
    using Answer = std::function<void(QTcpSocket* socket, const FrameCodec::Frame& frame)>;

    BareFrameServer(quint16 port, Answer answer) : m_answer(std::move(answer))
    {
        m_server.listen(QHostAddress::Any, port);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                auto* reader = new FrameCodec::Reader(FrameCodec::Kind::Request);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, reader] { serve(socket, *reader); });
                connect(socket, &QTcpSocket::disconnected, socket, [socket, reader] {
                    delete reader;
                    socket->deleteLater();
                });
            }
        });
    }

private:
    void serve(QTcpSocket* socket, FrameCodec::Reader& reader)
    {
        if (reader.appendFrom(socket) < 0) {
            socket->abort();
            return;
        }
        FrameCodec::Frame frame;
        for (;;) {
            const FrameCodec::Reader::Result result = reader.next(frame);
            if (result == FrameCodec::Reader::Result::NeedMore)
                return;
            if (result == FrameCodec::Reader::Result::Complete)
                m_answer(socket, frame);
        }
    }

    QTcpServer m_server;
    Answer m_answer;
};
