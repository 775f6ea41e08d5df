#pragma once

#include "cardnetworks.h"
#include "tcp_attempt.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

class DeviceSender;

// The network part of the opening every start of the host makes: each TCP and UDP command of the
// open-hall list and each terminal's Wake-on-LAN packet reaches its destination once, though the
// PC's cards come up at any moment around the start.
//
// Where a destination lies is judged as each goes, from the cards as they are then:
// - on this PC (loopback, one of its cards' addresses): goes with the first going only;
// - in the network of a card (which keeps its address while down): goes there at once when that
//   card is up with its link, else is held until it is; never into another card;
// - in no card's network: goes the way the PC's routes lead now, when their card is up with its
//   link, else is held until they lead out of one that is. It goes at most once out of each card:
//   when later the routes come to lead out of a card that is up and that it has not gone out of,
//   it goes there too, so a card that cannot reach the device (an uplink, a tunnel that takes
//   every route before the hall's card is up) does not take the going of the card that can; a
//   route that moves away and back sends nothing further, as a device whose power command toggles
//   must not hear it twice. A card is known by its name and its number: one it went out of is
//   the same card replugged under a new number or renamed. A TCP command that has not connected
//   and been written delivered nothing: it goes afresh at each move of its route, also out of a
//   card it went out of before, and a connect still waiting starts afresh in its place, ahead of
//   the list's later commands to that device, as soon as the routes lead out of another card (its
//   source address was the old card's, which the device could not answer); the log says so once
//   per card it goes out of;
// - a TCP device named by a host name is resolved as it goes and judged by its address; a name
//   that does not resolve yet is tried again every kNameRetryMs and as cards come. A TCP address
//   is judged as the device sender judges it (DeviceAddress): one that is blank or no address nor
//   name goes to the sender, which fails it at once;
// - a terminal's packet is a broadcast and follows no route: one in no card's network (or without
//   an address) goes to every network that is up, and once to each network that comes up later.
//   One held for its own network goes there only, never to every network as one in no network
//   would, also when its card has lost its address meanwhile. A packet a card did not take (it
//   was stuck, lost its link or went away) is held for that card, by its name and number, and
//   for that network: it goes out of the card once it is back with its link and an address on
//   that network, under a new number too, and never to another network. Holding, a card's return
//   and its going again are one line per card, not one per terminal and look.
// What is held goes as its way comes, in the opening's order, until a close or the end of the
// watch. The device sender carries the sends out and reports each outcome when it ends; the watch
// asks from the main thread whether anything is left or due, and tells the cards it sees at each
// look (noteCards).
//
// A later request for a device (an operator's opening, a press, a schedule point, the close list)
// has the device's later word. The sender tells this tracker, as it happens on its thread, of each
// command of every request handed over and ended (followRequestsOf). Wherever the start's command
// to a device is held (for its card, its route or its link, about to go the first time or again):
// - once a later request's command to that device was delivered (a TCP command written, a UDP
//   datagram written out of a card that had its link and an address, toward the device), it ends;
//   one line says so when it would have gone;
// - while a later request's command there is still with the sender, it waits and is not handed
//   over; this is asked on the sender's thread as it is about to be (admit()), so nothing handed
//   over meanwhile slips past;
// - once every later one ended undelivered, it goes as its routes let it.
// Once handed over it is a request like any other, and the sender's rules hold. A device is its
// kind, its row's address text (trimmed, in lower case) and its port, as the sender knows it.
class StartDeliveries
{
public:
    enum class Kind { Tcp, Udp, Wake };
    enum class Way {
        Hold,
        Local,
        // Into the network of the card it lies in.
        Network,
        // Out of the card the PC's routes lead to it out of.
        Routes,
        // A terminal's packet to networks that are up.
        Broadcast,
        // A host name, to be resolved first (resolved() or unresolved() then).
        Resolve,
    };

    // One command (its device's address text and port, the payloads) or one terminal's packet
    // (its name, MAC and packet).
    struct Item
    {
        Kind kind = Kind::Udp;
        QString address;
        quint16 port = 0;
        QList<QByteArray> payloads;
        QString name;
        QString mac;
        QByteArray packet;
        // The device's or the terminal's IPv4 address (a host name's, once resolved); 0 when it
        // has none.
        quint32 destination = 0;
        // The device sender's request of the opening it belongs to, whenever it goes.
        quint64 request = 0;
        int epoch = -1;

