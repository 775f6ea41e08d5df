#pragma once

#include "cardnetworks.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

// A terminal an opening wakes: its packet and the address it is known by (0: none).
struct WakeTerminal
{
    QString name;
    QString mac;
    QByteArray packet;
    quint32 address = 0;
    // The caller's own number for it, handed back with it.
    int tag = -1;
};

// The openings' Wake-on-LAN bursts. Each card drains its own packets through a socket of its own,
// at the pace it takes them, so a card that fills up or loses its link holds up no other card.
// A card that takes nothing for the stall bound, or that has lost its link when its next packets
// are to be written, ends what it holds with one line. Openings finish in the order handed over.
// Main thread only; the device sender hands it each opening's burst and a close's end.
class WakeDrain : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 45676;
    static constexpr int kStallMs = 30000;

    // Once every packet of a terminal has been taken by its card or has failed: whether all went,
    // the targets whose card took nothing for the whole stall bound, and those whose card had lost
    // its link before it took them.
    using WakeSent =
        std::function<void(bool allSent, const QVector<WakeTarget>& stalled, const QVector<WakeTarget>& linkLost)>;
    // Where a terminal's packet goes, asked once its opening's burst begins. `sent`, when set,
    // hears how its packets went; no targets: nothing goes (and sent hears nothing).
    using WakeRoute = std::function<QVector<WakeTarget>(const WakeTerminal& terminal, WakeSent* sent)>;

    struct Burst
    {
        QVector<WakeTerminal> terminals;
        WakeRoute route;
        // Once the last packet has gone or failed; not when a close ended the burst.
        std::function<void()> finished;
        // The opening's epoch; -1 for one no close ends.
        int epoch = -1;
    };

    // `isEnded` tells whether a close ended the openings of an epoch (it may be asked at every
    // packet); `endedSeen` is called when the drain meets such an opening, so that all of what the
    // close ended is dropped and said at once.
    WakeDrain(std::function<bool(int epoch)> isEnded, std::function<void()> endedSeen, QObject* parent = nullptr);
    ~WakeDrain() override;

    void queue(Burst burst);
    // Drops what of the ended openings has not gone; how many terminals' or cards' packets.
    int dropEnded();

    void setStallMs(int ms);
    int stallMs() const { return m_stallMs; }

    // Terminals not yet routed, and packets waiting in the cards' queues.
    int pendingCount() const;
    int burstCount() const { return m_bursts.size(); }
    int cardCount() const { return m_cards.size(); }
    int packetCount() const;

private:
    struct Job;
    struct TerminalSend;
    struct Packet;
    struct Card;
    enum class CardEnd { Stalled, LinkLost };

    void pump();
    // Hands every terminal of the job its packets, one per target into its card's queue.
    void route(const std::shared_ptr<Job>& job);
    Card* card(const WakeTarget& target);
    void drain(Card* card);
    // The card's own socket, made at its first packet; false when the system gives none.
    bool openSocket(Card* card, int* error);
    // One packet to the target, without waiting; 0 sent, EAGAIN no room now, else the error.
    int send(Card* card, const Packet& packet);
    void packetEnded(const Packet& packet, bool sent, CardEnd* end);
    void finishJobs();
    // What the card holds of every burst does not go; one line says why and how many.
    void endCard(Card* card, CardEnd end);
    void forgetGoneCards();

    std::function<bool(int)> m_isEnded;
    std::function<void()> m_endedSeen;
    // Bursts in the order handed over, until each has finished.
    QQueue<std::shared_ptr<Job>> m_bursts;
    QHash<int, Card*> m_cards;
    int m_stallMs = kStallMs;
    bool m_pumping = false;
};
