#pragma once

#include "cardnetworks.h"
#include "tcp_attempt.h"
#include "wake_drain.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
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
// A device is a kind (TCP or UDP), the address text its row gives, trimmed and in lower case, and a
// port: a host name and the address it resolves to are two devices. A request is what is handed
// over together: a list run (the start's opening too, with what of it goes later), a schedule
// point, an operation's press; requests are numbered in the order they are first handed over.
// A TCP device answers until a failure there (a connect refused or unreachable or whose name does
// not resolve, a connect's limit spent, a write that failed or took too long), and again once a
// connect succeeds or a module's connection takes a write; a connect that heard nothing for a
// round makes it one that does not answer for what is handed over after it. A device nothing
// waits for is forgotten: the next request there finds one that answers.
// What each event at a device ends (decide(), top to bottom; the one line each end writes):
// - a request handed over: at a device that does not answer, everything each earlier request
//   holds there (its commands waiting, due or not, its second try, a connect under way; nothing
//   written), counted as superseded;
// - a connect refused, unreachable or whose name did not resolve: every request waiting there but
//   the latest, counted as superseded; the latest's connect goes on within its limit;
// - a connect's silent round: nothing;
// - a connect's limit spent, a write that failed: every request but the latest, counted as
//   superseded ("发送指令关所有电源失败！" for the failed command). At its request's first failure
//   there a spent limit is tried once more; at its second, what of the request is due ends
//   ("设备…两次未应答/两次未能连接（…）/两次发送失败，…条指令不再发送", the failed command counted),
//   and a command of it due later is tried once. A failed write is never tried again: it may have
//   arrived;
// - the device answering: what requests saw of its failures there, and the superseded count is
//   said ("设备…有新的指令，此前未发出的…条指令不再发送"; also once nothing waits there);
// - a run ended, an opening by a close or a close run by an opening: its commands not written
//   ("指令列表已中止，设备…的…条指令不再发送");
// - a row whose address is blank or no address nor host name: its command, at once, without a
//   connect ("TCP设备地址…（端口…），指令不再发送").
// So at a device that does not answer only the latest request waits, with its two connect limits.
//
// Any thread may hand over sends; they are carried out in the main thread, in the order handed
// over from one thread, and every callback runs there. Those who watch requests (watchRequests)
// are told, in the main thread, as each command is handed over and as it ends.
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
    // How long the bytes of a connection of our own may take to leave once it is connected.
    static constexpr int kOwnWriteTimeoutMs = 8000;
    // A request's failures at a device before what of it is due there ends: a device slow to wake
    // gets its list, one that never answers holds a close list's power-off about two limits.
    static constexpr int kTries = 2;

    using Done = std::function<void(bool delivered)>;
    // Asked while a connect waits: whether it starts afresh with a whole limit (its route moved)
    // or gives way, undelivered and without a failure.
    using RouteCheck = std::function<TcpAttempt::RouteCheck()>;
    // Asked in the main thread as the command is about to be handed over: false, and it is not.
    using Admit = std::function<bool()>;

    using Request = DeviceRequest;

    // A command of a request at a device: handed over, or ended (delivered or not).
    struct RequestEvent
    {
        enum class Kind { HandedOver, Ended };
        Kind kind = Kind::HandedOver;
        bool tcp = false;
        // As the row gives them; deviceKey() names the device.
        QString address;
        quint16 port = 0;
        quint64 request = 0;
        // Ended: a TCP command written, a UDP command's datagrams written.
        bool delivered = false;
    };
    using RequestWatch = std::function<void(const RequestEvent& event)>;

    // A row's TCP or UDP commands, as they are about to go, with the request they belong to.
    struct NetworkPart
    {
        bool tcp = false;
        QString address;
        quint16 port = 0;
        QList<QByteArray> payloads;
        Request request;
    };
    // Where a network part a hook took goes: nowhere now (the hook keeps it), or on as any other,
    // connecting to connectTo when set, asking routeCheck as it connects, and telling done its end.
    struct Routing
    {
        bool go = false;
        QString connectTo;
        RouteCheck routeCheck;
        Done done;
    };
    // Decides at its turn where a row's network part goes; it does not send it itself.
    using NetworkHook = std::function<Routing(const NetworkPart& part)>;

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
        // Its request when one was reserved for it (reserveRequest), else a new one.
        quint64 request = 0;
    };

    // One TCP command as handed over.
    struct TcpSend
    {
        QString address;
        quint16 port = 0;
        QList<QByteArray> payloads;
        Done done;
        Request request;
        // The address connected to, where the row names its device otherwise (a host name
        // resolved already); the row's address by default.
        QString connectTo;
        RouteCheck routeCheck;
        Admit admit;
    };

    // Made on the first call, in the main thread.
    static DeviceSender* instance();
    ~DeviceSender() override;

    static QString deviceKey(bool tcp, const QString& address, quint16 port);

    // Any thread. The rows start in order, each once the previous row's serial commands have
    // gone with their spacing; within a row its serial commands go first, then its TCP ones start,
    // then its UDP ones. A row's TCP command takes its place in its device's queue now, so a
    // device gets its commands in the order they were handed over, whatever serial commands hold
    // up their rows; it is due once its row's serial commands have gone. The rows are one request.
    void sendRows(const QVector<ForwardRow>& rows, const Rows& hooks = Rows());
    // Any thread. Due at once; a request of its own unless `request` names one. A device's
    // commands go one after the other, each once the one before has been written or has ended.
    // Through the device's own connection to our TCP 5000 when it holds one from exactly that
    // address and port (looked for at each try, and as a module connects), else through a
    // connection of our own: 30 s to connect, a refusal or an unreachable answer tried again
    // meanwhile, 8 s to write, one log line of the outcome. What a failure ends: the table above.
    void sendTcp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done = Done(),
                 const Request& request = Request());
    void sendTcp(const TcpSend& send);
    // Any thread. One datagram per payload, in order; delivered when every one was written.
    void sendUdp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done = Done(),
                 const Request& request = Request(), const Admit& admit = Admit());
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

    // Main thread: a request's number, taken now, for what is handed over later: the opening each
    // start makes counts from the start, so that what anyone asks of a device before its first
    // going is later than it.
    quint64 reserveRequest();
    // Main thread: watch tells of every command as it is handed over and as it ends, until
    // unwatched by the number returned.
    int watchRequests(RequestWatch watch);
    void unwatchRequests(int id);

    // Tests: shorter limits than kConnectTimeoutMs and kOwnWriteTimeoutMs, the drain's stall bound,
    // kConnectRetryMs and kConnectRoundMs.
    void setTcpLimits(int connectMs, int writeMs);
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
    enum class DeviceEvent { HandedOver, Refused, SilentRound, LimitSpent, WriteFailed, Answered };
    // What an event at a device ends.
    struct Verdict
    {
        // Every request waiting there before the latest: nothing of it that is not written goes.
        bool endEarlier = false;
        // The failed command stays at the head for another limit.
        bool tryAgain = false;
        // What of the failed command's request is due there ends.
        bool endDueRest = false;
        // ... for the first time: one line says so, counting the failed command.
        bool sayEnded = false;
    };
    // Superseded: counted, said later in one line. Failed: said by the caller. RunEnded: one line.
    enum class EndReason { Superseded, Failed, RunEnded };

    DeviceSender();

    void startRows(const std::shared_ptr<RowRun>& run);
    void stepRows(const std::shared_ptr<RowRun>& run);
    void startNetworkParts(const std::shared_ptr<RowRun>& run, int row);
    void sendNetworkPart(const std::shared_ptr<RowRun>& run, const NetworkPart& part);
    void rowCommandEnded(const std::shared_ptr<RowRun>& run);
    void finishRowsIfDone(const std::shared_ptr<RowRun>& run);
    // The places rows from `from` on hold in their devices' queues, given back, and their UDP
    // commands let go: they will not go.
    void releaseRows(const std::shared_ptr<RowRun>& run, int from);
    // Watchers hear that the UDP commands of rows from `from` on will not go.
    void tellRowsEnded(const std::shared_ptr<RowRun>& run, int from);
    bool isEnded(int epoch) const;
    quint64 requestFor(const Request& request);
    void tell(RequestEvent::Kind kind, bool tcp, const QString& address, quint16 port, quint64 request,
              bool delivered = false);
    // Writes the datagrams; true when every one was written.
    static bool writeDatagrams(const QString& address, quint16 port, const QList<QByteArray>& payloads);

    // The policy: what an event at the device ends, and what it makes of the device.
    static Verdict decide(DeviceQueue& queue, DeviceEvent event, quint64 request);

    void queueTcp(const TcpSlot& command);
    void startNextTcp(const QString& device);
    // The head goes through the module connected from its address and port; false when none is.
    bool writeThroughModule(const QString& device);
    void moduleConnected(quint64 key);
    void connectRefused(const QString& device);
    void connectAnswered(const QString& device);
    // The head's attempt has ended, or its write through a module.
    void headEnded(const QString& device, TcpAttempt::Outcome outcome);
    // Takes the commands `ends` picks out of the device's queue (the head too while its connect is
    // under way); counts them as superseded or logs one line. The caller tells their owners
    // (tellEnded) once it is done.
    QVector<TcpSlot> takeCommands(const QString& device, const std::function<bool(const TcpCommand&)>& ends,
                                  EndReason reason);
    void tellEnded(const QVector<TcpSlot>& ended);
    void endCommand(const TcpSlot& command, bool delivered);
    // Every request waiting at the device before its latest ends there.
    QVector<TcpSlot> endEarlierRequests(const QString& device);
    // The superseded count said, and a device nothing waits for forgotten.
    void sayOrForget(const QString& device);

    // Ends the openings a close ended and the runs no longer wanted, with what they hold.
    // `unqueuedPackets`: those of a burst ended before it reached the drain, counted in the line.
    void endEndedRuns(int unqueuedPackets = 0);

    QAtomicInt m_openingEpoch;
    QVector<std::shared_ptr<RowRun>> m_runs;
    std::unordered_map<QString, std::unique_ptr<DeviceQueue>> m_devices;
    // Numbers requests in the order their commands take their places (main thread).
    quint64 m_lastRequest = 0;
    QVector<QPair<int, RequestWatch>> m_watches;
    int m_lastWatch = 0;
    WakeDrain* m_wake;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_writeTimeoutMs = kOwnWriteTimeoutMs;
    int m_connectRetryMs = kConnectRetryMs;
    int m_connectRoundMs = kConnectRoundMs;
};
