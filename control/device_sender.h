#pragma once

#include "cardnetworks.h"
#include "wake_drain.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class M_Forward;

// One forward row's commands as they go out: copied from its record when handed over, so a
// record reloaded or freed meanwhile changes nothing of what is under way.
struct ForwardRow
{
    QList<QByteArray> payloads;
    bool serial = false;
    bool tcp = false;
    bool udp = false;
    QString tcpAddress;
    quint16 tcpPort = 0;
    QString udpAddress;
    quint16 udpPort = 0;

    static ForwardRow of(const M_Forward& record);
    // Rows are plain pointers or shared ones (a snapshot of the hall lists); null ones are left out.
    template <typename Rows>
    static QVector<ForwardRow> listOf(const Rows& rows)
    {
        QVector<ForwardRow> list;
        for (const auto& row : rows) {
            if (row)
                list.append(of(*row));
        }
        return list;
    }
};

// Every send to the hall's devices: serial commands through their port's queue, TCP commands
// through a queue per device, UDP commands and the openings' Wake-on-LAN bursts. Nothing here
// waits on a device: connects, writes, the spacing of serial commands and a card that drains
// slowly all run on timers and socket notifiers of the main thread, and each send reports its
// outcome when it ends. A device that does not answer delays only its own later commands, and
// a card that takes no packet delays only its own packets.
//
// Any thread may hand over sends; they are carried out in the main thread, in the order handed
// over from one thread, and every callback runs there.
class DeviceSender : public QObject
{
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 30000;
    // A failing device's waiting commands that became due longer ago than this are no longer what
    // anyone asks for (a projector switched on in the morning is not to get yesterday's presses).
    static constexpr int kStaleAgeMs = 30000;
    // How long the bytes of a connection of our own may take to leave once it is connected.
    static constexpr int kOwnWriteTimeoutMs = 8000;
    // How often a connect that may be given up asks whether it is.
    static constexpr int kGiveUpCheckMs = 250;

    using Done = std::function<void(bool delivered)>;
    using GiveUp = std::function<bool()>;

    // A row's TCP or UDP commands, as they are about to go.
    struct NetworkPart
    {
        bool tcp = false;
        QString address;
        quint16 port = 0;
        QList<QByteArray> payloads;
    };
    // Takes a row's network part in the sender's stead, at its turn: the caller decides where and
    // when it goes, and calls done once it has ended.
    using NetworkHook = std::function<void(const NetworkPart& part, const Done& done)>;

    struct Rows
    {
        // Asked before each row starts: rows not yet started when it says no do not go.
        std::function<bool()> wanted;
        NetworkHook network;
        // Once every row has started: its serial commands gone, its TCP and UDP ones handed over.
        std::function<void()> started;
        // Once every command of every row has gone or failed.
        std::function<void()> finished;
    };

    // An opening's device sends: its rows, then its terminals' packets as their cards take them.
    // A close of the hall (endOpenings) ends what of it has not gone yet.
    struct Opening
    {
        QVector<ForwardRow> rows;
        NetworkHook network;
        // After the rows have started, before the first packet.
        std::function<void()> wakeBegins;
        QVector<WakeTerminal> terminals;
        WakeDrain::WakeRoute route;
        // Once the last packet has gone or failed; not when a close ended the opening.
        std::function<void()> finished;
    };

    // Made on the first call, in the main thread.
    static DeviceSender* instance();
    ~DeviceSender() override;

