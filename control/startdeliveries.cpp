/*
 * Tracks the commands and network-wake packets of one start-up so that each can reach its device
 * once a way to it exists. offer judges an item's way (this PC, a card's network, routes,
 * broadcast, name resolution, or held) and either starts the item or keeps it held. sent, wakeSent
 * and resolved report how a going ended, and nextDue, once firstGoingDone has been called, hands
 * back one held or watched entry at a time as cards, routes or names change. The watched
 * DeviceSender's request events, kept per device, let it end or hold an entry when a later
 * request's command to the same device was delivered or is still with the sender. Shared state
 * sits behind m_lock; drop or expire ends the tracking for good, and expire names what never
 * arrived.
 */
#include "startdeliveries.h"

#include "device_address.h"
#include "device_sender.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>

#include <chrono>

namespace {

constexpr quint32 kLoopbackNet = 0x7F000000;
constexpr quint32 kLoopbackMask = 0xFF000000;

// The first live network among those containing ip; null when ip is in no card's network or all of
// those networks are down.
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

// A network a packet goes to: its first address and prefix, whichever card holds it.
quint64 networkKey(const WakeTarget& target)
{
    return quint64(target.network) << 8 | quint64(quint8(target.prefixLength));
}

// The networks that are up, as their packets would go.
QSet<quint64> liveNetworks(const CardNetworks& cards)
{
    // Compared as sets in isDue and nextDue to tell whether the live networks changed since a
    // failed name lookup.
    QSet<quint64> keys;
    for (const WakeTarget& target : cards.wakeTargets(0))
        keys.insert(networkKey(target));
    return keys;
}

}  // namespace

// Either function may be empty; an empty one falls back to the real card list or a steady clock in
// milliseconds.
StartDeliveries::StartDeliveries(std::function<qint64()> clockMs, std::function<CardNetworks()> currentCards)
    : m_clockMs(std::move(clockMs)), m_currentCards(std::move(currentCards))
{
    if (!m_currentCards)
        m_currentCards = [] { return CardNetworks::current(); };
    if (!m_clockMs) {
        m_clockMs = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
    }
}

StartDeliveries::~StartDeliveries()
{
    // Ends the watch so the sender no longer calls the lambda that captured this object.
    if (m_followed)
        m_followed->unwatchRequests(m_followId);
}

quint64 StartDeliveries::request() const
{
    // The acquire load pairs with the release store in followRequestsOf, so another thread reads
    // the reserved number.
    return m_request.loadAcquire();
}

void StartDeliveries::followRequestsOf(DeviceSender* sender)
{
    m_followed = sender;
    // Reserves this start-up's own request number. Events for other requests are recorded too,
    // keyed by device, and "later" means a higher number.
    m_request.storeRelease(sender->reserveRequest());
    m_followId = sender->watchRequests([this](const DeviceSender::RequestEvent& event) {
        if (event.kind == DeviceSender::RequestEvent::Kind::HandedOver)
            requestHandedOver(event.tcp, event.address, event.port, event.request);
        else
            requestEnded(event.tcp, event.address, event.port, event.request, event.delivered);
    });
}

void StartDeliveries::requestHandedOver(bool tcp, const QString& address, quint16 port, quint64 request)
{
    QMutexLocker locker(&m_lock);
    // Counts commands rather than flagging them because one request may hand several commands for
    // one device to the sender.
    if (!m_over)
        ++m_withSender[DeviceSender::deviceKey(tcp, address, port)][request];
}

void StartDeliveries::requestEnded(bool tcp, const QString& address, quint16 port, quint64 request, bool delivered)
{
    const QString device = DeviceSender::deviceKey(tcp, address, port);
    {
        QMutexLocker locker(&m_lock);
        if (m_over)
            return;
        auto waiting = m_withSender.find(device);
        if (waiting != m_withSender.end()) {
            auto count = waiting->find(request);
            // A count that reaches zero is removed, and so is a device with nothing left, so
            // laterWaits sees only requests still with the sender.
            if (count != waiting->end() && --*count <= 0)
                waiting->erase(count);
            if (waiting->isEmpty())
                m_withSender.erase(waiting);
        }
        // m_deliveredBy keeps the highest request delivered per device; an older or equal delivery
        // changes nothing.
        if (!delivered || m_deliveredBy.value(device) >= request)
            return;
    }
    // A datagram written reached the device only out of a card that had its link and an address
    // toward it: one written into a card without its link is dropped by the system.
    if (!tcp) {
        Item item;
        item.address = address;
        item.destination = QHostAddress(address).toIPv4Address();
        // The lock is released during this check, which reads the current cards. Network, Routes
        // and Local count as arrived; any other way leaves the delivery unrecorded.
        const Way way = judge(item, m_currentCards());
        if (way != Way::Network && way != Way::Routes && way != Way::Local)
            return;
    }
    QMutexLocker locker(&m_lock);
    // qMax again, since another event may have raised the value while the lock was free.
    if (!m_over)
        m_deliveredBy[device] = qMax(m_deliveredBy.value(device), request);
}

