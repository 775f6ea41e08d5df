#include "startdeliveries.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>


namespace {

constexpr quint32 kLoopbackNet = 0x7F000000;
constexpr quint32 kLoopbackMask = 0xFF000000;

const CardNetwork* liveNetworkOf(quint32 ip, const CardNetworks& cards)
{
    for (const CardNetwork* network : cards.networksOf(ip)) {
        if (network->live)
            return network;
    }
    return nullptr;
}

QString networkText(const CardNetwork& network)
{
    return network.card + QLatin1Char(' ') + QHostAddress(network.address).toString() + QLatin1Char('/')
           + QString::number(network.prefixLength);
}

}  // namespace

QString StartDeliveries::Item::describe() const
{
    switch (kind) {
    case Kind::Tcp:
        return QStringLiteral("开馆指令TCP ") + address + QLatin1Char(':') + QString::number(port);
    case Kind::Udp:
        return QStringLiteral("开馆指令UDP ") + address + QLatin1Char(':') + QString::number(port);
    case Kind::Wake:
        break;
    }
    return QStringLiteral("终端") + name + QStringLiteral("的网络唤醒（MAC: ") + mac + QStringLiteral("）");
}

StartDeliveries::Way StartDeliveries::judge(const Item& item, const CardNetworks& cards)
{
    const quint32 ip = item.destination;
    if (item.kind != Kind::Wake && (ip & kLoopbackMask) == kLoopbackNet)
        return Way::Local;
    if (ip != 0 && cards.isOwnAddress(ip))
        return Way::Local;
    const QVector<const CardNetwork*> networks = cards.networksOf(ip);
    if (!networks.isEmpty())
        return liveNetworkOf(ip, cards) ? Way::Network : Way::Hold;
    // A terminal's packet has no routes to take: it goes out of every card that is up.
    if (item.kind == Kind::Wake && !cards.hasLiveNetwork())
        return Way::Hold;
    return Way::Routes;
}

StartDeliveries::State StartDeliveries::holdState(const Item& item, const CardNetworks& cards) const
{
    return cards.networksOf(item.destination).isEmpty() ? State::HeldForAnyCard : State::HeldForNetwork;
}

StartDeliveries::Way StartDeliveries::offer(const Item& item, const CardNetworks& cards, int* index)
{
    const Way way = judge(item, cards);
    QMutexLocker locker(&m_lock);
    *index = -1;
    if (m_over)
        return Way::Hold;
    Entry entry{item, State::InFlight, way};
    if (way == Way::Hold) {
        entry.state = holdState(item, cards);
        logHeld(entry, cards);
    } else {
        if (way == Way::Routes)
            logRouted(item);
        *index = m_entries.size();
    }
    m_entries.append(entry);
    return way;
}

void StartDeliveries::sent(int index, bool delivered)
{
    QMutexLocker locker(&m_lock);
    // After a close or the end of the watch nothing is tracked any more.
    if (m_over || index < 0 || index >= m_entries.size() || m_entries.at(index).state != State::InFlight)
        return;
    Entry& entry = m_entries[index];
    // What went by the PC's routes went elsewhere than its network, unless it was a TCP command
    // that got through; a destination no network can hold is never due again.
    const bool final = entry.way != Way::Routes || entry.item.destination == 0
                       || (entry.item.kind == Kind::Tcp && delivered);
    entry.state = final ? State::Done : State::Routed;
}

void StartDeliveries::firstGoingDone()
{
    QMutexLocker locker(&m_lock);
    m_firstGoingDone = true;
}

bool StartDeliveries::isFirstGoingDone() const
{
    QMutexLocker locker(&m_lock);
    return m_firstGoingDone;
}

bool StartDeliveries::isDue(const Entry& entry, const CardNetworks& cards)
{
    switch (entry.state) {
    case State::HeldForNetwork:
    case State::Routed:
        return liveNetworkOf(entry.item.destination, cards) != nullptr;
    case State::HeldForAnyCard:
        return cards.hasLiveNetwork();
    case State::InFlight:
    case State::Done:
        break;
    }
    return false;
}

