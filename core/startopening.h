#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// The opening every start of the host makes. It wakes the terminals by Wake-on-LAN and sends
// commands to the hall's devices, so it waits for the network: its first going goes once the
// servers have settled (settleMs after start()) when a card is up with an IPv4 address other than
// loopback, else as soon as one appears, and at latestMs at the latest, for the serial and local
// parts. What of it could not reach its destination then (held while its card or its route was
// down, or sent by routes that may still change) is watched for: every pollMs, whatever has become
// due is sent, until nothing is left or hallWatchMs after start(), when one line names what was not
// delivered. A close of the hall taken before then (cancel()) cancels whatever is still to go.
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

        // The program's: QV_START_WATCH_SECONDS, when set, shortens the watch (tests).
        static Timings program();
    };

    // What the opening asks of the PC's network; the system's answer by default.
    struct Network
    {
        // A card up with its link holds an IPv4 address other than loopback.
        std::function<bool()> hasAddress;

        static Network system();
    };

    // What is left of the opening after its first going; none: nothing is watched for.
    struct FollowUp
    {
        // Something is still to go, or may go again (the first going not taken yet counts).
        std::function<bool()> hasLeft;
        // Something left can go now: its card has come.
        std::function<bool()> isDue;
        // Sends what is due; must not wait for it.
        std::function<void()> sendDue;
        // The watch is over: nothing left goes any more. What was not delivered, each with why.
        std::function<QStringList()> expire;
    };

    explicit StartOpening(std::function<void()> open, QObject* parent = nullptr);
    StartOpening(std::function<void()> open, const Timings& timings, const Network& network,
                 const FollowUp& followUp, QObject* parent = nullptr);

    void start();
    // Any thread: the hall is being closed. Nothing the opening still has to send goes after
    // this returns; the log says so once while its first going waits.
    void cancel();

private:
    enum class Stage { Waiting, Watching, Done };

    void check();
    void waitForNetwork();
    void watch();

    std::function<void()> m_open;
    Timings m_timings;
    Network m_network;
    FollowUp m_followUp;
    QElapsedTimer m_sinceStart;
    QTimer m_timer;
    bool m_waitLogged = false;
    // Held while the opening decides and sends, so a cancel comes wholly before a send or after.
    QMutex m_lock;
    Stage m_stage = Stage::Waiting;
};
