/*
 * Reads the machine's network cards and their addresses straight from the kernel over a netlink
 * route socket, and asks the kernel which card routes to given IPv4 destinations. ask() sends one
 * request and walks the answer's messages, handing each body to a callback; forEachAttribute and
 * the small decoders turn attributes into CardLink fields. read() lists the links before the
 * addresses, as addresses are matched to cards by index, and a failure in either step leaves the
 * whole list empty. lowestCard and wakeCard then follow the stacking of cards down to one with a
 * hardware address of its own, and for a bridge to one of its live ports.
 */
#include "cardlinks.h"

#include <QHash>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Kernels before 4.19 ignore the bit and send the counters along.
#ifndef RTEXT_FILTER_SKIP_STATS
#define RTEXT_FILTER_SKIP_STATS (1 << 3)
#endif

// The kernel sends a dump in datagrams of at most 32 KiB when the reader offers that much.
constexpr size_t kDumpBufferBytes = 32768;
// A route question is answered at once; a kernel that does not answer leaves the card unknown.
constexpr int kRouteAnswerMs = 500;

// Rounds up to a multiple of 4, the netlink alignment: 5 gives 8, 8 stays 8.
constexpr size_t aligned(size_t size)
{
    return (size + 3) & ~size_t(3);
}

// Calls fn(type, payload, length) for each attribute of a netlink message's tail.
template <typename Fn>
void forEachAttribute(const char* data, size_t length, Fn fn)
{
    // Each attribute head is copied out so no alignment is assumed; a length shorter than its own
    // head or running past the data ends the walk, so nothing is read beyond the buffer.
    while (length >= sizeof(rtattr)) {
        rtattr attribute;
        std::memcpy(&attribute, data, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length)
            return;
        const size_t head = aligned(sizeof(rtattr));
        // The top bits of the type carry flags that NLA_TYPE_MASK strips; the payload excludes the
        // aligned head, so an attribute with rta_len 8 yields 4 payload bytes.
        fn(attribute.rta_type & NLA_TYPE_MASK, data + head, size_t(attribute.rta_len) - head);
        const size_t step = aligned(attribute.rta_len);
        // The step includes padding, so the last attribute may step past what is left; stopping
        // here keeps the unsigned length from wrapping.
        if (step >= length)
            return;
        data += step;
        length -= step;
    }
}

// Lower-case hex pairs joined by colons: six bytes give "00:1a:2b:3c:4d:5e"; an empty payload
// gives an empty text.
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

// A card's name, read as Qt reads it.
QString text(const char* data, size_t length)
{
    // Stops at the first NUL or at the attribute's end, whichever comes first, so a name without
    // its terminator is still read.
    return QString::fromLatin1(data, int(strnlen(data, length)));
}

// A payload shorter than four bytes reads as 0, which the callers take as no card; the value stays
// in host byte order, as netlink sends these numbers.
quint32 number(const char* data, size_t length)
{
    quint32 value = 0;
    if (length >= sizeof value)
        std::memcpy(&value, data, sizeof value);
    return value;
}

enum class Answer { One, Dump };

