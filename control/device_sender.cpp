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
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <cerrno>
#include <deque>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSerialBaud = 9600;
// Room for about twenty packets on each card (the system doubles it for its bookkeeping).
constexpr int kWakeSendBuffer = 8192;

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
    QVector<TcpSlot> places;
    Rows hooks;
    qint64 givenAtMs = 0;
    // The next row to start.
    int next = 0;
    // Commands handed over and not ended yet, a serial block and the places held in queues included.
    int pending = 0;
    bool startedCalled = false;
    bool over = false;
    // An opening's: the epoch it was handed over in; a close ends it. -1 for any other run.
    int epoch = -1;
    // An opening's packets, queued once its rows have started.
    std::shared_ptr<WakeJob> wake;
};

struct DeviceSender::TcpCommand
{
    QString device;
    QString address;
    quint16 port = 0;
    QList<QByteArray> payloads;
    Done done;
    GiveUp giveUp;
    qint64 givenAtMs = 0;
    // A row's command holds its place from the hand-over on, and may go once its row's serial
    // commands have gone.
    bool ready = true;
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

struct DeviceSender::WakeJob
{
    QVector<WakeTerminal> terminals;
    WakeRoute route;
    std::function<void()> finished;
    int epoch = -1;
    // Its terminals have been handed their packets (and are let go).
    bool routed = false;
    // Its packets in the cards' queues.
    int packets = 0;
};

// A terminal whose caller wants to hear how its packets went.
struct DeviceSender::WakeTerminalSend
{
    // Its packets not ended yet.
    int left = 0;
    bool allSent = true;
    QVector<WakeTarget> stalled;
    WakeSent sent;
};

struct DeviceSender::WakePacket
{
    std::shared_ptr<WakeJob> job;
    // Null when nobody asked to hear of it.
    std::shared_ptr<WakeTerminalSend> terminal;
    QString name;
    QString mac;
    QByteArray bytes;
    WakeTarget target;
};

// One card's packets: a socket of its own, so that its send buffer filling holds up no other
// card, and its own stall bound.
struct DeviceSender::WakeCard
{
    int index = 0;
    QString name;
    int fd = -1;
    QSocketNotifier* room = nullptr;
    QTimer* stall = nullptr;
    std::deque<WakePacket> packets;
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
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    m_clock.start();
}

DeviceSender::~DeviceSender()
{
    qDeleteAll(m_devices);
    for (WakeCard* card : qAsConst(m_wakeCards)) {
        if (card->fd >= 0)
            ::close(card->fd);
        delete card;
    }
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

void DeviceSender::setWakeStallMs(int ms)
{
    m_wakeStallMs = ms;
}

int DeviceSender::pendingCount() const
{
    int count = 0;
    for (const std::shared_ptr<RowRun>& run : m_runs)
        count += run->rows.size() - run->next + run->pending;
    for (const DeviceQueue* queue : m_devices)
        count += queue->waiting.size();
    for (const std::shared_ptr<WakeJob>& job : m_wakeJobs)
        count += job->terminals.size();
    for (const WakeCard* card : m_wakeCards)
        count += int(card->packets.size());
    return count;
}

DeviceSender::Held DeviceSender::held() const
{
    Held held;
    held.runs = m_runs.size();
    held.devices = m_devices.size();
    for (const DeviceQueue* queue : m_devices)
        held.tcpCommands += queue->waiting.size();
    held.wakeJobs = m_wakeJobs.size();
    held.wakeCards = m_wakeCards.size();
    for (const WakeCard* card : m_wakeCards)
        held.wakePackets += int(card->packets.size());
    return held;
}

// ---- rows ----

void DeviceSender::sendRows(const QVector<ForwardRow>& rows, const Rows& hooks)
{
    auto run = std::make_shared<RowRun>();
    run->rows = rows;
    run->hooks = hooks;
    run->givenAtMs = m_clock.elapsed();
    inMainThread([this, run] { startRows(run); });
}

void DeviceSender::sendOpening(const Opening& opening)
{
    // Taken now, in the caller's thread: a close taken after this hand-over ends the opening even
    // when the main thread has not begun it yet.
    const int epoch = m_openingEpoch.loadAcquire();
    auto wake = std::make_shared<WakeJob>();
    wake->terminals = opening.terminals;
    wake->route = opening.route;
    wake->finished = opening.finished;
    wake->epoch = epoch;
    auto run = std::make_shared<RowRun>();
    run->rows = opening.rows;
    run->epoch = epoch;
    run->wake = wake;
    run->givenAtMs = m_clock.elapsed();
    run->hooks.network = opening.network;
    const std::function<void()> wakeBegins = opening.wakeBegins;
    run->hooks.started = [this, wake, wakeBegins] {
        if (wakeBegins)
            wakeBegins();
        queueWake(wake);
    };
    inMainThread([this, run] { startRows(run); });
}

void DeviceSender::wakeForOpening(const QVector<WakeTerminal>& terminals, const WakeRoute& route)
{
    auto wake = std::make_shared<WakeJob>();
    wake->terminals = terminals;
    wake->route = route;
    wake->epoch = m_openingEpoch.loadAcquire();
    inMainThread([this, wake] { queueWake(wake); });
}

bool DeviceSender::isEnded(const RowRun& run) const
{
    return run.epoch >= 0 && run.epoch != m_openingEpoch.loadAcquire();
}

void DeviceSender::startRows(const std::shared_ptr<RowRun>& run)
{
    m_runs.append(run);
    // Each TCP command takes its place in its device's queue now; a hook that decides where its
    // commands go hands them over itself.
    if (!run->hooks.network) {
        run->places.resize(run->rows.size());
        for (int i = 0; i < run->rows.size(); ++i) {
            const ForwardRow& row = run->rows.at(i);
            if (!row.tcp)
                continue;
            auto slot = std::make_shared<TcpCommand>();
            slot->address = row.tcpAddress;
            slot->port = row.tcpPort;
            slot->payloads = row.payloads;
            slot->givenAtMs = run->givenAtMs;
            slot->ready = false;
            slot->done = [this, run](bool) { rowCommandEnded(run); };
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
        if (isEnded(*run)) {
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
            Helper_Serial* port = Helper_Serial::port(SysEnvironment::instance()->getSerial_Port(), kSerialBaud);
            port->sendCommands(run->rows.at(index).payloads, false, [this, run, index] {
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
        run->wake.reset();
        run->rows.clear();
        run->places.clear();
        run->next = 0;
        if (started)
            started();
    }
    finishRowsIfDone(run);
}

// The row's serial commands have gone: its TCP command may go once those before it in its
// device's queue have ended, and its UDP ones go.
void DeviceSender::startNetworkParts(const std::shared_ptr<RowRun>& run, int index)
{
    const ForwardRow& row = run->rows.at(index);
    if (row.tcp) {
        if (const TcpSlot slot = run->places.value(index)) {
            // Ended already: a failing device dropped it as stale, and said so.
            if (!slot->ended) {
                slot->ready = true;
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
    command->givenAtMs = m_clock.elapsed();
    inMainThread([this, command] { queueTcp(command); });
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
    // A device that fails may have been off for long: what was handed over for it more than one
    // connect limit ago is no longer what anyone asks for now (a projector switched on in the
    // morning is not to get yesterday's presses). What is newer keeps its place.
    QVector<TcpSlot> stale;
    if (failed) {
        const qint64 oldest = m_clock.elapsed() - m_connectTimeoutMs;
        for (auto it = queue->waiting.begin(); it != queue->waiting.end();) {
            if ((*it)->givenAtMs < oldest) {
                (*it)->ended = true;
                stale.append(*it);
                it = queue->waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (!stale.isEmpty())
            qDebug().noquote() << QStringLiteral("设备%1发送失败，%2条等待超过%3秒的指令不再发送")
                                      .arg(command->address.trimmed() + QLatin1Char(':') + QString::number(command->port))
                                      .arg(stale.size())
                                      .arg(m_connectTimeoutMs / 1000);
    }
    // The next command of the device from the event loop: an outcome may come from inside the
    // call that started this one.
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    if (command->done)
        command->done(delivered);
    for (const TcpSlot& dropped : qAsConst(stale)) {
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

// ---- Wake-on-LAN ----

void DeviceSender::queueWake(const std::shared_ptr<WakeJob>& job)
{
    m_wakeJobs.enqueue(job);
    pumpWake();
}

void DeviceSender::pumpWake()
{
    // A callback of the burst may queue more; the pass under way takes it.
    if (m_pumping)
        return;
    m_pumping = true;
    for (int i = 0; i < m_wakeJobs.size(); ++i) {
        const std::shared_ptr<WakeJob> job = m_wakeJobs.at(i);
        if (!job->routed)
            routeWakeJob(job);
    }
    for (WakeCard* card : QVector<WakeCard*>(m_wakeCards.values().toVector()))
        drainCard(card);
    finishWakeJobs();
    forgetGoneCards();
    m_pumping = false;
}

// A card that is gone (a tunnel or an adapter that comes and goes gets a new number each time) is
// never named again: its socket is let go once it holds nothing, so none pile up over the weeks.
void DeviceSender::forgetGoneCards()
{
    char name[IF_NAMESIZE];
    for (auto it = m_wakeCards.begin(); it != m_wakeCards.end();) {
        WakeCard* card = it.value();
        if (card->index == 0 || !card->packets.empty() || ::if_indextoname(unsigned(card->index), name)) {
            ++it;
            continue;
        }
        // This may run inside the card's own notifier: it is switched off at once and freed later.
        if (card->room) {
            card->room->setEnabled(false);
            card->room->deleteLater();
            card->stall->stop();
            card->stall->deleteLater();
        }
        if (card->fd >= 0)
            ::close(card->fd);
        delete card;
        it = m_wakeCards.erase(it);
    }
}

// Each card takes its packets at its own pace, so where a terminal's packet goes is asked as its
// burst begins; every card's queue keeps the order the packets were handed over in.
void DeviceSender::routeWakeJob(const std::shared_ptr<WakeJob>& job)
{
    job->routed = true;
    if (job->epoch >= 0 && job->epoch != m_openingEpoch.loadAcquire()) {
        dropEndedOpenings();
        return;
    }
    const QVector<WakeTerminal> terminals = std::exchange(job->terminals, QVector<WakeTerminal>());
    const WakeRoute route = std::exchange(job->route, nullptr);
    for (const WakeTerminal& terminal : terminals) {
        WakeSent sent;
        const QVector<WakeTarget> targets = route ? route(terminal, &sent) : QVector<WakeTarget>();
        if (targets.isEmpty())
            continue;
        std::shared_ptr<WakeTerminalSend> send;
        if (sent) {
            send = std::make_shared<WakeTerminalSend>();
            send->left = targets.size();
            send->sent = sent;
        }
        for (const WakeTarget& target : targets) {
            wakeCard(target)->packets.push_back({job, send, terminal.name, terminal.mac, terminal.packet, target});
            ++job->packets;
        }
    }
}

DeviceSender::WakeCard* DeviceSender::wakeCard(const WakeTarget& target)
{
    WakeCard*& card = m_wakeCards[target.interfaceIndex];
    if (!card) {
        card = new WakeCard();
        card->index = target.interfaceIndex;
        card->name = target.card;
    }
    return card;
}

void DeviceSender::drainCard(WakeCard* card)
{
    while (!card->packets.empty()) {
        // Waiting for the card to have room again.
        if (card->room && card->room->isEnabled())
            return;
        if (card->packets.front().job->epoch >= 0 && card->packets.front().job->epoch != m_openingEpoch.loadAcquire()) {
            dropEndedOpenings();
            continue;
        }
        const int error = sendWakePacket(card, card->packets.front());
        if (error == EAGAIN && card->room) {
            // The card has not drained what it holds: on when it has room again.
            card->room->setEnabled(true);
            if (!card->stall->isActive())
                card->stall->start(m_wakeStallMs);
            return;
        }
        if (card->stall)
            card->stall->stop();
        const WakePacket packet = std::move(card->packets.front());
        card->packets.pop_front();
        const QString where = QHostAddress(packet.target.address).toString() + QStringLiteral("（网卡")
                              + packet.target.card + QStringLiteral("）");
        if (error != 0)
            qDebug().noquote() << QStringLiteral("网络唤醒智能终端失败") << packet.name << QStringLiteral("MAC:")
                               << packet.mac << where << qt_error_string(error);
        else
            qDebug().noquote() << QStringLiteral("网络唤醒智能终端") << packet.name << QStringLiteral("MAC:")
                               << packet.mac << QStringLiteral("发往") << where;
        wakePacketEnded(packet, error == 0, false);
    }
    if (card->stall)
        card->stall->stop();
}

// The packet is written to the socket's descriptor, so that the system's own reason for a
// failure is at hand. The card goes with the packet: a broadcast leaves out of it whatever the
// routes say.
int DeviceSender::sendWakePacket(WakeCard* card, const WakePacket& packet)
{
    if (card->fd < 0) {
        card->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (card->fd < 0)
            return errno;
        const int on = 1;
        ::setsockopt(card->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // A short queue in the system: on a slow card, whatever else the host sends there (the
        // answer to a panel's ARP question, a close's datagrams, a client's answers) waits behind
        // a few packets of the burst, not seconds of them.
        ::setsockopt(card->fd, SOL_SOCKET, SO_SNDBUF, &kWakeSendBuffer, sizeof kWakeSendBuffer);
        card->room = new QSocketNotifier(card->fd, QSocketNotifier::Write, this);
        card->room->setEnabled(false);
        connect(card->room, &QSocketNotifier::activated, this, [this, card] {
            card->room->setEnabled(false);
            pumpWake();
        });
        card->stall = new QTimer(this);
        card->stall->setSingleShot(true);
        connect(card->stall, &QTimer::timeout, this, [this, card] { endStalledCard(card); });
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakeOnLanPort);
    to.sin_addr.s_addr = htonl(packet.target.address);
    iovec bytes{const_cast<char*>(packet.bytes.constData()), size_t(packet.bytes.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    if (packet.target.interfaceIndex > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = packet.target.interfaceIndex;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(card->fd, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(packet.bytes.size()))
            return 0;
        const int error = sent < 0 ? errno : EMSGSIZE;
        if (error == EINTR)
            continue;
        return error == EWOULDBLOCK ? EAGAIN : error;
    }
}

void DeviceSender::wakePacketEnded(const WakePacket& packet, bool sent, bool stalled)
{
    --packet.job->packets;
    if (!packet.terminal)
        return;
    WakeTerminalSend& terminal = *packet.terminal;
    --terminal.left;
    terminal.allSent = terminal.allSent && sent;
    if (stalled)
        terminal.stalled.append(packet.target);
    if (terminal.left == 0) {
        if (const WakeSent report = std::exchange(terminal.sent, nullptr))
            report(terminal.allSent, terminal.stalled);
    }
}

// Openings finish in the order they were handed over, each once its last packet has ended.
void DeviceSender::finishWakeJobs()
{
    while (!m_wakeJobs.isEmpty()) {
        const std::shared_ptr<WakeJob> job = m_wakeJobs.head();
        if (!job->routed || job->packets > 0)
            return;
        m_wakeJobs.dequeue();
        if (const std::function<void()> finished = std::exchange(job->finished, nullptr))
            finished();
    }
}

// The card took nothing for the whole stall bound: what it holds of every burst does not go.
// The other cards are not held up by it, and a later opening tries it afresh.
void DeviceSender::endStalledCard(WakeCard* card)
{
    dropEndedOpenings();
    card->room->setEnabled(false);
    const std::deque<WakePacket> packets = std::exchange(card->packets, std::deque<WakePacket>());
    if (packets.empty())
        return;
    qDebug().noquote() << QStringLiteral("网络唤醒发送中止：网卡%1已%2秒未能发出数据包（%3），%4个网络唤醒未发送")
                              .arg(card->name)
                              .arg(m_wakeStallMs / 1000)
                              .arg(qt_error_string(EAGAIN))
                              .arg(packets.size());
    for (const WakePacket& packet : packets)
        wakePacketEnded(packet, false, true);
    finishWakeJobs();
}

void DeviceSender::endOpenings()
{
    m_openingEpoch.fetchAndAddOrdered(1);
    inMainThread([this] { dropEndedOpenings(); });
}

// What of the openings a close ended has not gone: their rows not started yet and their packets.
// Commands already handed to a device go on; so do the packets the kernel holds.
void DeviceSender::dropEndedOpenings()
{
    const int epoch = m_openingEpoch.loadAcquire();
    const auto ended = [epoch](int runEpoch) { return runEpoch >= 0 && runEpoch != epoch; };
    int rows = 0;
    int packets = 0;
    for (const std::shared_ptr<RowRun>& run : QVector<std::shared_ptr<RowRun>>(m_runs)) {
        if (!ended(run->epoch) || run->over)
            continue;
        rows += run->rows.size() - run->next;
        releaseSlots(run, 0);
        run->next = run->rows.size();
        run->over = true;
        m_runs.removeOne(run);
        if (run->wake && !run->startedCalled)
            packets += run->wake->terminals.size();
    }
    for (auto it = m_wakeJobs.begin(); it != m_wakeJobs.end();) {
        const WakeJob& job = **it;
        if (!ended(job.epoch)) {
            ++it;
            continue;
        }
        packets += job.terminals.size();
        it = m_wakeJobs.erase(it);
    }
    for (WakeCard* card : qAsConst(m_wakeCards)) {
        for (auto it = card->packets.begin(); it != card->packets.end();) {
            if (ended(it->job->epoch)) {
                ++packets;
                it = card->packets.erase(it);
            } else {
                ++it;
            }
        }
        if (card->packets.empty() && card->room) {
            card->room->setEnabled(false);
            card->stall->stop();
        }
    }
    if (rows > 0 || packets > 0)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，开馆中止：%1行开馆指令、%2个网络唤醒不再发送").arg(rows).arg(packets);
}
