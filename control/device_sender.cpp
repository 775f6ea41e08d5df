#include "device_sender.h"

#include "device_address.h"
#include "device_commands.h"
#include "helper_serial.h"
#include "m_forward.h"
#include "mainthread.h"
#include "sysenvironment.h"
#include "tcp_client.h"
#include "tcp_server.h"
#include "timer_point.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaObject>
#include <QSet>
#include <QTimer>
#include <QUdpSocket>

#include <utility>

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
    // As the row gives it, and what is connected to (its IPv4 address as a number, else 0).
    QString address;
    QString connectTo;
    quint32 ipv4 = 0;
    quint16 port = 0;
    QList<QByteArray> payloads;
    Done done;
    RouteCheck routeCheck;
    // The request it was handed over with, and the opening's epoch when it is an opening's.
    quint64 request = 0;
    int epoch = -1;
    // A row's command holds its place from the hand-over on, and is due (may go) once its row's
    // serial commands have gone; one handed over alone is due at once.
    bool ready = true;
    bool ended = false;
};

struct DeviceSender::DeviceQueue
{
    QQueue<TcpSlot> waiting;
    // The head command is under way: through a connection of our own (a child of the sender), or
    // written to a module's connection, which cannot be called back.
    bool busy = false;
    TcpAttempt* attempt = nullptr;
    // False from a failure there (or a connect's silent round, for what comes after it) until the
    // device answers.
    bool answering = true;
    // Per request: its commands' failures here since the device last answered.
    QHash<quint64, int> failures;
    // Commands that later requests ended here, not said yet.
    int superseded = 0;
    // The device's address and port as its rows give them, for the lines.
    QString name;

    quint64 latest() const
    {
        quint64 latest = 0;
        for (const TcpSlot& command : waiting)
            latest = qMax(latest, command->request);
        return latest;
    }

    // Forgets the requests that have nothing here any more.
    void prune()
    {
        QSet<quint64> present;
        for (const TcpSlot& command : qAsConst(waiting))
            present.insert(command->request);
        for (auto it = failures.begin(); it != failures.end();)
            it = present.contains(it.key()) ? std::next(it) : failures.erase(it);
    }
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
    // A module that connects takes the command that waits for it at once.
    connect(Tcp_Server::instance(), &Tcp_Server::clientAccepted, this,
            [this](Tcp_Client* client) { moduleConnected(client->key()); });
}

DeviceSender::~DeviceSender() = default;

QString DeviceSender::deviceKey(bool tcp, const QString& address, quint16 port)
{
    // A TCP and a UDP device at one address and port are two devices.
    return (tcp ? QLatin1Char('t') : QLatin1Char('u')) + address.trimmed().toLower() + QLatin1Char(':')
           + QString::number(port);
}

