#include "device_sender.h"

#include "device_commands.h"
#include "helper_serial.h"
#include "m_forward.h"
#include "mainthread.h"
#include "sysenvironment.h"
#include "tcp_server.h"
#include "timer_point.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <utility>

namespace {

QString deviceKey(const QString& address, quint16 port)
{
    return address.trimmed().toLower() + QLatin1Char(':') + QString::number(port);
}

// A TCP and a UDP device at one address and port are two devices.
QString latestKey(bool tcp, const QString& address, quint16 port)
{
    return (tcp ? QLatin1Char('t') : QLatin1Char('u')) + deviceKey(address, port);
}

}  // namespace

ForwardRow ForwardRow::of(const M_Forward& record)
{
    ForwardRow row;
    const int bits = record.functionNumber();
    const bool hex = bits & M_Forward::HexCommands;
    for (const QString& text : {record.forwardCmd(), record.forwardCmd2(), record.forwardCmd3(), record.forwardCmd4(),
                                record.forwardCmd5(), record.forwardCmd6()}) {
        if (!text.isEmpty())
            row.payloads << (hex ? hexToBytes(text) : text.toLatin1());
    }
    row.serial = bits & M_Forward::Serial;
    row.tcp = bits & M_Forward::Tcp;
    row.udp = bits & M_Forward::Udp;
    row.tcpAddress = record.tcpAddress();
    row.tcpPort = static_cast<quint16>(record.tcpPort());
    row.udpAddress = record.udpAddress();
    row.udpPort = static_cast<quint16>(record.udpPort());
    return row;
}

ForwardRow ForwardRow::of(const Timer_Command& command)
{
    ForwardRow row;
    row.udp = command.flags & Timer_Command::Udp;
    row.tcp = !row.udp && (command.flags & Timer_Command::Tcp);
    if (!row.udp && !row.tcp)
        return row;
    row.payloads = {(command.flags & Timer_Command::Hex) ? hexToBytes(command.command) : command.command.toLatin1()};
    (row.udp ? row.udpAddress : row.tcpAddress) = command.address;
    (row.udp ? row.udpPort : row.tcpPort) = static_cast<quint16>(command.port);
    return row;
}

struct DeviceSender::RowRun
{
    QVector<ForwardRow> rows;
    // Each row's place in its TCP device's queue, taken when the rows were handed over; null for
    // a row without a TCP command, and none at all where a network hook decides where they go.
    // A place refers back to its run weakly: what a device's queue keeps never keeps a run.
    QVector<TcpSlot> places;
    Rows hooks;
    quint64 request = 0;
    // The next row to start.
    int next = 0;
    // Commands handed over and not ended yet, a serial block and the places held in queues included.
    int pending = 0;
    bool startedCalled = false;
    bool over = false;
    // An opening's: the epoch it was handed over in; a close ends it. -1 for any other run.
    int epoch = -1;
    // An opening's packets, queued once its rows have started.
    std::shared_ptr<WakeDrain::Burst> wake;
};

struct DeviceSender::TcpCommand
{
    QString device;
    QString address;
    quint16 port = 0;
    QList<QByteArray> payloads;
    Done done;
    GiveUp giveUp;
    // The request it was handed over with, and the opening's epoch when it is an opening's.
    quint64 request = 0;
    int epoch = -1;
    // A row's command holds its place from the hand-over on, and is due (may go) once its row's
    // serial commands have gone; one handed over alone is due at once.
    bool ready = true;
    qint64 dueAtMs = 0;
    // Its connect used up its limit once and it is being tried again.
    bool retried = false;
    bool ended = false;
};

struct DeviceSender::DeviceQueue
{
    QQueue<TcpSlot> waiting;
    // The head command is under way.
    bool busy = false;
    // The connection of our own it goes through, if any (a child of the sender).
    TcpAttempt* attempt = nullptr;
    // Per request with commands here: the device's failures it has seen while it waited, and
    // whether one of its own commands failed.
    struct Seen
    {
        int failures = 0;
        bool failed = false;
    };
    QHash<quint64, Seen> requests;

    // A request handed over after this one has a command waiting here.
    bool hasLaterThan(quint64 request) const
    {
        for (const TcpSlot& command : waiting) {
            if (command->request > request)
                return true;
        }
        return false;
    }

