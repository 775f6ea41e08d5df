#pragma once

// Devices as a test plays them, whose arrivals carry the time the kernel took them in rather than
// the moment this test got round to reading them: on a loaded machine the test's event loop may
// lag a second behind, the kernel's receive stamp does not. Each plays its part in this test's
// namespace or inside a PC of the hall (hall_network.h). Times are on the test's clock.
#include "card_packets.h"
#include "hall_network.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QSocketNotifier>
#include <QString>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stamped {

// When the kernel took in what a message read with recvmsg() carries, on the test's clock; the
// moment of reading when it holds no stamp. The stamp is on the wall clock: how long ago it was
// is taken from the test's clock, in microseconds, so that two stamps keep their order to within
// a few of them.
inline qint64 arrivedAt(const QElapsedTimer& clock, msghdr& message)
{
    const qint64 nowUs = clock.nsecsElapsed() / 1000;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMP)
            continue;
        timeval stamp{};
        std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        const qint64 lagUs = (qint64(real.tv_sec) - stamp.tv_sec) * 1000000 + (real.tv_nsec / 1000 - stamp.tv_usec);
        return (nowUs - qBound<qint64>(0, lagUs, nowUs)) / 1000;
    }
    return nowUs / 1000;
}

// One recvmsg() with room for the stamp: the bytes read (none at the stream's end or when nothing
// is there, told apart by the return), and when they came.
inline ssize_t receive(int fd, char* buffer, size_t size, const QElapsedTimer& clock, qint64* at,
                       sockaddr* from = nullptr, socklen_t fromSize = 0)
{
    iovec io{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval)) + 64];
    msghdr message{};
    message.msg_name = from;
    message.msg_namelen = fromSize;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &message, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        *at = arrivedAt(clock, message);
    return got;
}

inline bool stampArrivals(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0;
}

// An IPv4 socket address.
inline sockaddr_in ipv4(const QString& address, quint16 port)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(QHostAddress(address).toIPv4Address());
    return socketAddress;
}

// One TCP connection's bytes, read as they come: when its first bytes came, and whether the peer
// has closed it.
class Stream
{
public:
    Stream(int fd, const QElapsedTimer& clock) : m_fd(fd), m_clock(clock)
    {
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { read(); });
        read();
    }
    ~Stream() { close(); }

    // Goes without a word to the peer: a reset, as when the device loses power.
    void reset()
    {
        if (m_fd < 0)
            return;
        const linger abrupt{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        close();
    }

    bool isOpen() const { return m_fd >= 0; }

    QByteArray data;
    qint64 firstAt = -1;
    bool ended = false;

private:
    void read()
    {
        char buffer[4096];
        while (m_fd >= 0) {
            qint64 at = -1;
            const ssize_t got = receive(m_fd, buffer, sizeof buffer, m_clock, &at);
            if (got > 0) {
                if (firstAt < 0)
                    firstAt = at;
                data.append(buffer, int(got));
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended = true;
                close();
            }
            return;
        }
    }

    void close()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd;
    const QElapsedTimer& m_clock;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// A TCP device: a listener on any address of its namespace, keeping each connection's bytes and
// when they came, in the order the connections came. It may listen from the start, or only once
// switched on: until then its port refuses.
class TcpDevice
{
public:
    TcpDevice(quint16 port, const QElapsedTimer& clock, const HallNetwork* network = nullptr, int pc = -1)
        : m_port(port), m_clock(clock), m_network(network), m_pc(pc)
    {
    }
    ~TcpDevice() { stopListening(); }

    bool listen()
    {
        if (m_fd >= 0)
            return true;
        const auto make = [this] {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int on = 1;
            const sockaddr_in any = ipv4(QStringLiteral("0.0.0.0"), m_port);
            if (m_fd >= 0
                && (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || !stampArrivals(m_fd)
                    || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(m_fd, 64) != 0)) {
                ::close(m_fd);
                m_fd = -1;
            }
        };
        if (m_network)
            m_network->insidePc(m_pc, make);
        else
            make();
        if (m_fd < 0)
            return false;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { accept(); });
        return true;
    }

    // From now on its port refuses; connections taken stay.
    void stopListening()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool isListening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

    // The connections that brought bytes, and when their first bytes came.
    QList<QByteArray> received() const
    {
        QList<QByteArray> got;
        for (const auto& stream : m_streams) {
            if (!stream->data.isEmpty())
                got << stream->data;
        }
        return got;
    }
    QList<qint64> receivedAt() const
    {
        QList<qint64> got;
        for (const auto& stream : m_streams) {
            if (!stream->data.isEmpty())
                got << stream->firstAt;
        }
        return got;
    }
    // When the connection that brought these bytes brought them first; -1 when none did.
    qint64 arrivalOf(const QByteArray& bytes) const
    {
        for (const auto& stream : m_streams) {
            if (stream->data == bytes)
                return stream->firstAt;
        }
        return -1;
    }
    int connections() const { return int(m_streams.size()); }

private:
    void accept()
    {
        for (;;) {
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            m_streams.push_back(std::make_unique<Stream>(fd, m_clock));
        }
    }

    quint16 m_port;
    const QElapsedTimer& m_clock;
    const HallNetwork* m_network;
    int m_pc;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<std::unique_ptr<Stream>> m_streams;
};