bool StartDeliveries::laterWaits(const Entry& entry) const
{
    // Wake items have no device key and are never held back for a later request.
    if (entry.item.kind == Kind::Wake)
        return false;
    const auto waiting = m_withSender.constFind(entry.device);
    if (waiting == m_withSender.cend())
        return false;
    for (auto it = waiting->cbegin(); it != waiting->cend(); ++it) {
        // Any request numbered above the entry's that still has a command with the sender holds
        // the entry.
        if (it.key() > entry.item.request)
            return true;
    }
    return false;
}

bool StartDeliveries::laterDelivered(const Entry& entry) const
{
    // Example: an entry of request 3 on a device last delivered by request 5 gives true; a
    // delivery by request 3 itself gives false.
    return entry.item.kind != Kind::Wake && m_deliveredBy.value(entry.device) > entry.item.request;
}

void StartDeliveries::endForLater(Entry& entry)
{
    // wentBefore chooses between "not sent again" and "not sent".
    qDebug().noquote() << (entry.wentBefore ? QStringLiteral("已有发往该设备的新指令，不再再次发送")
                                            : QStringLiteral("已有发往该设备的新指令，不再发送"))
                                  + entry.item.describe();
    entry.state = State::Done;
}

void StartDeliveries::holdForLater(Entry& entry)
{
    // Logs only on the first hold, so repeated checks by nextDue stay quiet.
    if (entry.state != State::HeldForLater)
        qDebug().noquote() << QStringLiteral("发往该设备的新指令尚未发送完毕，暂缓") + entry.item.describe()
                                  + QStringLiteral("，新指令未能送达时再发送");
    entry.state = State::HeldForLater;
}

bool StartDeliveries::admit(int index)
{
    QMutexLocker locker(&m_lock);
    // Called just before a command actually goes. Only an InFlight entry may go, and later
    // requests are checked again because they may have moved on since offer.
    if (m_over || index < 0 || index >= m_entries.size() || m_entries.at(index).state != State::InFlight)
        return false;
    Entry& entry = m_entries[index];
    if (laterDelivered(entry)) {
        endForLater(entry);
        return false;
    }
    if (laterWaits(entry)) {
        holdForLater(entry);
        return false;
    }
    // Marks that the entry went, so a later endForLater logs that it is not sent again.
    entry.wentBefore = true;
    return true;
}

QString StartDeliveries::Item::describe() const
{
    switch (kind) {
    case Kind::Tcp:
        // A named TCP target that has resolved shows both the name and its address.
        if (isNamed() && destination != 0)
            return QStringLiteral("开馆指令TCP %1（%2）:%3").arg(address.trimmed(), QHostAddress(destination).toString()).arg(port);
        return QStringLiteral("开馆指令TCP ") + address.trimmed() + QLatin1Char(':') + QString::number(port);
    case Kind::Udp:
        return QStringLiteral("开馆指令UDP ") + address.trimmed() + QLatin1Char(':') + QString::number(port);
    case Kind::Wake:
        break;
    }
    // Wake items are described by terminal name and MAC.
    return QStringLiteral("终端") + name + QStringLiteral("的网络唤醒（MAC: ") + mac + QStringLiteral("）");
}

QString StartDeliveries::Item::sendAddress() const
{
    // A named TCP target goes to its resolved address once it has one; before that, and for every
    // other item, the address text is used.
    return isNamed() && destination != 0 ? QHostAddress(destination).toString() : address;
}

bool StartDeliveries::Item::isNamed() const
{
    // Only TCP items can carry a host name; UDP and wake addresses are taken as given.
    return kind == Kind::Tcp && DeviceAddress::of(address).kind == DeviceAddress::Kind::Name;
}

