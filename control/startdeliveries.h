#pragma once

#include "cardnetworks.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QVector>

#include <optional>

// The network part of the opening every start of the host makes: each TCP and UDP command of the
// open-hall list and each terminal's Wake-on-LAN packet reaches its destination once, though the
// PC's cards come up at any moment around the start.
//
// Where a destination lies is judged as each goes, from the cards as they are then:
// - on this PC (loopback, one of its cards' addresses): goes with the first going only;
// - in the network of a card that is up: goes there at once;
// - in the network of a card that is not up yet: held until that card is up;
// - in no card's network: goes at once by the PC's routes (a terminal's packet out of every card
//   that is up; held while none is), and once more when a card's network comes to hold it,
//   unless it was a TCP command that connected and was written.
// What is held goes as its network comes, in the opening's order, until a close or the end of the
// watch. The device sender carries the sends out and reports each outcome when it ends; the watch
// asks from the main thread whether anything is left or due.
class StartDeliveries
{
public:
    enum class Kind { Tcp, Udp, Wake };
    enum class Way {
        Hold,
        Local,
        Network,
        Routes,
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
        // The device's or the terminal's IPv4 address; 0 when it has none (or a name).
        quint32 destination = 0;

        QString describe() const;
    };

    struct Due
    {
        Item item;
        Way way;
        int index;
    };

    // Where the item would go with these cards.
    static Way judge(const Item& item, const CardNetworks& cards);

    // The first going: the item in the opening's order, and the way it goes now. Unless it is
    // Hold, the caller sends it and calls sent() with the index once the send has ended.
    Way offer(const Item& item, const CardNetworks& cards, int* index);
    // After a send: a TCP command connected and was written; any other send went out. Any thread.
    void sent(int index, bool delivered);
    // The first going is over.
    void firstGoingDone();
    bool isFirstGoingDone() const;

    // Server thread, after the first going: the first item, in the opening's order, whose card
    // has come, with the way it goes now; logs why it goes. Null when none is due. Sends may be
    // under way side by side; each is sent() when it ends.
    std::optional<Due> nextDue(const CardNetworks& cards);

    // Any thread: something is still held or may go once more (or the first going is still to
    // come), and something of it is due with these cards.
    bool hasLeft() const;
    bool isDue(const CardNetworks& cards) const;
    // Main thread: true when a delivery is to be queued now (none is queued yet); the server
    // thread clears that when it starts delivering.
    bool claimDelivery();
    void deliveryStarted();

    // A close of the hall (server thread): nothing more goes; the log says so when something
    // was still held.
    void drop();
    // The watch is over (any thread): nothing more goes.
    void expire();

private:
    enum class State { InFlight, HeldForNetwork, HeldForAnyCard, Routed, Done };
    struct Entry
    {
        Item item;
        State state;
        Way way = Way::Hold;
    };

    static bool isDue(const Entry& entry, const CardNetworks& cards);
    // The state a held item takes, and the log line that says so.
    State holdState(const Item& item, const CardNetworks& cards) const;
    void logHeld(const Entry& entry, const CardNetworks& cards) const;
    void logRouted(const Item& item) const;
    void logGoing(const Entry& entry, State before, const CardNetworks& cards) const;

    mutable QMutex m_lock;
    QVector<Entry> m_entries;
    bool m_firstGoingDone = false;
    bool m_over = false;
    QAtomicInt m_deliveryQueued;
};
