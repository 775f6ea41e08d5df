#include "wake_drain.h"

#include "cardlinks.h"

#include <QDebug>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for about twenty packets on each card (the system doubles it for its bookkeeping).
constexpr int kSendBuffer = 8192;

}  // namespace

struct WakeDrain::Job
{
    QVector<WakeTerminal> terminals;
    WakeRoute route;
    std::function<void()> finished;
    int epoch = -1;
    // Its terminals have been handed their packets (and are let go).
    bool routed = false;
    // Its packets in the cards' queues.
    int packets = 0;
};

// A terminal whose caller wants to hear how its packets went.
struct WakeDrain::TerminalSend
{
    // Its packets not ended yet.
    int left = 0;
    bool allSent = true;
    QVector<WakeTarget> stalled;
    QVector<WakeTarget> linkLost;
    WakeSent sent;
};

struct WakeDrain::Packet
{
    std::shared_ptr<Job> job;
    // Null when nobody asked to hear of it.
    std::shared_ptr<TerminalSend> terminal;
    QString name;
    QString mac;
    QByteArray bytes;
    WakeTarget target;
};

struct WakeDrain::Card
{
    Card(int cardIndex, const QString& cardName) : index(cardIndex), name(cardName) {}
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // A card may be let go inside its own notifier: the notifier and the timer are switched off
    // at once and freed later.
    ~Card()
    {
        if (room) {
            room->setEnabled(false);
            room->deleteLater();
        }
        if (stall) {
            stall->stop();
            stall->deleteLater();
        }
        if (fd >= 0)
            ::close(fd);
    }

    int index = 0;
    QString name;
    int fd = -1;
    QSocketNotifier* room = nullptr;
    QTimer* stall = nullptr;
    std::deque<Packet> packets;
};

WakeDrain::WakeDrain(QObject* parent) : QObject(parent) {}

WakeDrain::~WakeDrain() = default;

void WakeDrain::setStallMs(int ms)
{
    m_stallMs = ms;
}

int WakeDrain::packetCount() const
{
    int count = 0;
    for (const auto& entry : m_cards)
        count += int(entry.second->packets.size());
    return count;
}

int WakeDrain::pendingCount() const
{
    int count = packetCount();
    for (const std::shared_ptr<Job>& job : m_bursts)
        count += job->terminals.size();
    return count;
}

bool WakeDrain::isEnded(const Job& job) const
{
    return job.epoch >= 0 && job.epoch < m_endedBefore;
}

void WakeDrain::queue(Burst burst)
{
    auto job = std::make_shared<Job>();
    job->terminals = std::move(burst.terminals);
    job->route = std::move(burst.route);
    job->finished = std::move(burst.finished);
    job->epoch = burst.epoch;
    m_bursts.enqueue(job);
    pump();
}

void WakeDrain::pump()
{
    // A callback of the burst may queue more; the pass under way takes it.
    if (m_pumping)
        return;
    m_pumping = true;
    // Each turn looks afresh for a burst not yet routed: a callback of one may have ended others.
    for (;;) {
        std::shared_ptr<Job> next;
        for (const std::shared_ptr<Job>& job : qAsConst(m_bursts)) {
            if (!job->routed) {
                next = job;
                break;
            }
        }
        if (!next)
            break;
        route(next);
    }
    QVector<Card*> cards;
    cards.reserve(int(m_cards.size()));
    for (const auto& entry : m_cards)
        cards.append(entry.second.get());
    for (Card* card : qAsConst(cards))
        drain(card);
    finishJobs();
    forgetGoneCards();
    m_pumping = false;
}

// A card that is gone (a tunnel or an adapter that comes and goes gets a new number each time) is
// never named again: its socket is let go once it holds nothing, so none pile up over the weeks.
void WakeDrain::forgetGoneCards()
{
    char name[IF_NAMESIZE];
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        const Card& card = *it->second;
        if (card.index == 0 || !card.packets.empty() || ::if_indextoname(unsigned(card.index), name))
            ++it;
        else
            it = m_cards.erase(it);
    }
}