StartDeliveries::Way StartDeliveries::judge(const Item& item, const CardNetworks& cards, int* card)
{
    int ignored = 0;
    // card may be null, in which case the index is written to a local.
    int& outCard = card ? *card : ignored;
    outCard = 0;
    const quint32 ip = item.destination;
    if (item.isNamed() && ip == 0)
        return Way::Resolve;
    if (item.kind != Kind::Wake && (ip & kLoopbackMask) == kLoopbackNet)
        return Way::Local;
    if (ip != 0 && cards.isOwnAddress(ip))
        return Way::Local;
    const QVector<const CardNetwork*> networks = cards.networksOf(ip);
    if (!networks.isEmpty()) {
        const CardNetwork* live = liveNetworkOf(ip, cards);
        // Prefers the live network's card; on Hold it reports the first matching network's card,
        // which logs and why name.
        outCard = live ? live->interfaceIndex : networks.first()->interfaceIndex;
        return live ? Way::Network : Way::Hold;
    }
    // A terminal's packet is a broadcast: it follows no route.
    if (item.kind == Kind::Wake)
        return cards.hasLiveNetwork() ? Way::Broadcast : Way::Hold;
    // A text that is no address goes nowhere, as it always has.
    if (ip == 0)
        return Way::Routes;
    outCard = cards.routeCard(ip);
    // A routeCard of 0 (no route) or a card that is down gives Hold.
    return outCard != 0 && cards.isLiveCard(outCard) ? Way::Routes : Way::Hold;
}

bool StartDeliveries::isHeld(State state)
{
    // Resolving is not counted as held here; drop counts it separately.
    return state == State::HeldForNetwork || state == State::HeldForRoute || state == State::HeldForName
           || state == State::HeldForLater;
}

StartDeliveries::State StartDeliveries::holdState(const Item& item, const CardNetworks& cards) const
{
    // The destination lies in a card's network, so the item waits for that network; otherwise it
    // waits for a route, which for a wake item means any live card.
    if (!cards.networksOf(item.destination).isEmpty())
        return State::HeldForNetwork;
    return State::HeldForRoute;
}

StartDeliveries::Way StartDeliveries::offer(const Item& item, const CardNetworks& cards, int* index)
{
    int card = 0;
    // Judged before the lock is taken.
    const Way way = judge(item, cards, &card);
    QMutexLocker locker(&m_lock);
    *index = -1;
    // After drop or expire nothing more is added and the caller is told Hold.
    if (m_over)
        return Way::Hold;
    Entry entry;
    entry.item = item;
    if (item.kind != Kind::Wake)
        entry.device = DeviceSender::deviceKey(item.kind == Kind::Tcp, item.address, item.port);
    entry.state = State::InFlight;
    entry.way = way;
    entry.card = card;
    // Every outcome is appended, so nextDue can release a held entry later. *index stays -1 for a
    // held entry, one ended for a later request, or one held for later, and the return is then
    // Hold.
    if (way == Way::Hold) {
        entry.state = holdState(item, cards);
        logHeld(entry, cards);
    } else if (laterDelivered(entry)) {
        endForLater(entry);
    } else if (laterWaits(entry)) {
        holdForLater(entry);
    } else {
        // A name still to resolve becomes Resolving; resolved() continues it.
        if (way == Way::Resolve)
            entry.state = State::Resolving;
        else
            start(entry, way, card, State::InFlight, cards);
        // Sent by the sender as the hook returns; a name once it resolves.
        entry.wentBefore = way != Way::Resolve;
        *index = m_entries.size();
    }
    m_entries.append(entry);
    return *index < 0 ? Way::Hold : way;
}

void StartDeliveries::sent(int index, bool delivered)
{
    QMutexLocker locker(&m_lock);
    // After a close or the end of the watch nothing is tracked any more.
    if (m_over || index < 0 || index >= m_entries.size() || m_entries.at(index).state != State::InFlight)
        return;
    Entry& entry = m_entries[index];
    // delivered only ever turns from false to true across repeated reports.
    entry.delivered = entry.delivered || delivered;
    switch (entry.way) {
    case Way::Routes:
        // Watched for the routes to lead out of another card, unless a TCP command got through; a
        // text that is no address is never due again. What did not get through stays, to be named
        // when the watch ends.
        entry.state = entry.item.destination == 0 || (entry.item.kind == Kind::Tcp && delivered) ? State::Done
                                                                                                : State::Routed;
        break;
    case Way::Broadcast:
        entry.state = State::Broadcast;
        break;
    default:
        // A terminal's packet still held for a card is watched for it.
        entry.state = entry.held.isEmpty() ? State::Done : State::Broadcast;
        break;
    }
}

