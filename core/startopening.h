#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The opening every start of the host makes. It wakes the terminals by Wake-on-LAN and sends
// commands to the hall's devices, so it waits for the network: it goes once the servers have
// settled (settleMs after start()) when a card is up with an IPv4 address other than loopback,
// else as soon as one appears, and at latestMs at the latest, for the serial and local parts.
// When the hall's network was not up as it went (no card at all, or only another one such as an
// uplink), it goes once more as soon as the hall's network is up, within hallWatchMs of start().
// A close of the hall taken before then (cancel()) cancels whatever is still to go.
class StartOpening : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        int settleMs = 5000;
        int latestMs = 60000;
        int pollMs = 250;
        int hallWatchMs = 600000;
    };

    // What the opening asks of the PC's network; the system's answers by default.
    struct Network
    {
        // A card up with its link holds an IPv4 address other than loopback.
        std::function<bool()> hasAddress;
        // The hall's network as text for the log; empty while it is not up.
        std::function<QString()> hallNetwork;

        static Network system();
    };

    explicit StartOpening(std::function<void()> open, QObject* parent = nullptr);
    StartOpening(std::function<void()> open, const Timings& timings, const Network& network,
                 QObject* parent = nullptr);

    void start();
    // Any thread: the hall is being closed. Nothing the opening still has to send goes after
    // this returns; the log says so once.
    void cancel();

private:
    enum class Stage { Waiting, WatchingHall, Done };

    void check();
    void waitForNetwork();
    void watchHall();

    std::function<void()> m_open;
    Timings m_timings;
    Network m_network;
    QElapsedTimer m_sinceStart;
    QTimer m_timer;
    bool m_waitLogged = false;
    // Held while the opening decides and sends, so a cancel comes wholly before a send or after.
    QMutex m_lock;
    Stage m_stage = Stage::Waiting;
};