    // Forgets the requests that have nothing here any more.
    void prune()
    {
        QSet<quint64> present;
        for (const TcpSlot& command : qAsConst(waiting))
            present.insert(command->request);
        for (auto it = requests.begin(); it != requests.end();)
            it = present.contains(it.key()) ? std::next(it) : requests.erase(it);
    }
};

// One connection of our own for one command. Its sockets and timers are its children, so ending
// the attempt is deleting it; it reports its outcome once, unless cancelled.
class DeviceSender::TcpAttempt : public QObject
{
public:
    enum Outcome { Delivered, ConnectFailed, WriteFailed, GivenUp };
    using Ended = std::function<void(Outcome)>;
    // A connect was refused or found the device unreachable; it is tried again unless this ends
    // the attempt (cancel()).
    using Refused = std::function<void()>;
    struct Limits
    {
        int connectMs;
        int writeMs;
        int retryMs;
        int roundMs;
    };

    TcpAttempt(const TcpCommand& command, const Limits& limits, Ended ended, Refused refused, QObject* parent)
        : QObject(parent),
          m_limit(new QTimer(this)),
          m_again(new QTimer(this)),
          m_address(command.address),
          m_port(command.port),
          m_payloads(command.payloads),
          m_limits(limits),
          m_ended(std::move(ended)),
          m_refused(std::move(refused))
    {
        m_limit->setSingleShot(true);
        // A device is given its whole time: a coarse timer may end it up to 5% early.
        m_limit->setTimerType(Qt::PreciseTimer);
        connect(m_limit, &QTimer::timeout, this, [this] { end(m_connected ? WriteFailed : ConnectFailed); });
        m_again->setSingleShot(true);
        connect(m_again, &QTimer::timeout, this, [this] { connectOnce(); });
        if (command.giveUp) {
            m_check = new QTimer(this);
            m_check->setInterval(kGiveUpCheckMs);
            const GiveUp giveUp = command.giveUp;
            connect(m_check, &QTimer::timeout, this, [this, giveUp] {
                // The one who gives up says why.
                if (giveUp())
                    end(GivenUp);
            });
        }
    }

    void start()
    {
        m_limit->start(m_limits.connectMs);
        if (m_check)
            m_check->start();
        connectOnce();
    }

    // Nothing of the command has been written yet.
    bool isConnecting() const { return !m_connected; }

    // Ends it without an outcome: the sender ends the command itself.
    void cancel()
    {
        // May be called from inside m_refused: that stays until the attempt is deleted.
        m_ended = nullptr;
        end(GivenUp);
    }

private:
    // One connect; a refusal or an unreachable answer is tried again a little later, and a connect
    // that hears nothing for a round starts afresh, both within the limit.
    void connectOnce()
    {
        dropSocket();
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (m_connected) {
                end(WriteFailed);
                return;
            }
            dropSocket();
            if (m_refused)
                m_refused();
            if (!m_over)
                m_again->start(m_limits.retryMs);
        });
        connect(m_socket, &QAbstractSocket::connected, this, [this] {
            m_connected = true;
            m_again->stop();
            if (m_check)
                m_check->stop();
            m_limit->start(m_limits.writeMs);
            for (const QByteArray& payload : qAsConst(m_payloads))
                m_socket->write(payload);
            if (m_socket->bytesToWrite() == 0)
                end(Delivered);
        });
        connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] {
            if (m_socket->bytesToWrite() == 0)
                end(Delivered);
        });
        m_again->start(m_limits.roundMs);
        m_socket->connectToHost(m_address, m_port, QIODevice::ReadWrite);
    }

    void dropSocket()
    {
        if (!m_socket)
            return;
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }

    void end(Outcome outcome)
    {
        if (m_over)
            return;
        m_over = true;
        m_limit->stop();
        m_again->stop();
        if (m_check)
            m_check->stop();
        // Everything was handed over when it went; else nothing more is to go.
        if (outcome == Delivered && m_socket) {
            disconnect(m_socket, nullptr, this, nullptr);
            m_socket->close();
        } else {
            dropSocket();
        }
        if (!m_ended)
            return;
        // Both texts are the ones the hall's operators know, whatever the command does.
        if (outcome != GivenUp)
            qDebug().noquote() << (outcome == Delivered ? QStringLiteral("发送指令关所有电源成功！")
                                                        : QStringLiteral("发送指令关所有电源失败！"));
        m_ended(outcome);
    }

    QTcpSocket* m_socket = nullptr;
    QTimer* m_limit;
    // The next connect: a retry after a refusal, or a fresh round.
    QTimer* m_again;
    QTimer* m_check = nullptr;
    QString m_address;
    quint16 m_port;
    QList<QByteArray> m_payloads;
    Limits m_limits;
    Ended m_ended;
    Refused m_refused;
    bool m_connected = false;
    bool m_over = false;
};