        QString describe() const;
        // The address a command is sent to: the one its name resolved to, else its own text.
        QString sendAddress() const;
        // A TCP device named by a host name rather than an address.
        bool isNamed() const;
    };

    struct Due
    {
        Item item;
        Way way;
        int index;
    };

    // A name that did not resolve is asked again this long after (a resolver may come up after
    // the PC, with the hall's router).
    static constexpr qint64 kNameRetryMs = 30000;

    // `clockMs`: a monotonic clock in milliseconds, `currentCards`: the PC's cards as they are
    // (tests); by default the system's.
    explicit StartDeliveries(std::function<qint64()> clockMs = {}, std::function<CardNetworks()> currentCards = {});

    ~StartDeliveries();

    // Main thread, at the start: the sender's requests are followed from now on, until this is
    // destroyed, and the opening's request is reserved: whatever is asked of a device after the
    // start is later than the opening, though the opening's first going waits for the network.
    void followRequestsOf(DeviceSender* sender);
    // The opening's request reserved then; 0 before.
    quint64 request() const;
    // Main thread, as the sender tells: a command of a request handed over to a device, or ended.
    void requestHandedOver(bool tcp, const QString& address, quint16 port, quint64 request);
    void requestEnded(bool tcp, const QString& address, quint16 port, quint64 request, bool delivered);
    // Main thread, as the item's command is about to be handed over to the sender: false, and it
    // is not, when a later request for its device was delivered (it ends, with a line) or is still
    // with the sender (it waits for that to end).
    bool admit(int index);

    // Where the item would go with these cards, and out of which card (Network, Routes).
    static Way judge(const Item& item, const CardNetworks& cards, int* card = nullptr);

    // The first going: the item in the opening's order, and the way it goes now. Unless it is
    // Hold, the caller sends it (or resolves its name) and reports with the index.
    Way offer(const Item& item, const CardNetworks& cards, int* index);
    // After a send: a TCP command connected and was written; any other send went out. Any thread.
    void sent(int index, bool delivered);
    // After a terminal's packets: whether all went, those a card that took nothing for its whole
    // stall bound did not take, and those a card that had lost its link (or was gone) did not
    // take. Such a packet is held for its card and network: it goes once more when the card is up
    // again with an address on that network (seen without its link, then with it; a card that lost
    // its link was seen so), and is named at the end otherwise.
    void wakeSent(int index, bool allSent, const QVector<WakeTarget>& stalled,
                  const QVector<WakeTarget>& linkLost = QVector<WakeTarget>());
    // A name resolved to an address (0: to none): the way it goes now, as offer() gives it; Hold
    // when it waits, for its card or for the name to resolve as cards come.
    Way resolved(int index, quint32 address, const CardNetworks& cards);
    // The terminal's packet goes now to these (the networks it has not gone to yet, and the held
    // packets' cards that are back on theirs); they count as gone. Empty when none is up.
    QVector<WakeTarget> wakeTargets(int index, const CardNetworks& cards);
    // What a routed TCP connect still waiting does as the routes now lead. Afresh when they lead
    // out of another card that is up: the connect starts again in its place, out of that card; the
    // log says so once per card. GiveWay when they do, but a later request for the device is with
    // the sender or was delivered: going again is its going, which gives way to the later one.
    TcpAttempt::RouteCheck routeMoved(int index, const CardNetworks& cards);
    // The first going is over.
    void firstGoingDone();
    bool isFirstGoingDone() const;

    // Server thread, after the first going: the first item, in the opening's order, whose way
    // has come, with the way it goes now; logs why it goes. Null when none is due; the packets
    // going once more for cards that came back are told then, one line per card. Sends may be
    // under way side by side; each is sent() when it ends.
    std::optional<Due> nextDue(const CardNetworks& cards);

    // Any thread: something is still held or may go again (or the first going is still to come),
    // and something of it is due with these cards. Asking changes nothing.
    bool hasLeft() const;
    bool isDue(const CardNetworks& cards) const;
    // Any thread, at each look of the watch: the cards as they are now, so that a card seen
    // without its link between two passes counts as having gone down.
    void noteCards(const CardNetworks& cards);
    // Main thread: true when a delivery is to be queued now (none is queued yet); the server
    // thread clears that when it starts delivering.
    bool claimDelivery();
    void deliveryStarted();

