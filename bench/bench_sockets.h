#pragma once

// Blocking loopback clients for the server benchmarks: the load runs on its own thread, away
// from the event loop the servers share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace benchsockets {

// A connection to 127.0.0.1:port with Nagle off; the benchmark ends when it cannot connect.
// `fromLoopback` (the low 24 bits of a 127.x.y.z address) chooses the client's own address, so
// that many clients stay under the host's per-address limit.
inline int connectTo(std::uint16_t port, std::uint32_t fromLoopback = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    if (fromLoopback != 0) {
        // The port is chosen at connect, where ports in TIME_WAIT can be used again.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | (fromLoopback & 0xFFFFFFu));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            std::perror("bind");
            std::exit(1);
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, 0);
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        data += n;
        size -= size_t(n);
    }
}

inline void readExactly(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            std::perror("recv");
            std::exit(1);
        }
        data += n;
        size -= size_t(n);
    }
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace benchsockets