void StartDeliveries::wakeSent(int index, bool allSent, const QVector<WakeTarget>& stalled,
                               const QVector<WakeTarget>& linkLost)
{
    QMutexLocker locker(&m_lock);
    if (m_over || index < 0 || index >= m_entries.size() || m_entries.at(index).state != State::InFlight)
        return;
    Entry& entry = m_entries[index];
    entry.delivered = entry.delivered || allSent;
    // Merges by card, network and prefix, so a target reported twice is held once; seenDown only
    // ever turns on.
    const auto hold = [&entry](const WakeTarget& target, bool seenDown) {
        for (HeldPacket& held : entry.held) {
            if (held.card == target.card && held.network == target.network && held.prefixLength == target.prefixLength) {
                held.seenDown = held.seenDown || seenDown;
                return;
            }
        }
        entry.held.append({target.card, target.interfaceIndex, target.network, target.prefixLength, seenDown});
    };
    for (const WakeTarget& target : stalled)
        hold(target, false);
    // Link-lost targets are marked seen down at once, so they are resent as soon as the card is
    // live on that network again.
    for (const WakeTarget& target : linkLost)
        hold(target, true);
    // Watched for networks that come up, and for the cards it is held for to come back.
    entry.state = entry.way == Way::Broadcast || !entry.held.isEmpty() ? State::Broadcast : State::Done;
}

std::optional<WakeTarget> StartDeliveries::heldTarget(const HeldPacket& held, const CardNetworks& cards)
{
    // Not yet seen down: nothing is resent.
    if (!held.seenDown)
        return std::nullopt;
    for (const CardNetwork& network : cards.networks()) {
        if (!network.live || network.prefixLength != held.prefixLength || network.networkAddress() != held.network)
            continue;
        if (network.card != held.card && network.interfaceIndex != held.cardIndex)
            continue;
        return WakeTarget{network.broadcast(), network.interfaceIndex, network.card, held.network, held.prefixLength};
    }
    return std::nullopt;
}

void StartDeliveries::noteCards(Entry& entry, const CardNetworks& cards)
{
    for (HeldPacket& held : entry.held) {
        if (!held.seenDown)
            held.seenDown = !cards.isLiveCard(held.cardIndex) && !cards.isLiveCard(cards.cardIndex(held.card));
    }
}

void StartDeliveries::noteCards(const CardNetworks& cards)
{
    QMutexLocker locker(&m_lock);
    for (Entry& entry : m_entries) {
        noteCards(entry, cards);
        // Its way has come while a later request's command to its device is with the sender: it
        // waits for that now, and says so once.
        if ((entry.state == State::HeldForNetwork || entry.state == State::HeldForRoute) && laterWaits(entry)) {
            // Only a way that could go now matters; an entry still without one keeps its own hold
            // state.
            const Way way = heldWay(entry, cards, nullptr);
            if (way != Way::Hold && way != Way::Resolve)
                holdForLater(entry);
        }
    }
}

// Names of the cards that got back a held packet's network, each name once.
QStringList StartDeliveries::heldCardsBack(const Entry& entry, const CardNetworks& cards)
{
    QStringList back;
    for (const HeldPacket& held : entry.held) {
        const std::optional<WakeTarget> target = heldTarget(held, cards);
        if (target && !back.contains(target->card))
            back << target->card;
    }
    return back;
}

// Broadcast entries take any newly live network; other entries take only new networks that contain
// their destination.
bool StartDeliveries::watchesNewNetworks(const Entry& entry, const CardNetworks& cards)
{
    return entry.way == Way::Broadcast || !cards.networksOf(entry.item.destination).isEmpty();
}

StartDeliveries::Way StartDeliveries::heldWay(const Entry& entry, const CardNetworks& cards, int* card)
{
    const Way way = judge(entry.item, cards, card);
    // A wake held for its own network goes only when that network is live; a broadcast or route
    // found in the meantime keeps it held.
    if (entry.item.kind == Kind::Wake && entry.state == State::HeldForNetwork && way != Way::Network)
        return Way::Hold;
    return way;
}

