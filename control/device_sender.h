#pragma once

#include "cardnetworks.h"
#include "wake_drain.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <unordered_map>

class M_Forward;
struct Timer_Command;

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
    // A schedule point's command: its TCP or UDP destination (UDP when both are set); neither,
    // a row that sends nothing.
    static ForwardRow of(const Timer_Command& command);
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

// The request a send belongs to; id 0: a request of its own. An opening's epoch lets a close end
// it; -1 for anything else.
struct DeviceRequest
{
    quint64 id = 0;
    int epoch = -1;
};

// Every send to the hall's devices: serial commands through their port's queue, TCP commands
// through a queue per device, UDP commands and the openings' Wake-on-LAN bursts. Nothing here
// waits on a device: connects, writes, the spacing of serial commands and a card that drains
// slowly all run on timers and socket notifiers of the main thread, and each send reports its
// outcome when it ends. A device that does not answer delays only its own later commands, and
// a card that takes no packet delays only its own packets.
//
// A request is what is handed over together: a list run (the start's opening too, with what of it
// goes later), a schedule point, an operation's press. What the sender holds for a request ends
// with it; each thing held, what starts it, and each end with its line:
// - A TCP command waiting in its device's queue, from its request's hand-over. Ends when written
//   ("发送指令关所有电源成功！"); at a failure of the device once it has been due for over 30 s
//   ("设备…发送失败，…条等待超过30秒的指令不再发送"); when its run ends, an opening by a close or a
//   close run by an opening ("指令列表已中止，设备…的…条指令不再发送").
// - A connect under way, from the command's turn; within its limit a refusal or an unreachable
//   answer is tried again after kConnectRetryMs, and a connect that heard nothing for
//   kConnectRoundMs starts afresh. Ends when connected and written; when its 30 s pass or its
//   write fails ("发送指令关所有电源失败！"; a failed write is never tried again, it may have
//   arrived); when its run ends or the rest it belongs to is superseded (those lines).
// - The rest of a request after a failure at its device (a connect's limit spent, a failed write,
//   or a refused or unreachable connect, which goes on within its limit): the failed command,
//   tried once more when its limit was spent and that is the first failure the request has seen
//   there (a spent limit or a failed write, its own or one it waited through), and its commands
//   after it, due or not.
//   Ends when a later request for the device is handed over, or already waits at the failure
//   ("设备…有新的指令，此前发送失败的…条指令不再发送"); at a second failure seen there, what of it is
//   due ("设备…两次未应答，…条指令不再发送"; one due later is tried once); when its run ends.
// - The start's opening's going again for a device (a route move, a card back), in
//   StartDeliveries. Ends once a later request for the device has been handed over
//   ("已有发往该设备的新指令，不再再次发送…"), at a close, and at the end of the start's watch.
//
// Any thread may hand over sends; they are carried out in the main thread, in the order handed
// over from one thread, and every callback runs there.
class DeviceSender : public QObject
{
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 30000;
    // A refused or unreachable connect is tried again this long after, within its limit: a device
    // booting, restarting or whose network comes late does not answer yet.
    static constexpr int kConnectRetryMs = 2000;
    // A connect that has heard nothing for this long starts afresh, so that a device that comes
    // up late in the limit hears a SYN soon, not only after the kernel's backoff.
    static constexpr int kConnectRoundMs = 10000;
    // A failing device's waiting commands that became due longer ago than this are no longer what
    // anyone asks for (a projector switched on in the morning is not to get yesterday's presses).
    static constexpr int kStaleAgeMs = 30000;
    // How long the bytes of a connection of our own may take to leave once it is connected.
    static constexpr int kOwnWriteTimeoutMs = 8000;
    // How often a connect that may be given up asks whether it is.
    static constexpr int kGiveUpCheckMs = 250;

    using Done = std::function<void(bool delivered)>;
    using GiveUp = std::function<bool()>;

    using Request = DeviceRequest;

    // A row's TCP or UDP commands, as they are about to go, with the request they belong to.
    struct NetworkPart
    {
        bool tcp = false;
        QString address;
        quint16 port = 0;
        QList<QByteArray> payloads;
        Request request;
    };
    // Takes a row's network part in the sender's stead, at its turn: the caller decides where and
    // when it goes, and calls done once it has ended.
    using NetworkHook = std::function<void(const NetworkPart& part, const Done& done)>;