std::optional<StartDeliveries::Due> StartDeliveries::nextDue(const CardNetworks& cards)
{
    QMutexLocker locker(&m_lock);
    if (m_over || !m_firstGoingDone)
        return std::nullopt;
    for (int i = 0; i < m_entries.size(); ++i) {
        Entry& entry = m_entries[i];
        if (!isDue(entry, cards))
            continue;
        const State before = entry.state;
        const Way way = judge(entry.item, cards);
        if (way == Way::Hold) {
            // Its network is there now, but its card is not up yet.
            entry.state = holdState(entry.item, cards);
            if (before != entry.state)
                logHeld(entry, cards);
            continue;
        }
        if (way == Way::Local) {
            // This PC's own address now: it went with the first going.
            entry.state = State::Done;
            continue;
        }
        entry.state = State::InFlight;
        entry.way = way;
        logGoing(entry, before, cards);
        return Due{entry.item, way, i};
    }
    return std::nullopt;
}

bool StartDeliveries::hasLeft() const
{
    QMutexLocker locker(&m_lock);
    if (m_over)
        return false;
    if (!m_firstGoingDone)
        return true;
    for (const Entry& entry : m_entries) {
        if (entry.state != State::Done)
            return true;
    }
    return false;
}

bool StartDeliveries::isDue(const CardNetworks& cards) const
{
    QMutexLocker locker(&m_lock);
    if (m_over || !m_firstGoingDone)
        return false;
    for (const Entry& entry : m_entries) {
        if (isDue(entry, cards))
            return true;
    }
    return false;
}

bool StartDeliveries::claimDelivery()
{
    return m_deliveryQueued.testAndSetOrdered(0, 1);
}

void StartDeliveries::deliveryStarted()
{
    m_deliveryQueued.storeRelease(0);
}

void StartDeliveries::drop()
{
    QMutexLocker locker(&m_lock);
    if (m_over)
        return;
    m_over = true;
    int held = 0;
    for (const Entry& entry : qAsConst(m_entries))
        held += entry.state == State::HeldForNetwork || entry.state == State::HeldForAnyCard ? 1 : 0;
    if (held > 0)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，启动开馆中暂缓的%1条开馆指令和网络唤醒不再发送").arg(held);
    m_entries.clear();
}

void StartDeliveries::expire()
{
    QMutexLocker locker(&m_lock);
    m_over = true;
    m_entries.clear();
}

void StartDeliveries::logHeld(const Entry& entry, const CardNetworks& cards) const
{
    if (entry.state == State::HeldForAnyCard) {
        qDebug().noquote() << QStringLiteral("本机没有连通的网卡，暂缓") + entry.item.describe()
                                  + QStringLiteral("，有网卡连通后发送");
        return;
    }
    const QVector<const CardNetwork*> networks = cards.networksOf(entry.item.destination);
    const QString card = networks.isEmpty() ? QString() : networkText(*networks.first());
    qDebug().noquote() << QStringLiteral("目标所在网段的网卡%1未连通，暂缓").arg(card) + entry.item.describe()
                              + QStringLiteral("，连通后发送");
}

void StartDeliveries::logRouted(const Item& item) const
{
    if (item.kind == Kind::Wake)
        qDebug().noquote() << (item.destination == 0 ? QStringLiteral("终端没有地址，从所有连通的网卡发送")
                                                     : QStringLiteral("目标地址不在本机任何网卡的网段，从所有连通的网卡发送"))
                                      + item.describe();
    else if (item.destination != 0)
        qDebug().noquote() << QStringLiteral("目标地址不在本机任何网卡的网段，经路由发送") + item.describe();
}

void StartDeliveries::logGoing(const Entry& entry, State before, const CardNetworks& cards) const
{
    const CardNetwork* live = liveNetworkOf(entry.item.destination, cards);
    const QString card = live ? networkText(*live) : QString();
    if (before == State::Routed)
        qDebug().noquote() << QStringLiteral("网卡%1的网段已包含目标地址，此前经路由发出的").arg(card)
                                  + entry.item.describe() + QStringLiteral("再次发往该网段");
    else if (live)
        qDebug().noquote() << QStringLiteral("网卡%1已连通，发送启动开馆时暂缓的").arg(card) + entry.item.describe();
    else
        qDebug().noquote() << QStringLiteral("已有网卡连通，发送启动开馆时暂缓的") + entry.item.describe();
}
