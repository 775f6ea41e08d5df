#include "device_sender.h"

#include "device_commands.h"
#include "helper_serial.h"
#include "m_forward.h"
#include "mainthread.h"
#include "sysenvironment.h"
#include "tcp_server.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaObject>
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
    // The request it was handed over with: a list's rows, an operation, a schedule point, a press.
    quint64 request = 0;
    // A row's command holds its place from the hand-over on, and is due (may go) once its row's
    // serial commands have gone; one handed over alone is due at once.
    bool ready = true;
    qint64 dueAtMs = 0;
    bool ended = false;
};

struct DeviceSender::DeviceQueue
{
    QQueue<TcpSlot> waiting;
    // The head command is under way.
    bool busy = false;
    // The connection of our own it goes through, if any.
    TcpAttempt* attempt = nullptr;
};

// One connection of our own for one command. Its socket and timers are its children, so ending
// the attempt is deleting it; it reports its outcome once.
class DeviceSender::TcpAttempt : public QObject
{
public:
    enum class Outcome { Delivered, Failed, GivenUp };
    using Ended = std::function<void(Outcome)>;

    TcpAttempt(const TcpCommand& command, int writeMs, Ended ended, QObject* parent)
        : QObject(parent),
          m_socket(new QTcpSocket(this)),
          m_limit(new QTimer(this)),
          m_payloads(command.payloads),
          m_writeMs(writeMs),
          m_ended(std::move(ended))
    {
        m_limit->setSingleShot(true);
        // A device is given its whole time: a coarse timer may end it up to 5% early.
        m_limit->setTimerType(Qt::PreciseTimer);
        connect(m_limit, &QTimer::timeout, this, [this] { end(Outcome::Failed); });
        connect(m_socket, &QAbstractSocket::errorOccurred, this, [this] { end(Outcome::Failed); });
        connect(m_socket, &QAbstractSocket::connected, this, [this] {
            if (m_check)
                m_check->stop();
            m_limit->start(m_writeMs);
            for (const QByteArray& payload : qAsConst(m_payloads))
                m_socket->write(payload);
            if (m_socket->bytesToWrite() == 0)
                end(Outcome::Delivered);
        });
        connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] {
            if (m_socket->bytesToWrite() == 0)
                end(Outcome::Delivered);
        });
        if (command.giveUp) {
            m_check = new QTimer(this);
            m_check->setInterval(kGiveUpCheckMs);
            const GiveUp giveUp = command.giveUp;
            connect(m_check, &QTimer::timeout, this, [this, giveUp] {
                // The one who gives up says why.
                if (giveUp())
                    end(Outcome::GivenUp);
            });
        }
    }

    void start(const QString& address, quint16 port, int connectMs)
    {
        m_limit->start(connectMs);
        if (m_check)
            m_check->start();
        m_socket->connectToHost(address, port, QIODevice::ReadWrite);
    }

private:
    void end(Outcome outcome)
    {
        if (m_over)
            return;
        m_over = true;
        m_limit->stop();
        if (m_check)
            m_check->stop();
        disconnect(m_socket, nullptr, this, nullptr);
        // Everything was handed over when it went; else nothing more is to go.
        if (outcome == Outcome::Delivered)
            m_socket->close();
        else
            m_socket->abort();
        // Both texts are the ones the hall's operators know, whatever the command does.
        if (outcome != Outcome::GivenUp)
            qDebug().noquote() << (outcome == Outcome::Delivered ? QStringLiteral("发送指令关所有电源成功！")
                                                                 : QStringLiteral("发送指令关所有电源失败！"));
        m_ended(outcome);
    }

    QTcpSocket* m_socket;
    QTimer* m_limit;
    QTimer* m_check = nullptr;
    QList<QByteArray> m_payloads;
    int m_writeMs;
    Ended m_ended;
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

DeviceSender::~DeviceSender()
{
    qDeleteAll(m_devices);
}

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

int DeviceSender::pendingCount() const
{
    int count = 0;
    for (const std::shared_ptr<RowRun>& run : m_runs)
        count += run->rows.size() - run->next + run->pending;
    for (const DeviceQueue* queue : m_devices)
        count += queue->waiting.size();
    return count + m_wake->pendingCount();
}

DeviceSender::Held DeviceSender::held() const
{
    Held held;
    held.runs = m_runs.size();
    held.devices = m_devices.size();
    for (const DeviceQueue* queue : m_devices)
        held.tcpCommands += queue->waiting.size();
    held.wakeJobs = m_wake->burstCount();
    held.wakeCards = m_wake->cardCount();
    held.wakePackets = m_wake->packetCount();
    return held;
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
            dropEndedOpenings();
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
            dropEndedOpenings(burst.terminals.size());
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
            dropEndedOpenings();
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
        // What only the start needed is let go: a run may wait long for a silent device.
        const std::function<void()> started = std::exchange(run->hooks.started, nullptr);
        run->hooks.wanted = nullptr;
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
            sendNetworkPart(run, {true, row.tcpAddress, row.tcpPort, row.payloads});
        }
    }
    if (run->over)
        return;
    if (row.udp)
        sendNetworkPart(run, {false, row.udpAddress, row.udpPort, row.payloads});
}

void DeviceSender::sendNetworkPart(const std::shared_ptr<RowRun>& run, const NetworkPart& part)
{
    ++run->pending;
    const Done ended = [this, run](bool) { rowCommandEnded(run); };
    if (run->hooks.network)
        run->hooks.network(part, ended);
    else if (part.tcp)
        sendTcp(part.address, part.port, part.payloads, ended);
    else
        sendUdp(part.address, part.port, part.payloads, ended);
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
        if (DeviceQueue* queue = m_devices.value(slot->device)) {
            queue->waiting.removeOne(slot);
            // It may have held the head and the device's later commands.
            startNextTcp(slot->device);
        }
    }
}