// Each card takes its packets at its own pace, so where a terminal's packet goes is asked as its
// burst begins; every card's queue keeps the order the packets were handed over in.
void WakeDrain::route(const std::shared_ptr<Job>& job)
{
    job->routed = true;
    const QVector<WakeTerminal> terminals = std::exchange(job->terminals, QVector<WakeTerminal>());
    const WakeRoute route = std::exchange(job->route, nullptr);
    for (int i = 0; i < terminals.size(); ++i) {
        const WakeTerminal& terminal = terminals.at(i);
        WakeSent sent;
        const QVector<WakeTarget> targets = route ? route(terminal, &sent) : QVector<WakeTarget>();
        if (targets.isEmpty())
            continue;
        std::shared_ptr<TerminalSend> send;
        if (sent) {
            send = std::make_shared<TerminalSend>();
            send->left = targets.size();
            send->sent = sent;
        }
        for (const WakeTarget& target : targets) {
            card(target)->packets.push_back({job, send, terminal.name, terminal.mac, terminal.packet, target});
            ++job->packets;
        }
    }
}

WakeDrain::Card* WakeDrain::card(const WakeTarget& target)
{
    std::unique_ptr<Card>& card = m_cards[target.interfaceIndex];
    if (!card)
        card = std::make_unique<Card>(target.interfaceIndex, target.card);
    return card.get();
}