void DeviceSender::setTcpLimits(int connectMs, int writeMs)
{
    m_connectTimeoutMs = connectMs;
    m_writeTimeoutMs = writeMs;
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

quint64 DeviceSender::reserveRequest()
{
    return ++m_lastRequest;
}

int DeviceSender::watchRequests(RequestWatch watch)
{
    m_watches.append({++m_lastWatch, std::move(watch)});
    return m_lastWatch;
}

void DeviceSender::unwatchRequests(int id)
{
    for (int i = 0; i < m_watches.size(); ++i) {
        if (m_watches.at(i).first == id) {
            m_watches.removeAt(i);
            return;
        }
    }
}

void DeviceSender::tell(RequestEvent::Kind kind, bool tcp, const QString& address, quint16 port, quint64 request,
                        bool delivered)
{
    if (m_watches.isEmpty())
        return;
    RequestEvent event;
    event.kind = kind;
    event.tcp = tcp;
    event.address = address;
    event.port = port;
    event.request = request;
    event.delivered = delivered;
    for (const auto& watch : QVector<QPair<int, RequestWatch>>(m_watches))
        watch.second(event);
}

// ---- rows ----

void DeviceSender::sendRows(const QVector<ForwardRow>& rows, const Rows& hooks)
{
    auto run = std::make_shared<RowRun>();
    run->rows = rows;
    run->hooks = hooks;
    QMetaObject::invokeMethod(this, [this, run] { startRows(run); }, Qt::AutoConnection);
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
    run->request = opening.request;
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
    QMetaObject::invokeMethod(this, [this, run] { startRows(run); }, Qt::AutoConnection);
}

void DeviceSender::wakeForOpening(const QVector<WakeTerminal>& terminals, const WakeDrain::WakeRoute& route)
{
    WakeDrain::Burst burst;
    burst.terminals = terminals;
    burst.route = route;
    burst.epoch = m_openingEpoch.loadAcquire();
    QMetaObject::invokeMethod(this, [this, burst] {
        if (isEnded(burst.epoch))
            endEndedRuns(burst.terminals.size());
        else
            m_wake->queue(burst);
    }, Qt::AutoConnection);
}

bool DeviceSender::isEnded(int epoch) const
{
    return epoch >= 0 && epoch != m_openingEpoch.loadAcquire();
}

void DeviceSender::startRows(const std::shared_ptr<RowRun>& run)
{
    m_runs.append(run);
    if (run->request == 0)
        run->request = ++m_lastRequest;
    for (const ForwardRow& row : qAsConst(run->rows)) {
        if (row.udp)
            tell(RequestEvent::Kind::HandedOver, false, row.udpAddress, row.udpPort, run->request);
    }
    // Each TCP command takes its place in its device's queue now; a hook that decides where its
    // commands go hands them over at their turn.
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
            releaseRows(run, run->next);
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
    Done ended = [this, run](bool) { rowCommandEnded(run); };
    Routing routing;
    routing.go = true;
    if (run->hooks.network) {
        routing = run->hooks.network(part);
        if (routing.done) {
            ended = [this, run, told = routing.done](bool delivered) {
                told(delivered);
                rowCommandEnded(run);
            };
        }
    }
    if (!routing.go) {
        // The hook keeps it: the row's part is over for this run.
        if (!part.tcp)
            tell(RequestEvent::Kind::Ended, false, part.address, part.port, part.request.id);
        ended(false);
        return;
    }
    if (part.tcp) {
        auto command = std::make_shared<TcpCommand>();
        command->address = part.address;
        command->connectTo = routing.connectTo;
        command->port = part.port;
        command->payloads = part.payloads;
        command->done = ended;
        command->routeCheck = routing.routeCheck;
        command->request = part.request.id;
        command->epoch = part.request.epoch;
        queueTcp(command);
        return;
    }
    const bool written = writeDatagrams(part.address, part.port, part.payloads);
    tell(RequestEvent::Kind::Ended, false, part.address, part.port, part.request.id, written);
    ended(written);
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

void DeviceSender::tellRowsEnded(const std::shared_ptr<RowRun>& run, int from)
{
    for (int i = from; i < run->rows.size(); ++i) {
        const ForwardRow& row = run->rows.at(i);
        if (row.udp)
            tell(RequestEvent::Kind::Ended, false, row.udpAddress, row.udpPort, run->request);
    }
}

void DeviceSender::releaseRows(const std::shared_ptr<RowRun>& run, int from)
{
    tellRowsEnded(run, from);
    for (int i = from; i < run->places.size(); ++i) {
        const TcpSlot slot = run->places.at(i);
        if (!slot || slot->ready || slot->ended)
            continue;
        slot->ended = true;
        --run->pending;
        tell(RequestEvent::Kind::Ended, true, slot->address, slot->port, slot->request);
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
                           const Request& request)
{
    TcpSend send;
    send.address = address;
    send.port = port;
    send.payloads = payloads;
    send.done = done;
    send.request = request;
    sendTcp(send);
}

void DeviceSender::sendTcp(const TcpSend& send)
{
    auto command = std::make_shared<TcpCommand>();
    command->address = send.address;
    command->connectTo = send.connectTo;
    command->port = send.port;
    command->payloads = send.payloads;
    command->done = send.done;
    command->routeCheck = send.routeCheck;
    command->epoch = send.request.epoch;
    QMetaObject::invokeMethod(this, [this, command, request = send.request, admit = send.admit] {
        if (admit && !admit())
            return;
        command->request = requestFor(request);
        queueTcp(command);
    }, Qt::AutoConnection);
}

// What an event at a device ends, read top to bottom; queueTcp, connectRefused, connectAnswered
// and headEnded carry it out. At a device that does not answer only the latest request waits.
DeviceSender::Verdict DeviceSender::decide(DeviceQueue& queue, DeviceEvent event, quint64 request)
{
    Verdict verdict;
    switch (event) {
    case DeviceEvent::HandedOver:
        // Whatever failed there before, a device nothing waits for is a fresh one (it was
        // forgotten); one that does not answer keeps only the latest request.
        verdict.endEarlier = !queue.answering;
        break;
    case DeviceEvent::SilentRound:
        // No failure: what waits stays, and a device slow to wake gets it. What comes after it
        // finds a device that does not answer.
        queue.answering = false;
        break;
    case DeviceEvent::Refused:
        // The connect goes on within its limit: a device restarting refuses for seconds.
        queue.answering = false;
        verdict.endEarlier = true;
        break;
    case DeviceEvent::LimitSpent:
    case DeviceEvent::WriteFailed: {
        queue.answering = false;
        verdict.endEarlier = true;
        const int failures = ++queue.failures[request];
        // A written command may have arrived: never tried again.
        verdict.tryAgain = event == DeviceEvent::LimitSpent && failures < kTries;
        verdict.endDueRest = failures >= kTries;
        verdict.sayEnded = failures == kTries;
        break;
    }
    case DeviceEvent::Answered:
        queue.answering = true;
        queue.failures.clear();
        break;
    }
    return verdict;
}

void DeviceSender::queueTcp(const TcpSlot& command)
{
    command->device = deviceKey(true, command->address, command->port);
    tell(RequestEvent::Kind::HandedOver, true, command->address, command->port, command->request);
    const DeviceAddress judged = DeviceAddress::of(command->connectTo.isEmpty() ? command->address : command->connectTo);
    if (judged.isFault()) {
        // No connect can mend it: it fails now, and the device's others go on.
        qDebug().noquote() << QStringLiteral("TCP设备地址%1（端口%2），指令不再发送").arg(judged.fault()).arg(command->port);
        endCommand(command, false);
        return;
    }
    command->connectTo = judged.connectText();
    command->ipv4 = judged.ipv4();
    // A device nothing waits for is a fresh one, whatever failed there before.
    if (const auto old = m_devices.find(command->device);
        old != m_devices.end() && !old->second->busy && old->second->waiting.isEmpty())
        sayOrForget(command->device);
    std::unique_ptr<DeviceQueue>& queue = m_devices[command->device];
    if (!queue) {
        queue = std::make_unique<DeviceQueue>();
        queue->name = command->address.trimmed() + QLatin1Char(':') + QString::number(command->port);
    }
    queue->waiting.enqueue(command);
    if (decide(*queue, DeviceEvent::HandedOver, command->request).endEarlier)
        tellEnded(endEarlierRequests(command->device));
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
        sayOrForget(device);
        return;
    }
    const TcpSlot command = queue->waiting.head();
    // A row's command whose serial commands are still going holds the device's later ones.
    if (!command->ready)
        return;
    queue->busy = true;
    if (writeThroughModule(device))
        return;
    TcpAttempt::Hooks hooks;
    hooks.answered = [this, device] { connectAnswered(device); };
    hooks.refused = [this, device](const QString&) { connectRefused(device); };
    hooks.silentRound = [this, device] {
        if (const auto still = m_devices.find(device); still != m_devices.end())
            decide(*still->second, DeviceEvent::SilentRound, 0);
    };
    // A module that reconnected meanwhile takes it.
    hooks.retrying = [this, device] { writeThroughModule(device); };
    hooks.routeCheck = command->routeCheck;
    hooks.ended = [this, device](TcpAttempt::Outcome outcome) { headEnded(device, outcome); };
    auto* attempt = new TcpAttempt(command->connectTo, command->port, command->payloads,
                                   {m_connectTimeoutMs, m_writeTimeoutMs, m_connectRetryMs, m_connectRoundMs},
                                   std::move(hooks), this);
    queue->attempt = attempt;
    attempt->start();
}

// A module connected to our port 5000 from the head's very address and port is written to
// through that connection: it may accept no connection of its own. A module gone silent takes the
// way of one not connected.
bool DeviceSender::writeThroughModule(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end() || !found->second->busy)
        return false;
    DeviceQueue* queue = found->second.get();
    if (queue->attempt && !queue->attempt->isConnecting())
        return false;
    const TcpSlot command = queue->waiting.head();
    if (command->ipv4 == 0)
        return false;
    const bool written = Tcp_Server::instance()->writeToClient(
        Tcp_Server::clientKey(command->ipv4, command->port), command->payloads, [this, device](bool taken) {
            // From the event loop: the connection may tell at once, inside this call.
            QMetaObject::invokeMethod(this, [this, device, taken] {
                if (taken)
                    connectAnswered(device);
                headEnded(device, taken ? TcpAttempt::Outcome::Delivered : TcpAttempt::Outcome::WriteFailed);
            }, Qt::QueuedConnection);
        });
    if (!written)
        return false;
    // The connect of our own under way, if any, is not needed any more.
    if (TcpAttempt* attempt = std::exchange(queue->attempt, nullptr)) {
        attempt->cancel();
        attempt->deleteLater();
    }
    return true;
}

void DeviceSender::moduleConnected(quint64 key)
{
    QStringList devices;
    for (const auto& device : m_devices) {
        const DeviceQueue& queue = *device.second;
        if (!queue.busy || !queue.attempt || !queue.attempt->isConnecting())
            continue;
        const TcpCommand& head = *queue.waiting.head();
        if (head.ipv4 != 0 && Tcp_Server::clientKey(head.ipv4, head.port) == key)
            devices << device.first;
    }
    for (const QString& device : qAsConst(devices))
        writeThroughModule(device);
}

void DeviceSender::connectRefused(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end() || !found->second->busy)
        return;
    if (decide(*found->second, DeviceEvent::Refused, found->second->waiting.head()->request).endEarlier)
        tellEnded(endEarlierRequests(device));
}