DeviceSender* DeviceSender::instance()
{
    static DeviceSender* self = [] {
        auto* sender = new DeviceSender();
        moveToMainThread(sender);
        return sender;
    }();
    return self;
}

DeviceSender::DeviceSender()
    : m_wake(new WakeDrain(this))
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    m_clock.start();
    connect(m_wake, &WakeDrain::endedDropped, this, &DeviceSender::wakeEndedDropped);
}

DeviceSender::~DeviceSender() = default;

void DeviceSender::inMainThread(std::function<void()> fn)
{
    if (QThread::currentThread() == thread())
        fn();
    else
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void DeviceSender::setTcpLimits(int connectMs, int writeMs)
{
    m_connectTimeoutMs = connectMs;
    m_writeTimeoutMs = writeMs;
}

void DeviceSender::setStaleAgeMs(int ms)
{
    m_staleAgeMs = ms;
}

void DeviceSender::setWakeStallMs(int ms)
{
    m_wake->setStallMs(ms);
}

void DeviceSender::setConnectPacing(int retryMs, int roundMs)
{
    m_connectRetryMs = retryMs;
    m_connectRoundMs = roundMs;
}

int DeviceSender::pendingCount() const
{
    int count = 0;
    for (const std::shared_ptr<RowRun>& run : m_runs)
        count += run->rows.size() - run->next + run->pending;
    for (const auto& device : m_devices)
        count += device.second->waiting.size();
    return count + m_wake->pendingCount();
}

DeviceSender::Held DeviceSender::held() const
{
    Held held;
    held.runs = m_runs.size();
    held.devices = int(m_devices.size());
    for (const auto& device : m_devices)
        held.tcpCommands += device.second->waiting.size();
    held.wakeJobs = m_wake->burstCount();
    held.wakeCards = m_wake->cardCount();
    held.wakePackets = m_wake->packetCount();
    return held;
}

quint64 DeviceSender::requestFor(const Request& request)
{
    return request.id != 0 ? request.id : ++m_lastRequest;
}

void DeviceSender::noteRequest(bool tcp, const QString& address, quint16 port, quint64 request)
{
    QMutexLocker locker(&m_latestLock);
    quint64& latest = m_latestRequest[latestKey(tcp, address, port)];
    latest = qMax(latest, request);
}

bool DeviceSender::hasLaterRequest(bool tcp, const QString& address, quint16 port, quint64 request) const
{
    QMutexLocker locker(&m_latestLock);
    return m_latestRequest.value(latestKey(tcp, address, port)) > request;
}

// ---- rows ----

void DeviceSender::sendRows(const QVector<ForwardRow>& rows, const Rows& hooks)
{
    auto run = std::make_shared<RowRun>();
    run->rows = rows;
    run->hooks = hooks;
    inMainThread([this, run] { startRows(run); });
}

void DeviceSender::sendOpening(const Opening& opening)
{
    // Taken now, in the caller's thread: a close taken after this hand-over ends the opening even
    // when the main thread has not begun it yet.
    const int epoch = m_openingEpoch.loadAcquire();
    auto wake = std::make_shared<WakeDrain::Burst>();
    wake->terminals = opening.terminals;
    wake->route = opening.route;
    wake->finished = opening.finished;
    wake->epoch = epoch;
    auto run = std::make_shared<RowRun>();
    run->rows = opening.rows;
    run->epoch = epoch;
    run->wake = wake;
    run->hooks.network = opening.network;
    const std::function<void()> wakeBegins = opening.wakeBegins;
    // The burst is handed over through the run, which lets it go once it is queued or ended.
    const std::weak_ptr<RowRun> weak = run;
    run->hooks.started = [this, weak, wakeBegins] {
        const std::shared_ptr<RowRun> started = weak.lock();
        if (!started || !started->wake)
            return;
        // A close taken in another thread that this one has not ended the opening for yet.
        if (isEnded(started->epoch)) {
            endEndedRuns();
            return;
        }
        if (wakeBegins)
            wakeBegins();
        m_wake->queue(std::move(*std::exchange(started->wake, nullptr)));
    };
    inMainThread([this, run] { startRows(run); });
}

void DeviceSender::wakeForOpening(const QVector<WakeTerminal>& terminals, const WakeDrain::WakeRoute& route)
{
    WakeDrain::Burst burst;
    burst.terminals = terminals;
    burst.route = route;
    burst.epoch = m_openingEpoch.loadAcquire();
    inMainThread([this, burst] {
        if (isEnded(burst.epoch))
            endEndedRuns(burst.terminals.size());
        else
            m_wake->queue(burst);
    });
}

bool DeviceSender::isEnded(int epoch) const
{
    return epoch >= 0 && epoch != m_openingEpoch.loadAcquire();
}

void DeviceSender::startRows(const std::shared_ptr<RowRun>& run)
{
    m_runs.append(run);
    run->request = ++m_lastRequest;
    for (const ForwardRow& row : qAsConst(run->rows)) {
        if (row.udp)
            noteRequest(false, row.udpAddress, row.udpPort, run->request);
    }
    // Each TCP command takes its place in its device's queue now; a hook that decides where its
    // commands go hands them over itself.
    if (!run->hooks.network) {
        run->places.resize(run->rows.size());
        const std::weak_ptr<RowRun> weak = run;
        for (int i = 0; i < run->rows.size(); ++i) {
            const ForwardRow& row = run->rows.at(i);
            if (!row.tcp)
                continue;
            auto slot = std::make_shared<TcpCommand>();
            slot->address = row.tcpAddress;
            slot->port = row.tcpPort;
            slot->payloads = row.payloads;
            slot->request = run->request;
            slot->epoch = run->epoch;
            slot->ready = false;
            slot->done = [this, weak](bool) {
                if (const std::shared_ptr<RowRun> owner = weak.lock())
                    rowCommandEnded(owner);
            };
            ++run->pending;
            run->places[i] = slot;
            queueTcp(slot);
        }
    }
    stepRows(run);
}

// Starts rows until one waits for its serial commands, or all have started.
void DeviceSender::stepRows(const std::shared_ptr<RowRun>& run)
{
    while (!run->over && run->next < run->rows.size()) {
        if (isEnded(run->epoch)) {
            // A close came between two rows: counted and logged with the rest of what it ended.
            endEndedRuns();
            return;
        }
        if (run->hooks.wanted && !run->hooks.wanted()) {
            releaseSlots(run, run->next);
            run->next = run->rows.size();
            break;
        }
        const int index = run->next++;
        if (run->rows.at(index).serial) {
            ++run->pending;
            sendSerial(SysEnvironment::instance()->getSerial_Port(), Helper_Serial::kBaud, run->rows.at(index).payloads,
                       false, [this, run, index] {
                           --run->pending;
                           if (run->over)
                               return;
                           startNetworkParts(run, index);
                           stepRows(run);
                       });
            return;
        }
        startNetworkParts(run, index);
    }
    if (run->over)
        return;
    if (!run->startedCalled) {
        run->startedCalled = true;
        // What only the start needed is let go: a run may wait long for a silent device. Whether
        // it is still wanted is asked as long as it runs.
        const std::function<void()> started = std::exchange(run->hooks.started, nullptr);
        run->hooks.network = nullptr;
        run->rows.clear();
        run->places.clear();
        run->next = 0;
        if (started)
            started();
        run->wake.reset();
    }
    finishRowsIfDone(run);
}

// The row's serial commands have gone: its TCP command is due, and may go once those before it in
// its device's queue have ended; its UDP ones go.
void DeviceSender::startNetworkParts(const std::shared_ptr<RowRun>& run, int index)
{
    const ForwardRow& row = run->rows.at(index);
    if (row.tcp) {
        if (const TcpSlot slot = run->places.value(index)) {
            if (!slot->ended) {
                slot->ready = true;
                slot->dueAtMs = m_clock.elapsed();
                startNextTcp(slot->device);
            }
        } else {
            sendNetworkPart(run, {true, row.tcpAddress, row.tcpPort, row.payloads, {run->request, run->epoch}});
        }
    }
    if (run->over)
        return;
    if (row.udp)
        sendNetworkPart(run, {false, row.udpAddress, row.udpPort, row.payloads, {run->request, run->epoch}});
}

void DeviceSender::sendNetworkPart(const std::shared_ptr<RowRun>& run, const NetworkPart& part)
{
    ++run->pending;
    const Done ended = [this, run](bool) { rowCommandEnded(run); };
    if (run->hooks.network)
        run->hooks.network(part, ended);
    else if (part.tcp)
        sendTcp(part.address, part.port, part.payloads, ended, GiveUp(), part.request);
    else
        sendUdp(part.address, part.port, part.payloads, ended, part.request);
}

void DeviceSender::rowCommandEnded(const std::shared_ptr<RowRun>& run)
{
    --run->pending;
    finishRowsIfDone(run);
}

void DeviceSender::finishRowsIfDone(const std::shared_ptr<RowRun>& run)
{
    if (run->over || run->pending > 0 || run->next < run->rows.size() || !run->startedCalled)
        return;
    run->over = true;
    m_runs.removeOne(run);
    if (const std::function<void()> finished = std::exchange(run->hooks.finished, nullptr))
        finished();
}

void DeviceSender::releaseSlots(const std::shared_ptr<RowRun>& run, int from)
{
    for (int i = from; i < run->places.size(); ++i) {
        const TcpSlot slot = run->places.at(i);
        if (!slot || slot->ready || slot->ended)
            continue;
        slot->ended = true;
        --run->pending;
        const auto device = m_devices.find(slot->device);
        if (device != m_devices.end()) {
            device->second->waiting.removeOne(slot);
            device->second->prune();
            // It may have held the head and the device's later commands.
            startNextTcp(slot->device);
        }
    }
}

// ---- TCP ----

void DeviceSender::sendTcp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done,
                           const GiveUp& giveUp, const Request& request)
{
    auto command = std::make_shared<TcpCommand>();
    command->address = address;
    command->port = port;
    command->payloads = payloads;
    command->done = done;
    command->giveUp = giveUp;
    command->epoch = request.epoch;
    command->dueAtMs = m_clock.elapsed();
    inMainThread([this, command, request] {
        command->request = requestFor(request);
        queueTcp(command);
    });
}

