#include "cardlinks.h"

#include <QHash>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Kernels before 4.19 ignore the bit and send the counters along.
#ifndef RTEXT_FILTER_SKIP_STATS
#define RTEXT_FILTER_SKIP_STATS (1 << 3)
#endif

// The kernel sends a dump in datagrams of at most 32 KiB when the reader offers that much.
constexpr size_t kDumpBufferBytes = 32768;

constexpr size_t aligned(size_t size)
{
    return (size + 3) & ~size_t(3);
}

// Calls fn(type, payload, length) for each attribute of a netlink message's tail.
template <typename Fn>
void forEachAttribute(const char* data, size_t length, Fn fn)
{
    while (length >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, data, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length)
            return;
        const size_t head = aligned(sizeof(rtattr));
        fn(attribute.rta_type & NLA_TYPE_MASK, data + head, size_t(attribute.rta_len) - head);
        const size_t step = aligned(attribute.rta_len);
        if (step >= length)
            return;
        data += step;
        length -= step;
    }
}

QString hardwareAddress(const char* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    QString text;
    text.reserve(int(length * 3));
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (i > 0)
            text += QLatin1Char(':');
        text += QLatin1Char(digits[byte >> 4]);
        text += QLatin1Char(digits[byte & 0xf]);
    }
    return text;
}

QString text(const char* data, size_t length)
{
    return QString::fromLocal8Bit(data, int(strnlen(data, length)));
}

quint32 number(const char* data, size_t length)
{
    quint32 value = 0;
    if (length >= sizeof value)
        std::memcpy(&value, data, sizeof value);
    return value;
}

// Sends one dump request and hands each message of its answer to fn; false when the kernel
// refused it or the answer could not be read whole.
template <typename Fn>
bool dump(int fd, const void* request, size_t size, quint32 seq, Fn fn)
{
    if (::send(fd, request, size, 0) != ssize_t(size))
        return false;
    alignas(nlmsghdr) char buffer[kDumpBufferBytes];
    for (;;) {
        iovec piece{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || (message.msg_flags & MSG_TRUNC))
            return false;
        size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= size_t(got)) {
            nlmsghdr header;
            std::memcpy(&header, buffer + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size_t(got))
                return false;
            if (header.nlmsg_seq == seq) {
                if (header.nlmsg_type == NLMSG_DONE)
                    return true;
                if (header.nlmsg_type == NLMSG_ERROR)
                    return false;
                const size_t head = aligned(sizeof header);
                fn(header.nlmsg_type, buffer + offset + head, size_t(header.nlmsg_len) - head);
            }
            offset += aligned(header.nlmsg_len);
        }
    }
}

bool readLinks(int fd, QVector<CardLink>& cards)
{
    struct
    {
        nlmsghdr header;
        ifinfomsg info;
        rtattr maskAttribute;
        quint32 mask;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    // The counters are most of a link's message and nothing here needs them.
    request.maskAttribute.rta_len = sizeof request.maskAttribute + sizeof request.mask;
    request.maskAttribute.rta_type = IFLA_EXT_MASK;
    request.mask = RTEXT_FILTER_SKIP_STATS;
    return dump(fd, &request, sizeof request, 1, [&cards](quint16 type, const char* data, size_t length) {
        if (type != RTM_NEWLINK || length < sizeof(ifinfomsg))
            return;
        ifinfomsg info;
        std::memcpy(&info, data, sizeof info);
        CardLink card;
        card.index = info.ifi_index;
        card.flags = info.ifi_flags;
        const size_t head = aligned(sizeof info);
        if (length < head)
            return;
        forEachAttribute(data + head, length - head, [&card](int attribute, const char* payload, size_t size) {
            switch (attribute) {
            case IFLA_IFNAME:
                card.name = text(payload, size);
                break;
            case IFLA_ADDRESS:
                card.mac = hardwareAddress(payload, size);
                break;
            case IFLA_MASTER:
                card.master = int(number(payload, size));
                break;
            case IFLA_LINKINFO:
                forEachAttribute(payload, size, [&card](int inner, const char* kind, size_t kindSize) {
                    if (inner == IFLA_INFO_KIND)
                        card.kind = QByteArray(kind, int(strnlen(kind, kindSize)));
                });
                break;
            default:
                break;
            }
        });
        cards.append(card);
    });
}

bool readAddresses(int fd, int family, QVector<CardLink>& cards)
{
    struct
    {
        nlmsghdr header;
        ifaddrmsg address;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 2;
    request.address.ifa_family = quint8(family);
    QHash<int, int> position;
    for (int i = 0; i < cards.size(); ++i)
        position.insert(cards.at(i).index, i);
    return dump(fd, &request, sizeof request, 2, [&](quint16 type, const char* data, size_t length) {
        if (type != RTM_NEWADDR || length < sizeof(ifaddrmsg))
            return;
        ifaddrmsg address;
        std::memcpy(&address, data, sizeof address);
        const auto at = position.constFind(int(address.ifa_index));
        if (at == position.constEnd())
            return;
        // IFA_LOCAL is the card's own address; IFA_ADDRESS is the far end's on a point-to-point
        // link, and the same as IFA_LOCAL elsewhere (IPv6 sends only IFA_ADDRESS).
        QHostAddress local;
        QHostAddress any;
        const size_t head = aligned(sizeof address);
        if (length < head)
            return;
        forEachAttribute(data + head, length - head, [&](int attribute, const char* payload, size_t size) {
            if (attribute != IFA_LOCAL && attribute != IFA_ADDRESS)
                return;
            QHostAddress ip;
            if (address.ifa_family == AF_INET && size == 4) {
                quint32 value = 0;
                std::memcpy(&value, payload, sizeof value);
                ip.setAddress(ntohl(value));
            } else if (address.ifa_family == AF_INET6 && size == 16) {
                ip.setAddress(reinterpret_cast<const quint8*>(payload));
            } else {
                return;
            }
            (attribute == IFA_LOCAL ? local : any) = ip;
        });
        const QHostAddress& ip = local.isNull() ? any : local;
        if (!ip.isNull())
            cards[*at].addresses.append(ip);
    });
}

}  // namespace

bool CardLink::isLoopback() const
{
    return flags & IFF_LOOPBACK;
}

bool CardLink::isLive() const
{
    return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

namespace CardLinks {

QVector<CardLink> read(int addressFamily)
{
    QVector<CardLink> cards;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return cards;
    if (!readLinks(fd, cards) || !readAddresses(fd, addressFamily, cards))
        cards.clear();
    ::close(fd);
    return cards;
}

const CardLink& wakeCard(const QVector<CardLink>& cards, const CardLink& card)
{
    if (!card.isBridge())
        return card;
    const CardLink* best = nullptr;
    for (const CardLink& port : cards) {
        if (port.master != card.index || port.index == card.index || !port.isLive() || port.mac.isEmpty())
            continue;
        if (!best || (port.isPhysical() && !best->isPhysical()))
            best = &port;
    }
    return best ? *best : card;
}

}  // namespace CardLinks