// Sends one request (its head filled in here) and hands the body of each message of the answer's
// type to fn: the one answer, or a dump's messages up to its end; false when the kernel refused
// it or the answer could not be read whole.
template <typename Request, typename Fn>
bool ask(int fd, Request& request, quint16 type, Answer answer, quint16 answerType, quint32 seq, Fn fn)
{
    // The head is filled here so each caller builds only the body; nlmsg_len covers the whole
    // request struct, trailing attribute included.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | (answer == Answer::Dump ? NLM_F_DUMP : 0);
    request.header.nlmsg_seq = seq;
    if (::send(fd, &request, sizeof request, 0) != ssize_t(sizeof request))
        return false;
    // A datagram longer than this buffer would be cut, which MSG_TRUNC reports; that is failure,
    // never a partial list.
    alignas(nlmsghdr) char buffer[kDumpBufferBytes];
    for (;;) {
        iovec piece{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A receive timeout, set for route questions, arrives here as a negative count and ends
        // the question with false; so does an end of the socket.
        if (got <= 0 || (message.msg_flags & MSG_TRUNC))
            return false;
        size_t offset = 0;
        // One datagram may carry several messages; each is checked to lie within what was received
        // before its body is handed on.
        while (offset + sizeof(nlmsghdr) <= size_t(got)) {
            nlmsghdr header;
            std::memcpy(&header, buffer + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size_t(got))
                return false;
            // Messages of other sequence numbers, such as a late answer to an earlier question,
            // are skipped; NLMSG_DONE ends a dump with success and NLMSG_ERROR ends the request
            // with failure.
            if (header.nlmsg_seq == seq) {
                if (header.nlmsg_type == NLMSG_DONE)
                    return true;
                if (header.nlmsg_type == NLMSG_ERROR)
                    return false;
                const size_t head = aligned(sizeof header);
                if (header.nlmsg_type == answerType) {
                    fn(buffer + offset + head, size_t(header.nlmsg_len) - head);
                    // A single answer is done at its first matching message; a dump reads further
                    // datagrams until its NLMSG_DONE.
                    if (answer == Answer::One)
                        return true;
                }
            }
            offset += aligned(header.nlmsg_len);
        }
    }
}

// Copies a message body's fixed part; false when the body is too short for it.
template <typename Fixed>
bool fixedPart(const char* data, size_t length, Fixed& fixed)
{
    // The body must hold the fixed part with its padding, as the attributes begin only after it.
    if (length < aligned(sizeof fixed))
        return false;
    std::memcpy(&fixed, data, sizeof fixed);
    return true;
}

// Lists every link once, taking its index, flags, name, hardware address, master, lower link and
// kind; sequence 1 tells this dump's messages apart from those of the address dump.
bool readLinks(int fd, QVector<CardLink>& cards)
{
    struct
    {
        nlmsghdr header;
        ifinfomsg info;
        rtattr maskAttribute;
        quint32 mask;
    } request{};
    request.info.ifi_family = AF_UNSPEC;
    // The counters are most of a link's message and nothing here needs them.
    request.maskAttribute.rta_len = sizeof request.maskAttribute + sizeof request.mask;
    request.maskAttribute.rta_type = IFLA_EXT_MASK;
    request.mask = RTEXT_FILTER_SKIP_STATS;
    return ask(fd, request, RTM_GETLINK, Answer::Dump, RTM_NEWLINK, 1, [&cards](const char* data, size_t length) {
        ifinfomsg info;
        if (!fixedPart(data, length, info))
            return;
        CardLink card;
        card.index = info.ifi_index;
        card.flags = info.ifi_flags;
        bool lowerElsewhere = false;
        const size_t head = aligned(sizeof info);
        // The attributes start after the fixed part padded to 4 bytes.
        forEachAttribute(data + head, length - head, [&](int attribute, const char* payload, size_t size) {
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
            case IFLA_LINK:
                card.lower = int(number(payload, size));
                break;
            case IFLA_LINK_NETNSID:
                lowerElsewhere = true;
                break;
            case IFLA_LINKINFO:
                // IFLA_LINKINFO nests attributes of its own; only the kind, such as "bridge" or
                // "vlan", is kept, cut at its NUL.
                forEachAttribute(payload, size, [&card](int inner, const char* kind, size_t kindSize) {
                    if (inner == IFLA_INFO_KIND)
                        card.kind = QByteArray(kind, int(strnlen(kind, kindSize)));
                });
                break;
            default:
                break;
            }
        });
        // The index is then one of that namespace's, and may be another card's here.
        if (lowerElsewhere)
            card.lower = 0;
        cards.append(card);
    });
}