bool WakeDrain::openSocket(Card* card, int* error)
{
    if (card->fd >= 0)
        return true;
    card->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (card->fd < 0) {
        *error = errno;
        return false;
    }
    const int on = 1;
    ::setsockopt(card->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // A short queue in the system: on a slow card, whatever else the host sends there (the answer
    // to a panel's ARP question, a close's datagrams, a client's answers) waits behind a few
    // packets of the burst, not seconds of them.
    ::setsockopt(card->fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    card->room = new QSocketNotifier(card->fd, QSocketNotifier::Write, this);
    card->room->setEnabled(false);
    connect(card->room, &QSocketNotifier::activated, this, [this, card] {
        card->room->setEnabled(false);
        pump();
    });
    card->stall = new QTimer(this);
    card->stall->setSingleShot(true);
    connect(card->stall, &QTimer::timeout, this, [this, card] { endCard(card, CardEnd::Stalled); });
    return true;
}

void WakeDrain::drain(Card* card)
{
    // Waiting for the card to have room again.
    if (card->packets.empty() || (card->room && card->room->isEnabled()))
        return;
    int error = 0;
    const bool socketMade = openSocket(card, &error);
    // A card without its link still takes packets (the system drops them): its link is asked
    // before each pass of writes, not left to a notice that may come after the socket has room.
    if (socketMade && card->index > 0) {
        const CardLinks::LinkState link = CardLinks::linkState(card->fd, card->index);
        if (link != CardLinks::LinkState::Live) {
            endCard(card, link == CardLinks::LinkState::Gone ? CardEnd::Gone : CardEnd::LinkLost);
            return;
        }
    }
    while (!card->packets.empty()) {
        if (socketMade)
            error = send(card, card->packets.front());
        if (error == EAGAIN) {
            // The card has not drained what it holds: on when it has room again.
            card->room->setEnabled(true);
            if (!card->stall->isActive())
                card->stall->start(m_stallMs);
            return;
        }
        if (error == ENODEV || error == ENXIO || error == ENETDOWN) {
            // The card went, or lost its link, since its link was asked.
            endCard(card, error == ENETDOWN ? CardEnd::LinkLost : CardEnd::Gone);
            return;
        }
        if (card->stall)
            card->stall->stop();
        const Packet packet = std::move(card->packets.front());
        card->packets.pop_front();
        const QString where = QHostAddress(packet.target.address).toString() + QStringLiteral("（网卡")
                              + packet.target.card + QStringLiteral("）");
        if (error != 0)
            qDebug().noquote() << QStringLiteral("网络唤醒智能终端失败") << packet.name << QStringLiteral("MAC:")
                               << packet.mac << where << qt_error_string(error);
        else
            qDebug().noquote() << QStringLiteral("网络唤醒智能终端") << packet.name << QStringLiteral("MAC:")
                               << packet.mac << QStringLiteral("发往") << where;
        packetEnded(packet, error == 0, nullptr);
    }
    if (card->stall)
        card->stall->stop();
}

// The packet is written to the socket's descriptor, so that the system's own reason for a failure
// is at hand. The card goes with the packet: a broadcast leaves out of it whatever the routes say.
int WakeDrain::send(Card* card, const Packet& packet)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(packet.target.address);
    iovec bytes{const_cast<char*>(packet.bytes.constData()), size_t(packet.bytes.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    if (packet.target.interfaceIndex > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = packet.target.interfaceIndex;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(card->fd, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(packet.bytes.size()))
            return 0;
        const int error = sent < 0 ? errno : EMSGSIZE;
        if (error == EINTR)
            continue;
        return error == EWOULDBLOCK ? EAGAIN : error;
    }
}

// `end`: why the packet's card ended it unsent; null for a packet written or refused.
void WakeDrain::packetEnded(const Packet& packet, bool sent, CardEnd* end)
{
    --packet.job->packets;
    if (!packet.terminal)
        return;
    TerminalSend& terminal = *packet.terminal;
    --terminal.left;
    terminal.allSent = terminal.allSent && sent;
    if (end)
        (*end == CardEnd::Stalled ? terminal.stalled : terminal.linkLost).append(packet.target);
    if (terminal.left == 0) {
        if (const WakeSent report = std::exchange(terminal.sent, nullptr))
            report(terminal.allSent, terminal.stalled, terminal.linkLost);
    }
}

// Openings finish in the order they were handed over, each once its last packet has ended; an
// ended one is let go.
void WakeDrain::finishJobs()
{
    while (!m_bursts.isEmpty()) {
        const std::shared_ptr<Job> job = m_bursts.head();
        const bool ended = isEnded(*job);
        if (!ended && (!job->routed || job->packets > 0))
            return;
        m_bursts.dequeue();
        // A close ended it: it never finishes.
        if (ended)
            continue;
        if (const std::function<void()> finished = std::exchange(job->finished, nullptr))
            finished();
    }
}

// The other cards are not held up by this one, and a later opening tries it afresh.
void WakeDrain::endCard(Card* card, CardEnd end)
{
    if (card->room) {
        card->room->setEnabled(false);
        card->stall->stop();
    }
    const std::deque<Packet> packets = std::exchange(card->packets, std::deque<Packet>());
    if (packets.empty())
        return;
    if (end == CardEnd::Stalled)
        qDebug().noquote() << QStringLiteral("网络唤醒发送中止：网卡%1已%2秒未能发出数据包（%3），%4个网络唤醒未发送")
                                  .arg(card->name)
                                  .arg(m_stallMs / 1000)
                                  .arg(qt_error_string(EAGAIN))
                                  .arg(packets.size());
    else if (end == CardEnd::Gone)
        qDebug().noquote() << QStringLiteral("网络唤醒发送中止：网卡%1已不存在，%2个网络唤醒未发送").arg(card->name).arg(packets.size());
    else
        qDebug().noquote() << QStringLiteral("网络唤醒发送中止：网卡%1连接已断开，%2个网络唤醒未发送").arg(card->name).arg(packets.size());
    for (const Packet& packet : packets)
        packetEnded(packet, false, &end);
    finishJobs();
}

// What of the ended openings has not gone: bursts not yet routed and packets still queued. The
// packets the system already holds go on.
int WakeDrain::endOpeningsBefore(int mark)
{
    m_endedBefore = qMax(m_endedBefore, mark);
    int dropped = 0;
    for (auto it = m_bursts.begin(); it != m_bursts.end();) {
        if (!isEnded(**it)) {
            ++it;
            continue;
        }
        dropped += (*it)->terminals.size();
        it = m_bursts.erase(it);
    }
    for (const auto& entry : m_cards) {
        Card& card = *entry.second;
        for (auto it = card.packets.begin(); it != card.packets.end();) {
            if (isEnded(*it->job)) {
                ++dropped;
                it = card.packets.erase(it);
            } else {
                ++it;
            }
        }
        if (card.packets.empty() && card.room) {
            card.room->setEnabled(false);
            card.stall->stop();
        }
    }
    return dropped;
}