void DeviceSender::queueTcp(const TcpSlot& command)
{
    command->device = deviceKey(command->address, command->port);
    noteRequest(true, command->address, command->port, command->request);
    std::unique_ptr<DeviceQueue>& queue = m_devices[command->device];
    if (!queue)
        queue = std::make_unique<DeviceQueue>();
    queue->waiting.enqueue(command);
    queue->requests[command->request];
    endSuperseded(command->device, command->request);
    startNextTcp(command->device);
}

void DeviceSender::startNextTcp(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return;
    DeviceQueue* queue = found->second.get();
    if (queue->busy)
        return;
    if (queue->waiting.isEmpty()) {
        m_devices.erase(found);
        return;
    }
    const TcpSlot command = queue->waiting.head();
    // A row's command whose serial commands are still going holds the device's later ones.
    if (!command->ready)
        return;
    queue->busy = true;
    // A module connected to our port 5000 from this very address and port is written to through
    // that connection: it may accept no connection of its own. A module gone silent takes the way
    // of one not connected.
    const bool viaModule = Tcp_Server::instance()->writeToClient(
        Tcp_Server::clientKey(command->address, command->port), command->payloads,
        [this, device](bool written) { endTcp(device, written ? TcpAttempt::Delivered : TcpAttempt::WriteFailed); });
    if (viaModule)
        return;
    auto* attempt = new TcpAttempt(
        *command, {m_connectTimeoutMs, m_writeTimeoutMs, m_connectRetryMs, m_connectRoundMs},
        [this, device](TcpAttempt::Outcome outcome) { endTcp(device, outcome); },
        [this, device] { connectRefused(device); }, this);
    queue->attempt = attempt;
    attempt->start();
}

