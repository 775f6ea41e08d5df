#pragma once

// Loopback clients, from 127.0.0.<host>, so one test can be clients of several addresses.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace loopbackclient {

// A client socket bound to 127.0.0.<host> and connected to 127.0.0.1:port with Nagle off.
// `typeFlags` go to socket(): with SOCK_NONBLOCK the connection may still be on its way when this
// returns. -1 when any step fails.
inline int connectFrom(int host, quint16 port, int typeFlags = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | typeFlags, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | quint32(host));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking connection from 127.0.0.<host> to the message server's port; reads and writes give
// up after 20 s. A `receiveBuffer` other than 0 bounds what the client's kernel takes before it
// reads.
class BlockingClient
{
public:
    explicit BlockingClient(quint16 port, int host = 1, int receiveBuffer = 0) : m_fd(connectFrom(host, port))
    {
        if (m_fd < 0)
            return;
        const timeval limit{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (receiveBuffer > 0)
            setReceiveBuffer(receiveBuffer);
    }
    void setReceiveBuffer(int bytes) { ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    ~BlockingClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    bool connected() const { return m_fd >= 0; }

    bool send(const QByteArray& bytes)
    {
        for (qint64 done = 0; done < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    bool readExactly(char* into, qint64 size)
    {
        while (size > 0) {
            const ssize_t n = ::recv(m_fd, into, size_t(size), 0);
            if (n <= 0)
                return false;
            into += n;
            size -= n;
        }
        return true;
    }

    // One reply frame, whole; empty when it does not come.
    QByteArray readReply()
    {
        QByteArray frame(18, Qt::Uninitialized);
        if (!readExactly(frame.data(), frame.size()))
            return QByteArray();
        const quint32 length = qFromLittleEndian<quint32>(frame.constData() + 14);
        frame.resize(18 + int(length) + 12);
        if (!readExactly(frame.data() + 18, qint64(length) + 12))
            return QByteArray();
        return frame;
    }

private:
    int m_fd = -1;
};

}  // namespace loopbackclient