// Dumps the addresses of one family and appends each to the card with its index; an address whose
// index the link dump did not list is dropped, and the index map makes each match a single lookup.
bool readAddresses(int fd, int family, QVector<CardLink>& cards)
{
    struct
    {
        nlmsghdr header;
        ifaddrmsg address;
    } request{};
    request.address.ifa_family = quint8(family);
    QHash<int, int> position;
    for (int i = 0; i < cards.size(); ++i)
        position.insert(cards.at(i).index, i);
    return ask(fd, request, RTM_GETADDR, Answer::Dump, RTM_NEWADDR, 2, [&](const char* data, size_t length) {
        ifaddrmsg address;
        if (!fixedPart(data, length, address))
            return;
        const auto at = position.constFind(int(address.ifa_index));
        if (at == position.constEnd())
            return;
        // IFA_LOCAL is the card's own address; IFA_ADDRESS is the far end's on a point-to-point
        // link, and the same as IFA_LOCAL elsewhere (IPv6 sends only IFA_ADDRESS).
        QHostAddress local;
        QHostAddress any;
        const size_t head = aligned(sizeof address);
        forEachAttribute(data + head, length - head, [&](int attribute, const char* payload, size_t size) {
            if (attribute != IFA_LOCAL && attribute != IFA_ADDRESS)
                return;
            QHostAddress ip;
            // An IPv4 payload is in network order while QHostAddress takes host order, hence
            // ntohl; any other family or size leaves the attribute unused.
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
        QNetworkAddressEntry entry;
        // IFA_LOCAL wins when present, so a point-to-point card gets its own address and not its
        // peer's; an entry with neither attribute is skipped.
        entry.setIp(local.isNull() ? any : local);
        if (entry.ip().isNull())
            return;
        entry.setPrefixLength(address.ifa_prefixlen);
        cards[*at].addresses.append(entry);
    });
}

}  // namespace

bool CardLink::isLoopback() const
{
    return flags & IFF_LOOPBACK;
}

bool CardLink::isUp() const
{
    // IFF_UP is the card being enabled and IFF_RUNNING its link being operational; an enabled card
    // without a working link counts as not up.
    return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

bool CardLink::isLive() const
{
    return isUp() && !isLoopback();
}

namespace CardLinks {

// A socket that cannot be opened gives an empty list, as does a failure of either dump; the socket
// lasts for this one reading.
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

// The index is first turned into the card's current name, which SIOCGIFFLAGS looks cards up by; an
// index no longer in use, or a failing flags query, gives Gone.
LinkState linkState(int fd, int index)
{
    ifreq request{};
    request.ifr_ifindex = index;
    if (::ioctl(fd, SIOCGIFNAME, &request) != 0)
        return LinkState::Gone;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return LinkState::Gone;
    const unsigned flags = unsigned(request.ifr_flags);
    return (flags & IFF_UP) && (flags & IFF_RUNNING) ? LinkState::Live : LinkState::Down;
}

// A one-off reading: its socket is opened and closed within this call.
QVector<int> routeCards(const QVector<quint32>& destinations)
{
    RouteQuestions questions;
    return questions.routeCards(destinations);
}

RouteQuestions::~RouteQuestions()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QVector<int> RouteQuestions::routeCards(const QVector<quint32>& destinations)
{
    // Each result starts as 0, what a destination gets when the kernel gives no outgoing card or
    // no answer in time; results keep the destinations' order.
    QVector<int> found(destinations.size(), 0);
    if (destinations.isEmpty())
        return found;
    // The lock serialises questions, so one call does not read the answers to another thread's
    // questions on the shared socket.
    QMutexLocker locker(&m_lock);
    // A kernel that refused the socket once is not asked again for this reading.
    if (m_fd < 0 && !m_failed) {
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        m_failed = m_fd < 0;
        if (m_fd >= 0) {
            // Each receive waits at most 500 ms: 0 seconds and 500000 microseconds.
            const timeval wait{0, kRouteAnswerMs * 1000};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
    }
    if (m_fd < 0)
        return found;
    const int fd = m_fd;
    for (int i = 0; i < destinations.size(); ++i) {
        struct
        {
            nlmsghdr header;
            rtmsg route;
            rtattr dstAttribute;
            quint32 dst;
        } request{};
        request.route.rtm_family = AF_INET;
        // A 32-bit prefix asks for the route the kernel would choose for that one address.
        request.route.rtm_dst_len = 32;
        // RTA_LENGTH gives the 4-byte head plus the 4-byte address, 8 bytes.
        request.dstAttribute.rta_len = RTA_LENGTH(sizeof request.dst);
        request.dstAttribute.rta_type = RTA_DST;
        request.dst = htonl(destinations.at(i));
        // Numbered on through the socket's life: a late answer to an earlier question is not
        // taken for this one's.
        ask(fd, request, RTM_GETROUTE, Answer::One, RTM_NEWROUTE, ++m_sequence, [&](const char* data, size_t length) {
            rtmsg route;
            if (!fixedPart(data, length, route))
                return;
            const size_t head = aligned(sizeof route);
            forEachAttribute(data + head, length - head, [&](int attribute, const char* payload, size_t size) {
                // RTA_OIF is the outgoing card's index; a route without it leaves the result at 0.
                if (attribute == RTA_OIF)
                    found[i] = int(number(payload, size));
            });
        });
    }
    return found;
}

// Walks down while the card reached has isMadeOnLower and a nonzero lower index, stopping at a
// lower card that is not listed or has no hardware address; the last card reached is returned. A
// chain more than 8 steps deep gives back the starting card. For card A on B, with B on nothing, A
// gives B.
const CardLink& lowestCard(const QVector<CardLink>& cards, const CardLink& card)
{
    // The kernel stacks cards at most 8 deep.
    constexpr int kMostLevels = 8;
    const CardLink* at = &card;
    for (int level = 0; at->isMadeOnLower() && at->lower != 0; ++level) {
        if (level == kMostLevels)
            return card;
        const CardLink* lower = nullptr;
        for (const CardLink& other : cards) {
            if (other.index == at->lower) {
                lower = &other;
                break;
            }
        }
        if (!lower || lower->mac.isEmpty())
            break;
        at = lower;
    }
    return *at;
}

// For a bridge, takes a live port with a hardware address whose master is the bridge, preferring
// one for which isPhysical holds; among equals the first found stays, and with no such port the
// bridge itself is returned.
const CardLink& wakeCard(const QVector<CardLink>& cards, const CardLink& card)
{
    const CardLink& lowest = lowestCard(cards, card);
    if (!lowest.isBridge())
        return lowest;
    const CardLink* best = nullptr;
    for (const CardLink& port : cards) {
        if (port.master != lowest.index || port.index == lowest.index || !port.isLive() || port.mac.isEmpty())
            continue;
        if (!best || (port.isPhysical() && !best->isPhysical()))
            best = &port;
    }
    return best ? *best : lowest;
}

}  // namespace CardLinks
