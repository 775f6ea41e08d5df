#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

// The opening every start of the host makes. It wakes the terminals by Wake-on-LAN and sends
// commands to the hall's devices, so it waits for the network: it goes once the servers have
// settled (settleMs after start()) when a card is up with an IPv4 address other than loopback,
// else as soon as one appears, and at latestMs at the latest, for the serial and local parts.
class StartOpening : public QObject
{
    Q_OBJECT
public:
    struct Timings
    {
        int settleMs = 5000;
        int latestMs = 60000;
        int pollMs = 250;
    };

    explicit StartOpening(std::function<void()> open, QObject* parent = nullptr);
    StartOpening(std::function<void()> open, const Timings& timings, QObject* parent = nullptr);

    void start();

private:
    void check();

    std::function<void()> m_open;
    Timings m_timings;
    QElapsedTimer m_sinceStart;
    QTimer m_timer;
    bool m_waitLogged = false;
};