    // Any thread. The rows start in order, each once the previous row's serial commands have
    // gone with their spacing; within a row its serial commands go first, then its TCP ones start,
    // then its UDP ones. A row's TCP command takes its place in its device's queue now, so a
    // device gets its commands in the order they were handed over, whatever serial commands hold
    // up their rows; it is due once its row's serial commands have gone. The rows are one request.
    void sendRows(const QVector<ForwardRow>& rows, const Rows& hooks = Rows());
    // Any thread. A request of its own, due at once. A device's (address and port's) commands go
    // one after the other, each once the one before has been written or has failed. Through the
    // device's own connection to our TCP 5000 when it holds one from exactly that address and
    // port, else through a connection of our own: 30 s to connect, 8 s to write, one log line of
    // the outcome. With giveUp, a connect still waiting is given up (not delivered, and without
    // that line) as soon as it returns true.
    // When a connect or write to a device fails, what waits for it that became due more than the
    // stale age before does not go (a device that was off gets no stale backlog), and neither does
    // the rest of the failing request once a later request waits; the rest of a request that no
    // later one has superseded keeps its place (a device slow to wake still gets it). One line
    // names the device and how many. Commands not yet due are never dropped.
    void sendTcp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done = Done(),
                 const GiveUp& giveUp = GiveUp());
    // Any thread. One datagram per payload, in order; delivered when every one was written.
    void sendUdp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done = Done());
    // Any thread. The commands go to the serial port of that name through its queue, opened
    // before them and closed after the last one's spacing unless leaveOpen.
    void sendSerial(const QString& portName, int baud, const QList<QByteArray>& commands, bool leaveOpen,
                    const std::function<void()>& done = std::function<void()>());
    // Any thread.
    void sendOpening(const Opening& opening);
    // Wake-on-LAN packets outside an opening's list, that a close still ends (what of the start's
    // opening waited for its card): each card's behind what it is already sending.
    void wakeForOpening(const QVector<WakeTerminal>& terminals, const WakeDrain::WakeRoute& route);

    // Any thread: a close of the hall was taken. Nothing of the openings handed over before it goes
    // any more; one line says what did not go.
    void endOpenings();

    // Tests: shorter limits than kConnectTimeoutMs, kOwnWriteTimeoutMs, kStaleAgeMs and WakeDrain::kStallMs.
    void setTcpLimits(int connectMs, int writeMs);
    void setStaleAgeMs(int ms);
    void setWakeStallMs(int ms);

    // Sends under way or queued: rows, TCP commands and packets not yet ended. Main thread.
    int pendingCount() const;
    // What the sender keeps for them: openings, device queues, cards and their packets. Main thread.
    struct Held
    {
        int runs = 0;
        int devices = 0;
        int tcpCommands = 0;
        int wakeJobs = 0;
        int wakeCards = 0;
        int wakePackets = 0;
    };
    Held held() const;

private:
    struct RowRun;
    struct TcpCommand;
    using TcpSlot = std::shared_ptr<TcpCommand>;
    struct DeviceQueue;
    class TcpAttempt;

    DeviceSender();

    // Runs fn in the main thread: at once there, queued from elsewhere.
    void inMainThread(std::function<void()> fn);

    void startRows(const std::shared_ptr<RowRun>& run);
    void stepRows(const std::shared_ptr<RowRun>& run);
    void startNetworkParts(const std::shared_ptr<RowRun>& run, int row);
    void sendNetworkPart(const std::shared_ptr<RowRun>& run, const NetworkPart& part);
    void rowCommandEnded(const std::shared_ptr<RowRun>& run);
    void finishRowsIfDone(const std::shared_ptr<RowRun>& run);
    // The places rows from `from` on hold in their devices' queues, given back: they will not go.
    void releaseSlots(const std::shared_ptr<RowRun>& run, int from);
    bool isEnded(int epoch) const;

    void queueTcp(const TcpSlot& command);
    void startNextTcp(const QString& device);
    void endTcp(const QString& device, bool delivered, bool failed);
    // What a failure of `failed` leaves no longer wanted of its device's queue, taken out of it.
    QVector<TcpSlot> takeStale(DeviceQueue* queue, const TcpCommand& failed);

    // `unqueuedPackets`: those of a burst ended before it reached the drain, counted in the line.
    void dropEndedOpenings(int unqueuedPackets = 0);
    // Packets of ended openings the Wake-on-LAN drain met and dropped after the close's line.
    void wakeEndedDropped(int packets);

    QAtomicInt m_openingEpoch;
    QElapsedTimer m_clock;
    QVector<std::shared_ptr<RowRun>> m_runs;
    QHash<QString, DeviceQueue*> m_devices;
    // Numbers requests in the order their commands take their places (main thread).
    quint64 m_lastRequest = 0;
    WakeDrain* m_wake;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_writeTimeoutMs = kOwnWriteTimeoutMs;
    int m_staleAgeMs = kStaleAgeMs;
};