// The queue keeps the order commands were handed over in and its head is always due, so what
// waits behind a failed command was handed over with it or later. A failure is one the device
// did not answer: every request waiting there has seen it. The failed request's command is tried
// once more when that is the first failure it has seen and nobody asks for anything later; a later
// request waiting supersedes the failed one's rest, and a second failure ends what of it is due.
// Other requests' commands that became due more than the stale age ago are no longer what anyone
// asks for now.
void DeviceSender::endTcp(const QString& device, int outcome)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end() || !found->second->busy)
        return;
    DeviceQueue* queue = found->second.get();
    if (TcpAttempt* attempt = std::exchange(queue->attempt, nullptr))
        attempt->deleteLater();
    queue->busy = false;
    const TcpSlot command = queue->waiting.head();
    const bool failed = outcome == TcpAttempt::ConnectFailed || outcome == TcpAttempt::WriteFailed;
    bool retry = false;
    bool laterWaits = false;
    bool secondFailure = false;
    if (failed) {
        for (auto it = queue->requests.begin(); it != queue->requests.end(); ++it)
            ++it->failures;
        DeviceQueue::Seen& own = queue->requests[command->request];
        own.failed = true;
        laterWaits = queue->hasLaterThan(command->request);
        secondFailure = own.failures >= 2;
        retry = outcome == TcpAttempt::ConnectFailed && !secondFailure && !command->retried;
    }
    // A command to be tried once more stays at the head: a later request waiting supersedes that
    // try with the rest, and the line counts it.
    if (retry) {
        command->retried = true;
    } else {
        queue->waiting.dequeue();
        command->ended = true;
    }
    // The device answers: what any request waiting there saw of it before is over.
    if (outcome == TcpAttempt::Delivered) {
        for (DeviceQueue::Seen& seen : queue->requests)
            seen = DeviceQueue::Seen();
    }
    // The next command of the device from the event loop: an outcome may come from inside the
    // call that started this one.
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    QVector<TcpSlot> ended;
    if (failed) {
        const quint64 request = command->request;
        const qint64 oldest = m_clock.elapsed() - m_staleAgeMs;
        if (laterWaits)
            ended += takeCommands(device, [request](const TcpCommand& waiting) { return waiting.request == request; },
                                  EndReason::Superseded);
        else if (secondFailure)
            ended += takeCommands(
                device, [request](const TcpCommand& waiting) { return waiting.request == request && waiting.ready; },
                EndReason::NotAnswered);
        ended += takeCommands(device,
                              [request, oldest](const TcpCommand& waiting) {
                                  return waiting.request != request && waiting.ready && waiting.dueAtMs < oldest;
                              },
                              EndReason::Stale);
    }
    if (const auto still = m_devices.find(device); still != m_devices.end())
        still->second->prune();
    if (!retry && command->done)
        command->done(outcome == TcpAttempt::Delivered);
    tellEnded(ended);
}