StartDeliveries::Way StartDeliveries::resolved(int index, quint32 address, const CardNetworks& cards)
{
    QMutexLocker locker(&m_lock);
    if (m_over || index < 0 || index >= m_entries.size() || m_entries.at(index).state != State::Resolving)
        return Way::Hold;
    Entry& entry = m_entries[index];
    // Address 0 means the name did not resolve. The entry notes the live networks and the time,
    // and waits kNameRetryMs or until the live networks change.
    if (address == 0) {
        entry.state = State::HeldForName;
        entry.triedWith = liveNetworks(cards);
        entry.triedAt = m_clockMs();
        logHeld(entry, cards);
        return Way::Hold;
    }
    // Stored so that sendAddress, describe and later judgements use the address.
    entry.item.destination = address;
    int card = 0;
    const Way way = judge(entry.item, cards, &card);
    if (way == Way::Hold) {
        entry.state = holdState(entry.item, cards);
        logHeld(entry, cards);
        return way;
    }
    // A name that turns out to be this PC ends here as Done.
    if (way == Way::Local) {
        entry.state = State::Done;
        return way;
    }
    start(entry, way, card, State::Resolving, cards);
    return way;
}

QVector<WakeTarget> StartDeliveries::wakeTargets(int index, const CardNetworks& cards)
{
    QMutexLocker locker(&m_lock);
    if (m_over || index < 0 || index >= m_entries.size())
        return {};
    Entry& entry = m_entries[index];
    QVector<WakeTarget> targets;
    // A card that did not take its packet and is back on that network gets it once more.
    for (auto it = entry.held.begin(); it != entry.held.end();) {
        const std::optional<WakeTarget> back = heldTarget(*it, cards);
        if (!back) {
            ++it;
            continue;
        }
        entry.networks.insert(networkKey(*back));
        if (!targets.contains(*back))
            targets.append(*back);
        it = entry.held.erase(it);
    }
    // An entry that watches no new networks gets only the packets whose card came back.
    if (!watchesNewNetworks(entry, cards))
        return targets;
    // New networks not yet targeted are added and recorded, so each network gets the packet once
    // per entry.
    for (const WakeTarget& target : cards.wakeTargets(entry.item.destination)) {
        const quint64 key = networkKey(target);
        if (entry.networks.contains(key))
            continue;
        entry.networks.insert(key);
        targets.append(target);
    }
    return targets;
}

// Asked while a TCP command sent by route is in flight. Stay keeps the current attempt; GiveWay
// leaves the device to a later request; Afresh restarts the command out of the new card.
TcpAttempt::RouteCheck StartDeliveries::routeMoved(int index, const CardNetworks& cards)
{
    QMutexLocker locker(&m_lock);
    if (m_over || index < 0 || index >= m_entries.size())
        return TcpAttempt::RouteCheck::Stay;
    Entry& entry = m_entries[index];
    // Only an in-flight TCP command that went by route can move.
    if (entry.state != State::InFlight || entry.way != Way::Routes || entry.item.kind != Kind::Tcp)
        return TcpAttempt::RouteCheck::Stay;
    int card = 0;
    const Way way = judge(entry.item, cards, &card);
    if (!mayGoOutOf(entry, way, card, cards))
        return TcpAttempt::RouteCheck::Stay;
    // Its sent() follows, and the watch ends it or lets it go as the later one ends.
    if (laterWaits(entry) || laterDelivered(entry))
        return TcpAttempt::RouteCheck::GiveWay;
    // Its SYNs carry the old card's address, which the device could not answer: it starts afresh
    // in its place in the device's queue, ahead of the rest of the list there.
    start(entry, way, card, State::Routed, cards);
    return TcpAttempt::RouteCheck::Afresh;
}

bool StartDeliveries::mayGoOutOf(const Entry& entry, Way way, int card, const CardNetworks& cards)
{
    // Only a Network or Routes way with a known card can be tried.
    if ((way != Way::Network && way != Way::Routes) || card == 0)
        return false;
    // A TCP command that did not get through delivered nothing: trying it again cannot give a
    // device anything twice.
    if (entry.item.kind == Kind::Tcp)
        return !entry.delivered && card != entry.card;
    // UDP and wake items go only out of a card they never used, so a device never gets the same
    // datagram twice from one card.
    return !hasGoneOutOf(entry, card, cards);
}

