#pragma once

// Takes the datagrams that come to one UDP port inside a PC of the hall network, on a thread of
// its own, and hands each to a callback with its arrival time. Its receive buffer holds a whole
// round, so none is lost here.

#include "hall_network.h"

#include <QByteArray>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class DatagramTap
{
public:
    using Clock = std::chrono::steady_clock;
    // Called on the tap's thread.
    using Take = std::function<void(const QByteArray& data, Clock::time_point arrived)>;

    DatagramTap() = default;
    DatagramTap(const DatagramTap&) = delete;
    DatagramTap& operator=(const DatagramTap&) = delete;

    ~DatagramTap()
    {
        m_stop = true;
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(const HallNetwork& network, int pc, quint16 port, Take take)
    {
        network.insidePc(pc, [&] { m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        if (m_fd < 0)
            return false;
        const int bytes = 8 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        m_take = std::move(take);
        m_thread = std::thread([this] { loop(); });
        return true;
    }

private:
    void loop()
    {
        char buffer[256];
        while (!m_stop) {
            const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (size <= 0)
                continue;
            const Clock::time_point now = Clock::now();
            m_take(QByteArray::fromRawData(buffer, int(size)), now);
        }
    }

    int m_fd = -1;
    Take m_take;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};
