#pragma once

#include "cardnetworks.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>

#include <functional>
#include <map>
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
// A card that takes nothing for the stall bound, that has lost its link or that is gone when its
// next packets are to be written, ends what it holds with one line. Openings finish in the order
// handed over. The drain owns the ends of what it queues: a close hands it the ended openings'
// mark and it drops their packets itself; it never asks its owner anything while it drains.
// Main thread only; the device sender hands it each opening's burst and a close's end.
class WakeDrain : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 45676;
    static constexpr int kStallMs = 30000;

    // Once every packet of a terminal has been taken by its card or has failed: whether all went,
    // the targets whose card took nothing for the whole stall bound, and those whose card had lost
    // its link, or was gone, before it took them.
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

    explicit WakeDrain(QObject* parent = nullptr);
    ~WakeDrain() override;

    void queue(Burst burst);
    // A close: the openings of epochs below `mark` are over. What of them has not gone is dropped
    // now (the packets the system already holds go on); how many terminals' or cards' packets.
    int endOpeningsBefore(int mark);

    void setStallMs(int ms);

    // Terminals not yet routed, and packets waiting in the cards' queues.
    int pendingCount() const;
    int burstCount() const { return m_bursts.size(); }
    int cardCount() const { return int(m_cards.size()); }
    int packetCount() const;

private:
    struct Job;
    struct TerminalSend;
    struct Packet;
    struct Card;
    enum class CardEnd { Stalled, LinkLost, Gone };

    void pump();
    // Hands every terminal of the job its packets, one per target into its card's queue.
    void route(const std::shared_ptr<Job>& job);
    Card* card(const WakeTarget& target);
    void drain(Card* card);
    // The card's own socket, made at its first packet; false when the system gives none.
    bool openSocket(Card* card, int* error);
    // One packet to the target, without waiting; 0 sent, EAGAIN no room now, else the error.
    int send(Card* card, const Packet& packet);
    bool isEnded(const Job& job) const;
    void packetEnded(const Packet& packet, bool sent, CardEnd* end);
    void finishJobs();
    // What the card holds of every burst does not go; one line says why and how many.
    void endCard(Card* card, CardEnd end);
    void forgetGoneCards();

    // Bursts in the order handed over, until each has finished.
    QQueue<std::shared_ptr<Job>> m_bursts;
    std::map<int, std::unique_ptr<Card>> m_cards;
    // Openings of epochs below this are over.
    int m_endedBefore = 0;
    int m_stallMs = kStallMs;
    bool m_pumping = false;
};