// ---- TCP ----

void DeviceSender::sendTcp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done,
                           const GiveUp& giveUp)
{
    auto command = std::make_shared<TcpCommand>();
    command->address = address;
    command->port = port;
    command->payloads = payloads;
    command->done = done;
    command->giveUp = giveUp;
    command->dueAtMs = m_clock.elapsed();
    inMainThread([this, command] {
        command->request = ++m_lastRequest;
        queueTcp(command);
    });
}

void DeviceSender::queueTcp(const TcpSlot& command)
{
    command->device = deviceKey(command->address, command->port);
    DeviceQueue*& queue = m_devices[command->device];
    if (!queue)
        queue = new DeviceQueue();
    queue->waiting.enqueue(command);
    startNextTcp(command->device);
}

void DeviceSender::startNextTcp(const QString& device)
{
    DeviceQueue* queue = m_devices.value(device);
    if (!queue || queue->busy)
        return;
    if (queue->waiting.isEmpty()) {
        m_devices.remove(device);
        delete queue;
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
        [this, device](bool written) { endTcp(device, written, !written); });
    if (viaModule)
        return;
    auto* attempt = new TcpAttempt(
        *command, m_writeTimeoutMs,
        [this, device](TcpAttempt::Outcome outcome) {
            endTcp(device, outcome == TcpAttempt::Outcome::Delivered, outcome == TcpAttempt::Outcome::Failed);
        },
        this);
    queue->attempt = attempt;
    attempt->start(command->address, command->port, m_connectTimeoutMs);
}

// The queue keeps the order commands were handed over in and its head is always due, so what
// waits behind a failed command was handed over with it or later. A device that fails may have
// been off for long: what became due more than the stale age ago is no longer what anyone asks
// for now, and a later request supersedes what is left of the failed one. The rest of a request
// nobody superseded stays, each command with its own connect limit: a projector whose network
// comes up a minute after its power still gets its list.
QVector<DeviceSender::TcpSlot> DeviceSender::takeStale(DeviceQueue* queue, const TcpCommand& failed)
{
    bool superseded = false;
    for (const TcpSlot& waiting : qAsConst(queue->waiting))
        superseded = superseded || waiting->request != failed.request;
    const qint64 oldest = m_clock.elapsed() - m_staleAgeMs;
    QVector<TcpSlot> stale;
    for (auto it = queue->waiting.begin(); it != queue->waiting.end();) {
        const TcpCommand& waiting = **it;
        const bool ownRequest = waiting.request == failed.request;
        const bool drop = waiting.ready && (ownRequest ? superseded : waiting.dueAtMs < oldest);
        if (!drop) {
            ++it;
            continue;
        }
        (*it)->ended = true;
        stale.append(*it);
        it = queue->waiting.erase(it);
    }
    return stale;
}

void DeviceSender::endTcp(const QString& device, bool delivered, bool failed)
{
    DeviceQueue* queue = m_devices.value(device);
    if (!queue || !queue->busy)
        return;
    if (TcpAttempt* attempt = std::exchange(queue->attempt, nullptr))
        attempt->deleteLater();
    const TcpSlot command = queue->waiting.dequeue();
    command->ended = true;
    queue->busy = false;
    const QVector<TcpSlot> stale = failed ? takeStale(queue, *command) : QVector<TcpSlot>();
    if (!stale.isEmpty())
        qDebug().noquote() << QStringLiteral("设备%1发送失败，%2条等待超过%3秒的指令不再发送")
                                  .arg(command->address.trimmed() + QLatin1Char(':') + QString::number(command->port))
                                  .arg(stale.size())
                                  .arg(m_staleAgeMs / 1000);
    // The next command of the device from the event loop: an outcome may come from inside the
    // call that started this one.
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    if (command->done)
        command->done(delivered);
    for (const TcpSlot& dropped : stale) {
        if (dropped->done)
            dropped->done(false);
    }
}

// ---- UDP and serial ----

void DeviceSender::sendUdp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done)
{
    inMainThread([address, port, payloads, done] {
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

// ---- openings ----

void DeviceSender::endOpenings()
{
    m_openingEpoch.fetchAndAddOrdered(1);
    inMainThread([this] { dropEndedOpenings(); });
}

// What of the openings a close ended has not gone: their rows not started yet and their packets.
// Commands already handed to a device go on; so do the packets the kernel holds. An ended run lets
// go of everything it holds at once, whatever it was waiting for.
void DeviceSender::dropEndedOpenings(int unqueuedPackets)
{
    int rows = 0;
    int packets = unqueuedPackets;
    for (const std::shared_ptr<RowRun>& run : QVector<std::shared_ptr<RowRun>>(m_runs)) {
        if (!isEnded(run->epoch) || run->over)
            continue;
        rows += run->rows.size() - run->next;
        releaseSlots(run, 0);
        run->over = true;
        m_runs.removeOne(run);
        if (run->wake)
            packets += run->wake->terminals.size();
        run->wake.reset();
        run->rows.clear();
        run->places.clear();
        run->next = 0;
        run->hooks = Rows();
    }
    // The drain drops what it holds of them itself.
    packets += m_wake->endOpeningsBefore(m_openingEpoch.loadAcquire());
    if (rows > 0 || packets > 0)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，开馆中止：%1行开馆指令、%2个网络唤醒不再发送").arg(rows).arg(packets);
}

void DeviceSender::wakeEndedDropped(int packets)
{
    qDebug().noquote() << QStringLiteral("收到闭馆指令，开馆中止：0行开馆指令、%1个网络唤醒不再发送").arg(packets);
}