void DeviceSender::connectAnswered(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return;
    decide(*found->second, DeviceEvent::Answered, 0);
    sayOrForget(device);
}

// The head's attempt has ended (its write through a module too).
void DeviceSender::headEnded(const QString& device, TcpAttempt::Outcome outcome)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end() || !found->second->busy)
        return;
    DeviceQueue* queue = found->second.get();
    QString error;
    if (TcpAttempt* attempt = std::exchange(queue->attempt, nullptr)) {
        error = attempt->lastError();
        attempt->cancel();
        attempt->deleteLater();
    }
    queue->busy = false;
    const TcpSlot command = queue->waiting.head();
    // The device's next command from the event loop: an outcome may come from inside the call that
    // started this one.
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    if (outcome == TcpAttempt::Outcome::Delivered || outcome == TcpAttempt::Outcome::GaveWay) {
        queue->waiting.dequeue();
        queue->prune();
        endCommand(command, outcome == TcpAttempt::Outcome::Delivered);
        return;
    }
    const Verdict verdict = decide(*queue,
                                   outcome == TcpAttempt::Outcome::LimitSpent ? DeviceEvent::LimitSpent
                                                                              : DeviceEvent::WriteFailed,
                                   command->request);
    const quint64 request = command->request;
    const bool latest = request >= queue->latest();
    QVector<TcpSlot> ended;
    if (!verdict.tryAgain) {
        queue->waiting.dequeue();
        ended.append(command);
    }
    if (verdict.endEarlier)
        ended += endEarlierRequests(device);
    if (verdict.endDueRest && latest) {
        const QVector<TcpSlot> rest = takeCommands(
            device, [request](const TcpCommand& waiting) { return waiting.request == request && waiting.ready; },
            EndReason::Failed);
        ended += rest;
        if (verdict.sayEnded) {
            const QString why = outcome == TcpAttempt::Outcome::WriteFailed ? QStringLiteral("两次发送失败")
                                : error.isEmpty()                           ? QStringLiteral("两次未应答")
                                                                            : QStringLiteral("两次未能连接（%1）").arg(error);
            qDebug().noquote() << QStringLiteral("设备%1%2，%3条指令不再发送").arg(queue->name, why).arg(rest.size() + 1);
        }
    }
    if (const auto still = m_devices.find(device); still != m_devices.end())
        still->second->prune();
    tellEnded(ended);
}