QVector<DeviceSender::TcpSlot> DeviceSender::takeCommands(const QString& device,
                                                          const std::function<bool(const TcpCommand&)>& ends,
                                                          EndReason reason)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return {};
    DeviceQueue* queue = found->second.get();
    QVector<TcpSlot> ended;
    for (auto it = queue->waiting.begin(); it != queue->waiting.end();) {
        const bool underWay = queue->busy && it == queue->waiting.begin();
        // A command being written may have arrived: it ends as its write does.
        if (!ends(**it) || (underWay && !(queue->attempt && queue->attempt->isConnecting()))) {
            ++it;
            continue;
        }
        if (underWay) {
            TcpAttempt* attempt = std::exchange(queue->attempt, nullptr);
            attempt->cancel();
            attempt->deleteLater();
            queue->busy = false;
        }
        (*it)->ended = true;
        ended.append(*it);
        it = queue->waiting.erase(it);
    }
    if (ended.isEmpty())
        return ended;
    queue->prune();
    logEnded(*ended.first(), ended.size(), reason);
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    return ended;
}

void DeviceSender::tellEnded(const QVector<TcpSlot>& ended)
{
    for (const TcpSlot& command : ended) {
        if (command->done)
            command->done(false);
    }
}

// A refusal or an unreachable answer is a failure of the head's request there, though its connect
// goes on within its limit (a device restarting): a later request supersedes the rest, also this
// connect.
void DeviceSender::connectRefused(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end() || !found->second->busy)
        return;
    DeviceQueue* queue = found->second.get();
    const quint64 request = queue->waiting.head()->request;
    queue->requests[request].failed = true;
    if (queue->hasLaterThan(request))
        tellEnded(takeCommands(device, [request](const TcpCommand& waiting) { return waiting.request == request; },
                               EndReason::Superseded));
}

