#pragma once

#include "device_sender.h"

#include <QAbstractSocket>
#include <QAtomicInt>
#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QThread>
#include <QVector>

class Helper_Message_Push;
class QHostAddress;
class QUdpSocket;
class StartDeliveries;
class SysEnvironment;
class ThisHost;

// The command listener of every Quorvane on UDP 6123. The first four bytes of a datagram choose a
// built-in action (open or close the hall, reload settings or the schedule, internet backups and
// restores, smart switches, serial forwarding); any other datagram goes to the command
// dispatcher as the upper-case hex text of its bytes.
//
// Threads: the object lives in the main thread; its socket and close-check timer live in its own
// thread, which reads and handles datagrams one at a time and never waits on a device: an
// opening's commands and packets, and every other send to a device, are handed to the device
// sender (main thread), which reports each outcome as it ends. The first shutdown datagrams of a
// closing run go from this thread; the close checks, the close-hall list and the host's
// power-off run in the main thread, which never waits for this one's work (their shared locks are
// held for a few instructions). Each closing run has a number: its timer is started and stopped
// in this server's thread in the order asked for, and a check, stop or finish of an older run
// does nothing to a newer one. An opening ends the runs under way: their checks, the rows of their
// close-hall list not started yet and their power-off no longer go. A close ends the openings
// under way: the rows of their lists not started yet and their packets not yet sent no longer go.
// What of the start's opening waits for its card is found due in this server's thread too, as the
// start's watch asks, so that a close taken before it drops it.
//
// A shutdown datagram goes to the address a terminal is known by (its key in the terminal map),
// never when that address, or the address its row's text names, would reach this PC (ThisHost).
class Udp_Server : public QThread
{
    Q_OBJECT
public:
    static constexpr quint16 kPort = 6123;
    // Serial forwards carry at most this many bytes of the datagram.
    static constexpr int kSerialForwardLength = 10;
    // A closing run ends at the latest with this check.
    static constexpr int kMaxCloseChecks = 10;
    static constexpr int kOperationRowCode = 100;
    // Bits of Function_Number that this server reads (the others have their own getters).
    static constexpr int kInternetLinkBit = 0x1;
    static constexpr int kScheduleBit = 0x8;
    static const QByteArray kShutdownDatagram;

    // Milliseconds; tests shorten them.
    struct Timings
    {
        int closeCheckInterval = 15000;
        int closeListPause = 8000;   // from the finishing check to the close-hall list
        int powerOffDelay = 8000;    // from the close-hall list to the host's power-off
    };

    // Created on the first call (start-up's, in the main thread); wires the internet link and
    // starts it when Function_Number says so. start() then opens the port.
    static Udp_Server* instance();
    ~Udp_Server() override;

    // Before start(); the check interval applies from the next start of the thread.
    void setTimings(const Timings& timings);
    const Timings& timings() const { return m_timings; }
    // True once the thread holds port 6123.
    bool isBound() const { return m_bound.loadAcquire() != 0; }
    // Main thread: the current closing run's number (0 before the first) and the checks made in
    // it so far.
    int closingRun() const { return m_run.loadAcquire(); }
    int closeChecks() const;
    // Ends the thread for good (program exit, tests): no restart. Waits up to timeoutMs.
    void stopServing(int timeoutMs);
    // The source port of the opening this PC's start sends itself. One of its datagrams taken
    // after a close of the hall is dropped: it was sent before the close reached the opening,
    // and would open the hall the operator had just closed.
    void setStartOpeningPort(quint16 port);
    // Before start(): the start's opening (its datagram from that port) goes through these, so
    // that each of its commands and packets reaches its destination once; any other opening
    // goes whole, untracked.
    void setStartDeliveries(StartDeliveries* deliveries);
    // Any thread: what of the start's opening is now due goes, in this server's thread, behind
    // the datagrams taken before (a close among them drops it).
    void queueStartDeliveries();