// A UDP device: each datagram with when it came.
class DatagramDevice
{
public:
    DatagramDevice(quint16 port, const QElapsedTimer& clock, const HallNetwork* network = nullptr, int pc = -1)
        : m_clock(clock)
    {
        const auto make = [&] {
            m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in any = ipv4(QStringLiteral("0.0.0.0"), port);
            if (m_fd >= 0 && (!stampArrivals(m_fd) || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)) {
                ::close(m_fd);
                m_fd = -1;
            }
        };
        if (network)
            network->insidePc(pc, make);
        else
            make();
        if (m_fd < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { read(); });
    }
    ~DatagramDevice()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool isBound() const { return m_fd >= 0; }

    QList<QByteArray> data;
    QList<qint64> times;

private:
    void read()
    {
        char buffer[2048];
        for (;;) {
            qint64 at = -1;
            const ssize_t got = receive(m_fd, buffer, sizeof buffer, m_clock, &at);
            if (got < 0)
                return;
            data << QByteArray(buffer, int(got));
            times << at;
        }
    }

    const QElapsedTimer& m_clock;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// A relay module: a client of the host's TCP 5000 from a fixed address and port of its own, which
// may drop its connection (a reset, as at a power cut) and connect again from the same port. What
// each of its connections was sent is kept with when it came.
class Module
{
public:
    Module(const QString& address, quint16 port, const QElapsedTimer& clock, const HallNetwork* network = nullptr,
           int pc = -1)
        : m_address(address), m_port(port), m_clock(clock), m_network(network), m_pc(pc)
    {
    }

    // Connects to the host's port, waiting at most 2 s (the host is on the LAN); false when it
    // was not taken.
    bool connectTo(const QString& host, quint16 hostPort)
    {
        int fd = -1;
        const auto make = [&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            const timeval bound{2, 0};
            const sockaddr_in own = ipv4(m_address, m_port);
            const sockaddr_in far = ipv4(host, hostPort);
            if (fd >= 0
                && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || !stampArrivals(fd)
                    || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0
                    || ::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0
                    || ::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0
                    || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)) {
                ::close(fd);
                fd = -1;
            }
        };
        if (m_network)
            m_network->insidePc(m_pc, make);
        else
            make();
        if (fd < 0)
            return false;
        connectedAt << m_clock.elapsed();
        m_streams.push_back(std::make_unique<Stream>(fd, m_clock));
        return true;
    }

    // The connection goes with a reset.
    void drop()
    {
        if (!m_streams.empty())
            m_streams.back()->reset();
    }

    bool isConnected() const { return !m_streams.empty() && m_streams.back()->isOpen(); }

    // Each connection's bytes and when they first came (-1: none), in the order they were made.
    QList<QByteArray> received() const
    {
        QList<QByteArray> got;
        for (const auto& stream : m_streams)
            got << stream->data;
        return got;
    }
    QList<qint64> receivedAt() const
    {
        QList<qint64> got;
        for (const auto& stream : m_streams)
            got << stream->firstAt;
        return got;
    }

    QList<qint64> connectedAt;

private:
    QString m_address;
    quint16 m_port;
    const QElapsedTimer& m_clock;
    const HallNetwork* m_network;
    int m_pc;
    std::vector<std::unique_ptr<Stream>> m_streams;
};

// What reaches a card of a PC that opens a TCP connection: each SYN's destination address and
// port, with when the card took it in.
class SynWatch
{
public:
    struct Syn
    {
        qint64 at;
        quint32 destination;
        quint16 port;
    };

    SynWatch(const HallNetwork& network, int pc, const QString& card, const QElapsedTimer& clock)
        : m_clock(clock), m_socket(network, pc, card, SO_TIMESTAMP, [this](int fd) { read(fd); })
    {
    }

    bool isWatching() const { return m_socket.isOpen(); }

    // When SYNs to that address and port came, from `from` on.
    QList<qint64> synsTo(const QString& address, quint16 port, qint64 from = 0) const
    {
        const quint32 wanted = QHostAddress(address).toIPv4Address();
        QList<qint64> times;
        for (const Syn& syn : m_syns) {
            if (syn.destination == wanted && syn.port == port && syn.at >= from)
                times << syn.at;
        }
        return times;
    }

private:
    void read(int fd)
    {
        unsigned char packet[128];
        for (;;) {
            sockaddr_ll from{};
            qint64 at = -1;
            const ssize_t size = receive(fd, reinterpret_cast<char*>(packet), sizeof packet, m_clock, &at,
                                         reinterpret_cast<sockaddr*>(&from), sizeof from);
            if (size < 0)
                return;
            if (from.sll_pkttype == PACKET_OUTGOING || size < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP)
                continue;
            const int header = (packet[0] & 0x0F) * 4;
            if (size < header + 14 || (packet[header + 13] & 0x12) != 0x02)
                continue;
            quint32 destination = 0;
            std::memcpy(&destination, packet + 16, sizeof destination);
            m_syns.push_back({at, ntohl(destination), quint16(packet[header + 2] << 8 | packet[header + 3])});
        }
    }

    const QElapsedTimer& m_clock;
    std::vector<Syn> m_syns;
    CardPackets m_socket;
};

}  // namespace stamped