void DeviceSender::endSuperseded(const QString& device, quint64 request)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return;
    QSet<quint64> failed;
    for (auto it = found->second->requests.cbegin(); it != found->second->requests.cend(); ++it) {
        if (it->failed && it.key() < request)
            failed.insert(it.key());
    }
    if (!failed.isEmpty())
        tellEnded(takeCommands(device, [failed](const TcpCommand& waiting) { return failed.contains(waiting.request); },
                               EndReason::Superseded));
}

void DeviceSender::logEnded(const TcpCommand& sample, int count, EndReason reason) const
{
    const QString device = sample.address.trimmed() + QLatin1Char(':') + QString::number(sample.port);
    switch (reason) {
    case EndReason::Stale:
        qDebug().noquote() << QStringLiteral("设备%1发送失败，%2条等待超过%3秒的指令不再发送")
                                  .arg(device)
                                  .arg(count)
                                  .arg(m_staleAgeMs / 1000);
        break;
    case EndReason::Superseded:
        qDebug().noquote() << QStringLiteral("设备%1有新的指令，此前发送失败的%2条指令不再发送").arg(device).arg(count);
        break;
    case EndReason::NotAnswered:
        qDebug().noquote() << QStringLiteral("设备%1两次未应答，%2条指令不再发送").arg(device).arg(count);
        break;
    case EndReason::RunEnded:
        qDebug().noquote() << QStringLiteral("指令列表已中止，设备%1的%2条指令不再发送").arg(device).arg(count);
        break;
    }
}

// ---- UDP and serial ----

void DeviceSender::sendUdp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done,
                           const Request& request)
{
    inMainThread([this, address, port, payloads, done, request] {
        noteRequest(false, address, port, requestFor(request));
        QUdpSocket socket;
        const QHostAddress destination(address);
        bool written = true;
        for (const QByteArray& payload : payloads)
            written = socket.writeDatagram(payload, destination, port) == payload.size() && written;
        if (done)
            done(written);
    });
}

void DeviceSender::sendSerial(const QString& portName, int baud, const QList<QByteArray>& commands, bool leaveOpen,
                              const std::function<void()>& done)
{
    inMainThread([portName, baud, commands, leaveOpen, done] {
        Helper_Serial::port(portName, baud)->sendCommands(commands, leaveOpen, done);
    });
}

// ---- ended runs ----

void DeviceSender::endOpenings()
{
    m_openingEpoch.fetchAndAddOrdered(1);
    inMainThread([this] { endEndedRuns(); });
}

void DeviceSender::endUnwantedRuns()
{
    inMainThread([this] { endEndedRuns(); });
}

// An ended run lets go of everything it holds at once, whatever it was waiting for: its rows not
// started yet, its commands not written (a connect under way too), an opening's packets. Packets
// the kernel holds still go.
void DeviceSender::endEndedRuns(int unqueuedPackets)
{
    int rows = 0;
    int packets = unqueuedPackets;
    QSet<quint64> ended;
    for (const std::shared_ptr<RowRun>& run : QVector<std::shared_ptr<RowRun>>(m_runs)) {
        const bool closed = isEnded(run->epoch);
        if (run->over || !(closed || (run->hooks.wanted && !run->hooks.wanted())))
            continue;
        if (closed) {
            rows += run->rows.size() - run->next;
            if (run->wake)
                packets += run->wake->terminals.size();
        }
        ended.insert(run->request);
        run->over = true;
        m_runs.removeOne(run);
        run->wake.reset();
        run->rows.clear();
        run->places.clear();
        run->next = 0;
        run->hooks = Rows();
    }
    QStringList devices;
    for (const auto& device : m_devices)
        devices << device.first;
    QVector<TcpSlot> commands;
    for (const QString& device : qAsConst(devices)) {
        commands += takeCommands(device,
                                 [this, &ended](const TcpCommand& command) {
                                     return ended.contains(command.request) || isEnded(command.epoch);
                                 },
                                 EndReason::RunEnded);
    }
    // The drain drops what it holds of them itself.
    packets += m_wake->endOpeningsBefore(m_openingEpoch.loadAcquire());
    if (rows > 0 || packets > 0)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，开馆中止：%1行开馆指令、%2个网络唤醒不再发送").arg(rows).arg(packets);
    tellEnded(commands);
}

void DeviceSender::wakeEndedDropped(int packets)
{
    qDebug().noquote() << QStringLiteral("收到闭馆指令，开馆中止：0行开馆指令、%1个网络唤醒不再发送").arg(packets);
}