    // One row in T_Log: the tag, the text, the code, the User_Name setting and the time now.
    void writeLog(const QString& tag, int code, const QString& text);
    // Pairs of hex digits to bytes (any other character counts as 0, a last odd one is dropped);
    // logs the result.
    static QByteArray hexToCommand(const QString& text);
    // The Wake-on-LAN packet for a MAC text of six ":"-separated groups (the first two
    // characters of each count); empty for any other text.
    static QByteArray wakeOnLanPacket(const QString& mac);

signals:
    // Bytes for every connection on TCP 5000 (smart-switch commands).
    void send_tcp_command(const QByteArray& data);
    void Exec_Command(const QString& hexText);
    // The close-check timer of one closing run, served in this server's thread in the order
    // asked for; a stop for another run than the timer's last start does nothing.
    void start_timer(int run);
    void stop_timer(int run);
    // Server thread, as a close of the hall (OPBG) is taken, before anything of it runs.
    void hallCloseTaken();
    // Served in this server's thread: send what of the start's opening is due.
    void startDeliveriesDue();
    // To the internet link; Login goes out only while the link's socket is open.
    void Login();
    void Backup_Center_Control_Config();
    void Backup_Lumivar_Config();
    void Backup_AI_Switch_Config();
    void Restore_Center_Control_Config();
    void Restore_Lumivar_Config();
    void Restore_AI_Switch_Config();

public slots:
    // Server thread: every pending datagram, in arrival order.
    void read_udp_Data();
    // Main thread: one close check of that closing run, as the timer makes them; a check of any
    // run but the current one, or of a run whose finish was decided, does nothing.
    void check_all_computer_Offline(int run);
    void restart_udp_server();
    void udp_sokt_error(QAbstractSocket::SocketError error);

protected:
    void run() override;

private:
    struct Command;
    struct TerminalView
    {
        quint32 ipv4;
        QString address;
        QString name;
        QString mac;
        bool online;
        // Tells terminals apart, also those without an address (ipv4 0).
        quint64 id;
    };

    Udp_Server();
    static const Command* findCommand(quint32 code);
    static const Command& switch485Command();

    void handleDatagram(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort);
    // An opening the start sent itself.
    bool isStartOpening(const QHostAddress& sender, quint16 senderPort) const;
    // The actions of the code table.
    void reloadSchedule(const Command& command, const QByteArray& datagram);
    void settingsAndLink(const Command& command, const QByteArray& datagram);
    void openHallCommand(const Command& command, const QByteArray& datagram);
    void closeHallCommand(const Command& command, const QByteArray& datagram);
    void forwardToSerial(const Command& command, const QByteArray& datagram);
    void switchSmartSwitch(const Command& command, const QByteArray& datagram);

    // Opening and closing the hall; `start`: the start's opening, tracked.
    void openHall(StartDeliveries* start);
    // Server thread, as an opening is taken: the closing runs under way end there; logs once what
    // no longer goes.
    void endCloseRuns();
    // Main thread, after a run's pause and after its power-off delay: each goes unless an
    // opening ended the run meanwhile.
    void sendCloseListOfRun(int run);
    void powerOffAfterRun(int run);
    void closeHall();
    // The terminals an opening wakes; the lines about those it cannot, for when the packets begin.
    QVector<WakeTerminal> wakeList(QStringList* skipped) const;
    // What of the start's opening has become due since its first going.
    void deliverStartDue();
    void closeAllTerminals(int run);
    void closeOnlineTerminals(int run);
    void sendShutdownDatagrams(int run, bool onlineOnly);
    // The warning for a terminal that must not be sent the shutdown datagram, or null.
    static const QString* reasonToSkip(const TerminalView& terminal, const ThisHost& host);
    // The warning about a terminal that is sent nothing, once per terminal and closing run.
    void warnOnce(int run, const TerminalView& terminal, const QString& text);
    // Every terminal record as plain values, those without an address first, then the map's in key
    // order; empty on a slave.
    QVector<TerminalView> terminalViews() const;

    SysEnvironment* m_env;
    QUdpSocket* m_socket = nullptr;
    Helper_Message_Push* m_link;
    // The number of the current closing run, counted by this server's thread; 0 before the first.
    QAtomicInt m_run;
    // Main thread: the checks of the run they belong to.
    int m_checkCount = 0;
    int m_checkedRun = 0;
    // The runs up to this number were ended by an opening (written under m_closeStepsLock).
    QAtomicInt m_endedRun;
    // Held by either thread for a few instructions, never across a send: the last run whose
    // finish was decided, and the runs whose close-hall list or power-off is still to come. A
    // step takes itself out before it goes, so an opening stops exactly what has not gone yet.
    QMutex m_closeStepsLock;
    int m_finishedRun = 0;
    QSet<int> m_closeListsDue;
    // Runs whose close-hall list is under way: rows yet to start or commands not yet ended.
    QSet<int> m_closeListsUnderWay;
    QSet<int> m_powerOffsDue;
    // Both threads send shutdown datagrams; the terminals already named in the log this run.
    QMutex m_warnedLock;
    int m_warnedRun = 0;
    QSet<quint64> m_warned;
    QAtomicInt m_bound;
    QAtomicInt m_stopping;
    QAtomicInt m_startOpeningPort;
    // Server thread: a close of the hall has been taken.
    bool m_closeTaken = false;
    // Server thread: the opening being taken is the start's own.
    bool m_openingFromStart = false;
    StartDeliveries* m_startDeliveries = nullptr;
    Timings m_timings;
    // Main thread: the port the last serial forward opened.
};