bool StartDeliveries::hasGoneOutOf(const Entry& entry, int card, const CardNetworks& cards)
{
    const QString name = cards.cardName(card);
    // Matched by number or by name, so a card whose index changed still counts as used.
    return entry.usedCardNumbers.contains(card) || (!name.isEmpty() && entry.usedCardNames.contains(name));
}

void StartDeliveries::firstGoingDone()
{
    QMutexLocker locker(&m_lock);
    // Until this is set, nextDue and isDue return nothing.
    m_firstGoingDone = true;
}

bool StartDeliveries::isFirstGoingDone() const
{
    QMutexLocker locker(&m_lock);
    return m_firstGoingDone;
}

bool StartDeliveries::isDue(const Entry& entry, const CardNetworks& cards) const
{
    int card = 0;
    // Held while a later request's command to its device is with the sender.
    if (laterWaits(entry))
        return false;
    switch (entry.state) {
    case State::HeldForNetwork:
    case State::HeldForRoute: {
        const Way way = heldWay(entry, cards, nullptr);
        // Due once a way exists; Resolve does not count, as the name waits in its own state.
        return way != Way::Hold && way != Way::Resolve;
    }
    case State::HeldForLater:
        // Goes, or waits for its card again.
        return true;
    case State::Routed: {
        // Due when the route now leads out of a card the command may still try.
        const Way way = judge(entry.item, cards, &card);
        return mayGoOutOf(entry, way, card, cards);
    }
    case State::Broadcast:
        // A card that came back for a held packet makes the entry due before any new network does.
        if (!heldCardsBack(entry, cards).isEmpty())
            return true;
        if (!watchesNewNetworks(entry, cards))
            return false;
        for (const WakeTarget& target : cards.wakeTargets(entry.item.destination)) {
            if (!entry.networks.contains(networkKey(target)))
                return true;
        }
        return false;
    case State::HeldForName: {
        // Due after kNameRetryMs, or sooner when some networks are live and they differ from those
        // at the failed try.
        if (m_clockMs() - entry.triedAt >= kNameRetryMs)
            return true;
        const QSet<quint64> live = liveNetworks(cards);
        return !live.isEmpty() && live != entry.triedWith;
    }
    case State::InFlight:
    case State::Resolving:
    case State::Done:
        break;
    }
    return false;
}