    struct Rows
    {
        // Asked before each row starts, and when runs are ended (endUnwantedRuns): once it says
        // no, nothing of the run that has not been written goes.
        std::function<bool()> wanted;
        NetworkHook network;
        // Once every row has started: its serial commands gone, its TCP and UDP ones handed over.
        std::function<void()> started;
        // Once every command of every row has gone or failed; not when the run was ended.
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
    // Any thread. Due at once; a request of its own unless `request` names one. A device's
    // (address and port's) commands go one after the other, each once the one before has been
    // written or has ended. Through the device's own connection to our TCP 5000 when it holds one
    // from exactly that address and port, else through a connection of our own: 30 s to connect,
    // a refusal or an unreachable answer tried again meanwhile, 8 s to write, one log line of the
    // outcome. With giveUp, a connect still waiting is given up (not delivered, and without that
    // line) as soon as it returns true. How a failure ends what waits: the table above.
    void sendTcp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done = Done(),
                 const GiveUp& giveUp = GiveUp(), const Request& request = Request());
    // Any thread. One datagram per payload, in order; delivered when every one was written.
    void sendUdp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done = Done(),
                 const Request& request = Request());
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
    // Any thread: runs whose `wanted` says no now (a close run an opening ended) end: nothing of
    // theirs that has not been written goes.
    void endUnwantedRuns();

    // Any thread: a request handed over after `request` has commands for this device (TCP or UDP,
    // its address text and port).
    bool hasLaterRequest(bool tcp, const QString& address, quint16 port, quint64 request) const;

    // Tests: shorter limits than kConnectTimeoutMs, kOwnWriteTimeoutMs, kStaleAgeMs, the drain's
    // stall bound, kConnectRetryMs and kConnectRoundMs.
    void setTcpLimits(int connectMs, int writeMs);
    void setStaleAgeMs(int ms);
    void setWakeStallMs(int ms);
    void setConnectPacing(int retryMs, int roundMs);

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
    enum class EndReason { Stale, Superseded, NotAnswered, RunEnded };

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
    quint64 requestFor(const Request& request);
    void noteRequest(bool tcp, const QString& address, quint16 port, quint64 request);

    void queueTcp(const TcpSlot& command);
    void startNextTcp(const QString& device);
    // The head command's attempt has ended.
    void endTcp(const QString& device, int outcome);
    // Takes the commands `ends` picks out of the device's queue (the head too while its connect is
    // under way) and logs one line; the caller tells their owners (tellEnded) once it is done.
    QVector<TcpSlot> takeCommands(const QString& device, const std::function<bool(const TcpCommand&)>& ends,
                                  EndReason reason);
    void tellEnded(const QVector<TcpSlot>& ended);
    void connectRefused(const QString& device);
    // Failed requests older than `request` give way to it at this device.
    void endSuperseded(const QString& device, quint64 request);
    void logEnded(const TcpCommand& sample, int count, EndReason reason) const;

    // Ends the openings a close ended and the runs no longer wanted, with what they hold.
    // `unqueuedPackets`: those of a burst ended before it reached the drain, counted in the line.
    void endEndedRuns(int unqueuedPackets = 0);
    // Packets of ended openings the Wake-on-LAN drain met and dropped after the close's line.
    void wakeEndedDropped(int packets);

    QAtomicInt m_openingEpoch;
    QElapsedTimer m_clock;
    QVector<std::shared_ptr<RowRun>> m_runs;
    std::unordered_map<QString, std::unique_ptr<DeviceQueue>> m_devices;
    // Numbers requests in the order their commands take their places (main thread).
    quint64 m_lastRequest = 0;
    // Each device's (kind, address and port's) latest request: any thread reads it.
    mutable QMutex m_latestLock;
    QHash<QString, quint64> m_latestRequest;
    WakeDrain* m_wake;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_writeTimeoutMs = kOwnWriteTimeoutMs;
    int m_staleAgeMs = kStaleAgeMs;
    int m_connectRetryMs = kConnectRetryMs;
    int m_connectRoundMs = kConnectRoundMs;
};