    // A close of the hall (server thread): nothing more goes; the log says so when something
    // was still held.
    void drop();
    // The watch is over (any thread): nothing more goes. What was not delivered, each with why.
    QStringList expire(const CardNetworks& cards);

private:
    enum class State {
        InFlight,
        Resolving,
        HeldForNetwork,
        HeldForRoute,
        HeldForName,
        // Its way had come, but a later request's command to its device is still with the sender.
        HeldForLater,
        // Went by the routes out of `card`; watched for the routes to lead out of a card it may
        // go out of.
        Routed,
        // A terminal's packet: watched for networks that come up (one in no network) and for the
        // cards its held packets wait for to come back.
        Broadcast,
        Done,
    };
    // A packet a card did not take, held for that card and the network it was to go to.
    struct HeldPacket
    {
        QString card;
        int cardIndex = 0;
        quint32 network = 0;
        int prefixLength = 32;
        // Seen without its link since (a card that lost its link or went away was).
        bool seenDown = false;
    };
    struct Entry
    {
        Item item;
        // DeviceSender::deviceKey of its device; empty for a terminal's packet.
        QString device;
        State state = State::InFlight;
        Way way = Way::Hold;
        // The card it went, or goes, out of (Network, Routes).
        int card = 0;
        // Every card it went out of, by name (in the order first used) and by number: a card
        // replugged under a new number, or renamed, is the same.
        QStringList usedCardNames;
        QSet<int> usedCardNumbers;
        // One of its sends arrived.
        bool delivered = false;
        // Handed to the sender before.
        bool wentBefore = false;
        // Broadcast: the networks its packet has gone to.
        QSet<quint64> networks;
        // Its packets that cards did not take.
        QVector<HeldPacket> held;
        // HeldForName: the live networks and the time when the name last failed to resolve.
        QSet<quint64> triedWith;
        qint64 triedAt = 0;
    };

    static bool isHeld(State state);
    // The names (as they are now) of the held packets' cards back with their link and an address
    // on the held packet's network, having been seen without their link.
    static QStringList heldCardsBack(const Entry& entry, const CardNetworks& cards);
    static void noteCards(Entry& entry, const CardNetworks& cards);
    // Where a held packet goes now: out of its card, back on its network; none while it is not.
    static std::optional<WakeTarget> heldTarget(const HeldPacket& held, const CardNetworks& cards);
    // A terminal's packet goes to networks that come up: one in no network, or whose own
    // network is there.
    static bool watchesNewNetworks(const Entry& entry, const CardNetworks& cards);
    // The way a held item would go now; Hold while it may not (a terminal's packet held for its
    // own network while that network is not up).
    static Way heldWay(const Entry& entry, const CardNetworks& cards, int* card);
    bool isDue(const Entry& entry, const CardNetworks& cards) const;
    // A routed item may go out of this card again (the way it goes now).
    static bool mayGoOutOf(const Entry& entry, Way way, int card, const CardNetworks& cards);
    static bool hasGoneOutOf(const Entry& entry, int card, const CardNetworks& cards);
    // The state a held item takes, and the log line that says so.
    State holdState(const Item& item, const CardNetworks& cards) const;
    // Makes the entry in flight the way it goes now (not Hold); logs why.
    void start(Entry& entry, Way way, int card, State before, const CardNetworks& cards) const;
    void logHeld(const Entry& entry, const CardNetworks& cards) const;
    static QString why(const Entry& entry, const CardNetworks& cards);

    // A later request's command to the entry's device is with the sender, or was delivered.
    bool laterWaits(const Entry& entry) const;
    bool laterDelivered(const Entry& entry) const;
    // Ends an entry a later request's delivery superseded: one line, as it would have gone.
    static void endForLater(Entry& entry);
    // The state a command waits in while a later request's command is with the sender; one line.
    static void holdForLater(Entry& entry);

    std::function<qint64()> m_clockMs;
    std::function<CardNetworks()> m_currentCards;
    mutable QMutex m_lock;
    DeviceSender* m_followed = nullptr;
    int m_followId = 0;
    QAtomicInteger<quint64> m_request = 0;
    // Per device: the commands of each request that are with the sender, and the latest request
    // that delivered one.
    QHash<QString, QHash<quint64, int>> m_withSender;
    QHash<QString, quint64> m_deliveredBy;
    QVector<Entry> m_entries;
    // nextDue's pass: the packets going once more for each card that came back.
    QMap<QString, int> m_goingAgain;
    bool m_firstGoingDone = false;
    bool m_over = false;
    QAtomicInt m_deliveryQueued;
};