std::optional<StartDeliveries::Due> StartDeliveries::nextDue(const CardNetworks& cards)
{
    // Returns at most one entry per call, in list order, with its state already set. Entries that
    // cannot go have their hold state refreshed and are skipped.
    QMutexLocker locker(&m_lock);
    if (m_over || !m_firstGoingDone)
        return std::nullopt;
    for (int i = 0; i < m_entries.size(); ++i) {
        Entry& entry = m_entries[i];
        // Card states are noted first, so this pass sees packets whose card went down.
        noteCards(entry, cards);
        if (!isDue(entry, cards))
            continue;
        const State before = entry.state;
        // Its way has come, and the device already has a later word.
        if (laterDelivered(entry)) {
            endForLater(entry);
            continue;
        }
        if (before == State::HeldForName) {
            const bool cardsChanged = liveNetworks(cards) != entry.triedWith;
            entry.state = State::Resolving;
            qDebug().noquote() << (cardsChanged ? QStringLiteral("网卡有变化，再次解析")
                                                : QStringLiteral("%1秒后再次解析").arg(kNameRetryMs / 1000))
                                          + entry.item.describe() + QStringLiteral("的主机名");
            return Due{entry.item, Way::Resolve, i};
        }
        if (before == State::Broadcast) {
            // The way it went stays: a terminal in a network of its own gets no other network.
            const QStringList back = heldCardsBack(entry, cards);
            entry.state = State::InFlight;
            // Counted per card for the summary logged when a pass finds nothing more due.
            for (const QString& name : back)
                ++m_goingAgain[name];
            if (back.isEmpty())
                qDebug().noquote() << QStringLiteral("有网卡的网段新连通，此前从所有连通的网卡发出的") + entry.item.describe()
                                          + QStringLiteral("再发往新连通的网段");
            return Due{entry.item, entry.way, i};
        }
        int card = 0;
        const Way way = heldWay(entry, cards, &card);
        // A name held for later that never resolved goes back to resolving.
        if (way == Way::Resolve && before == State::HeldForLater) {
            entry.state = State::Resolving;
            return Due{entry.item, Way::Resolve, i};
        }
        // Still without a way: the hold reason may have moved between network and route, and it is
        // logged only on a change.
        if (way == Way::Hold || way == Way::Resolve) {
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
        // before picks the log line that start writes.
        start(entry, way, card, before, cards);
        return Due{entry.item, way, i};
    }
    // Written only when a pass ends with nothing due, then cleared, so each count covers one pass.
    for (auto it = m_goingAgain.cbegin(); it != m_goingAgain.cend(); ++it)
        qDebug().noquote() << QStringLiteral("网卡%1重新连通，再次发送此前该网卡未能发出的%2个网络唤醒").arg(it.key()).arg(it.value());
    m_goingAgain.clear();
    return std::nullopt;
}

bool StartDeliveries::hasLeft() const
{
    QMutexLocker locker(&m_lock);
    if (m_over)
        return false;
    // True before the first going ends, even with no entries yet.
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
    // Only a caller that finds 0 sets it to 1 and gets true; others get false until
    // deliveryStarted resets it, so at most one delivery is queued at a time.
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
        held += isHeld(entry.state) || entry.state == State::Resolving || !entry.held.isEmpty() ? 1 : 0;
    if (held > 0)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，启动开馆中暂缓的%1条开馆指令和网络唤醒不再发送").arg(held);
    // m_over stays set, so later offers, events and calls on any index are ignored.
    m_entries.clear();
    m_goingAgain.clear();
}

QStringList StartDeliveries::expire(const CardNetworks& cards)
{
    QMutexLocker locker(&m_lock);
    QStringList undelivered;
    if (!m_over) {
        for (const Entry& entry : qAsConst(m_entries)) {
            // What went and arrived is not waited for any more, nor what a later request delivered;
            // what a stuck card did not take is.
            if (entry.state == State::Done || (entry.delivered && entry.held.isEmpty()) || laterDelivered(entry))
                continue;
            undelivered << entry.item.describe() + QStringLiteral("（") + why(entry, cards) + QStringLiteral("）");
        }
    }
    // Ends the tracking like drop; after a drop the list comes back empty.
    m_over = true;
    m_entries.clear();
    m_goingAgain.clear();
    return undelivered;
}

QString StartDeliveries::why(const Entry& entry, const CardNetworks& cards)
{
    // Held packets name their cards, each once, ahead of any state reason.
    if (!entry.held.isEmpty()) {
        QStringList names;
        for (const HeldPacket& held : entry.held) {
            if (!names.contains(held.card))
                names << held.card;
        }
        return QStringLiteral("网卡%1未能发出数据包").arg(names.join(QLatin1Char('/')));
    }
    // The cards a command was tried out of.
    QStringList used = entry.usedCardNames;
    // Card names are preferred; when none were known, the card numbers are shown as "#n".
    if (used.isEmpty()) {
        for (int card : entry.usedCardNumbers)
            used << QStringLiteral("#%1").arg(card);
    }
    switch (entry.state) {
    case State::HeldForNetwork: {
        const QVector<const CardNetwork*> networks = cards.networksOf(entry.item.destination);
        return QStringLiteral("所在网段的网卡%1未连通").arg(networks.isEmpty() ? cards.cardName(entry.card) : networks.first()->card);
    }
    case State::HeldForRoute: {
        if (entry.item.kind == Kind::Wake)
            return QStringLiteral("本机没有连通的网卡");
        const int card = cards.routeCard(entry.item.destination);
        return card == 0 ? QStringLiteral("没有通往它的路由") : QStringLiteral("路由所经网卡%1未连通").arg(cards.cardName(card));
    }
    case State::HeldForName:
    case State::Resolving:
        return QStringLiteral("主机名无法解析");
    case State::HeldForLater:
        return QStringLiteral("发往该设备的新指令尚未发送完毕");
    case State::Routed:
        return QStringLiteral("经网卡%1发送未成功").arg(used.join(QLatin1Char('/')));
    case State::InFlight:
        if (entry.way == Way::Routes && !used.isEmpty())
            return QStringLiteral("经网卡%1发送未成功").arg(used.join(QLatin1Char('/')));
        return QStringLiteral("发送尚未完成");
    case State::Broadcast:
    case State::Done:
        break;
    }
    return QStringLiteral("发送未成功");
}

void StartDeliveries::start(Entry& entry, Way way, int card, State before, const CardNetworks& cards) const
{
    const bool throughCard = way == Way::Network || way == Way::Routes;
    // Checked before the card is recorded; once recorded, hasGoneOutOf would always be true.
    const bool newCard = throughCard && !hasGoneOutOf(entry, card, cards);
    entry.state = State::InFlight;
    entry.way = way;
    if (throughCard) {
        entry.card = card;
        // The number is always recorded; the name is added once, and only when the card has one.
        entry.usedCardNumbers.insert(card);
        if (newCard && !cards.cardName(card).isEmpty())
            entry.usedCardNames.append(cards.cardName(card));
    }
    const QString what = entry.item.describe();
    const QString cardName = cards.cardName(card);
    // Only a Network way has a network to name in the log.
    const CardNetwork* live = way == Way::Network ? liveNetworkOf(entry.item.destination, cards) : nullptr;
    const QString network = live ? networkText(*live) : QString();
    if (before == State::Routed) {
        // A TCP command going afresh out of a card it was tried out of before: said once per card.
        if (!newCard)
            return;
        if (way == Way::Network)
            qDebug().noquote() << QStringLiteral("网卡%1的网段已包含目标地址，此前经路由发出的").arg(network) + what
                                      + QStringLiteral("再次发往该网段");
        else
            qDebug().noquote() << QStringLiteral("通往目标地址的路由已改经网卡%1，此前经路由发出的").arg(cardName) + what
                                      + QStringLiteral("再次经该网卡发送");
        return;
    }
    if (before == State::HeldForLater) {
        // Held for a later request that then failed, so this one goes now.
        qDebug().noquote() << QStringLiteral("发往该设备的新指令未能送达，发送启动开馆时暂缓的") + what;
        return;
    }
    if (isHeld(before)) {
        if (way == Way::Network)
            qDebug().noquote() << QStringLiteral("网卡%1已连通，发送启动开馆时暂缓的").arg(network) + what;
        else if (way == Way::Routes)
            qDebug().noquote() << QStringLiteral("通往目标地址的路由所经网卡%1已连通，发送启动开馆时暂缓的").arg(cardName) + what;
        else
            qDebug().noquote() << QStringLiteral("已有网卡连通，发送启动开馆时暂缓的") + what;
        return;
    }
    // The first going (or a name just resolved).
    if (way == Way::Routes && entry.item.destination != 0)
        qDebug().noquote() << QStringLiteral("目标地址不在本机任何网卡的网段，经路由发送") + what
                                  + QStringLiteral("（经网卡%1）").arg(cardName);
    else if (way == Way::Broadcast)
        qDebug().noquote() << (entry.item.destination == 0 ? QStringLiteral("终端没有地址，从所有连通的网卡发送")
                                                           : QStringLiteral("目标地址不在本机任何网卡的网段，从所有连通的网卡发送"))
                                  + what;
}

void StartDeliveries::logHeld(const Entry& entry, const CardNetworks& cards) const
{
    const QString what = entry.item.describe();
    switch (entry.state) {
    case State::HeldForNetwork: {
        const QVector<const CardNetwork*> networks = cards.networksOf(entry.item.destination);
        // Names the first network containing the destination, or nothing when there is none.
        const QString card = networks.isEmpty() ? QString() : networkText(*networks.first());
        qDebug().noquote() << QStringLiteral("目标所在网段的网卡%1未连通，暂缓").arg(card) + what + QStringLiteral("，连通后发送");
        break;
    }
    case State::HeldForRoute: {
        if (entry.item.kind == Kind::Wake) {
            qDebug().noquote() << QStringLiteral("本机没有连通的网卡，暂缓") + what + QStringLiteral("，有网卡连通后发送");
            break;
        }
        // A route card of 0 means no route at all; any other value names the down card it leads
        // out of.
        const int card = cards.routeCard(entry.item.destination);
        if (card == 0)
            qDebug().noquote() << QStringLiteral("没有通往目标地址的路由，暂缓") + what + QStringLiteral("，有路由后发送");
        else
            qDebug().noquote() << QStringLiteral("通往目标地址的路由所经网卡%1未连通，暂缓").arg(cards.cardName(card)) + what
                                      + QStringLiteral("，连通后发送");
        break;
    }
    case State::HeldForName:
        // Tells when it retries: every kNameRetryMs/1000 seconds and whenever the cards change.
        qDebug().noquote() << QStringLiteral("主机名尚不能解析，暂缓") + what + QStringLiteral("，每%1秒及网卡有变化时再试").arg(kNameRetryMs / 1000);
        break;
    default:
        break;
    }
}