QVector<DeviceSender::TcpSlot> DeviceSender::endEarlierRequests(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return {};
    const quint64 latest = found->second->latest();
    return takeCommands(device, [latest](const TcpCommand& waiting) { return waiting.request < latest; },
                        EndReason::Superseded);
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
        ended.append(*it);
        it = queue->waiting.erase(it);
    }
    if (ended.isEmpty())
        return ended;
    queue->prune();
    switch (reason) {
    case EndReason::Superseded:
        // Said once the device answers or nothing waits there: a panel pressing at a device that
        // is off writes no line per press.
        queue->superseded += ended.size();
        break;
    case EndReason::Failed:
        break;
    case EndReason::RunEnded:
        qDebug().noquote() << QStringLiteral("指令列表已中止，设备%1的%2条指令不再发送").arg(queue->name).arg(ended.size());
        break;
    }
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    return ended;
}

void DeviceSender::sayOrForget(const QString& device)
{
    const auto found = m_devices.find(device);
    if (found == m_devices.end())
        return;
    DeviceQueue* queue = found->second.get();
    if (const int superseded = std::exchange(queue->superseded, 0))
        qDebug().noquote() << QStringLiteral("设备%1有新的指令，此前未发出的%2条指令不再发送").arg(queue->name).arg(superseded);
    if (!queue->busy && queue->waiting.isEmpty())
        m_devices.erase(found);
}

