#pragma once

#include "hall_network.h"

#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <memory>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

// The IPv4 packets a card of a PC receives, as a capture there sees them: a packet socket bound
// to that card, opened inside the PC and read on the test's event loop. `stamp`, when not 0, is
// the socket option (SO_TIMESTAMP, SO_TIMESTAMPNS) that has the kernel stamp each packet as it
// came in; `readable` reads what has come from the descriptor.
class CardPackets
{
public:
    CardPackets(const HallNetwork& network, int pc, const QString& card, int stamp, std::function<void(int fd)> readable)
    {
        network.insidePc(pc, [&] {
            const unsigned index = ::if_nametoindex(card.toLatin1().constData());
            m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
            sockaddr_ll address{};
            address.sll_family = AF_PACKET;
            address.sll_protocol = htons(ETH_P_IP);
            address.sll_ifindex = int(index);
            const int on = 1;
            if (m_fd >= 0
                && (index == 0 || (stamp != 0 && ::setsockopt(m_fd, SOL_SOCKET, stamp, &on, sizeof on) != 0)
                    || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)) {
                ::close(m_fd);
                m_fd = -1;
            }
        });
        if (m_fd < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        const int fd = m_fd;
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [fd, readable = std::move(readable)] { readable(fd); });
    }

    ~CardPackets()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    CardPackets(const CardPackets&) = delete;
    CardPackets& operator=(const CardPackets&) = delete;

    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
