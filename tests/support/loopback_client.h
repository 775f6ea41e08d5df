#pragma once

// A client socket bound to 127.0.0.<host> and connected to 127.0.0.1:port with Nagle off, so one
// test can be clients of several addresses. `typeFlags` go to socket(): with SOCK_NONBLOCK the
// connection may still be on its way when this returns. -1 when any step fails.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace loopbackclient {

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

}  // namespace loopbackclient