void DeviceSender::endCommand(const TcpSlot& command, bool delivered)
{
    command->ended = true;
    tell(RequestEvent::Kind::Ended, true, command->address, command->port, command->request, delivered);
    if (command->done)
        command->done(delivered);
}

void DeviceSender::tellEnded(const QVector<TcpSlot>& ended)
{
    for (const TcpSlot& command : ended)
        endCommand(command, false);
}

// ---- UDP and serial ----

bool DeviceSender::writeDatagrams(const QString& address, quint16 port, const QList<QByteArray>& payloads)
{
    QUdpSocket socket;
    const QHostAddress destination(address);
    bool written = true;
    for (const QByteArray& payload : payloads)
        written = socket.writeDatagram(payload, destination, port) == payload.size() && written;
    return written;
}

void DeviceSender::sendUdp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done,
                           const Request& request, const Admit& admit)
{
    QMetaObject::invokeMethod(this, [this, address, port, payloads, done, request, admit] {
        if (admit && !admit())
            return;
        const quint64 id = requestFor(request);
        tell(RequestEvent::Kind::HandedOver, false, address, port, id);
        const bool written = writeDatagrams(address, port, payloads);
        tell(RequestEvent::Kind::Ended, false, address, port, id, written);
        if (done)
            done(written);
    }, Qt::AutoConnection);
}

void DeviceSender::sendSerial(const QString& portName, int baud, const QList<QByteArray>& commands, bool leaveOpen,
                              const std::function<void()>& done)
{
    QMetaObject::invokeMethod(this, [portName, baud, commands, leaveOpen, done] {
        Helper_Serial::port(portName, baud)->sendCommands(commands, leaveOpen, done);
    }, Qt::AutoConnection);
}

// ---- ended runs ----

void DeviceSender::endOpenings()
{
    m_openingEpoch.fetchAndAddOrdered(1);
    QMetaObject::invokeMethod(this, [this] { endEndedRuns(); }, Qt::AutoConnection);
}

void DeviceSender::endUnwantedRuns()
{
    QMetaObject::invokeMethod(this, [this] { endEndedRuns(); }, Qt::AutoConnection);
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
        tellRowsEnded(run, run->next);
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
