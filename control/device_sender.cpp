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
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSerialBaud = 9600;
// Room for about twenty packets (the system doubles it for its bookkeeping).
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
    Rows hooks;
    // The next row to start.
    int next = 0;
    // Commands handed over and not ended yet, a serial block included.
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
    QString address;
    quint16 port = 0;
    QList<QByteArray> payloads;
    Done done;
    GiveUp giveUp;
};

struct DeviceSender::DeviceQueue
{
    QQueue<TcpCommand> waiting;
    bool busy = false;
    // The connection of our own the head command goes through; its timers are its children.
    QTcpSocket* socket = nullptr;
};

struct DeviceSender::WakeJob
{
    QVector<WakeTerminal> terminals;
    WakeRoute route;
    std::function<void()> finished;
    int epoch = -1;
    int next = 0;
    // The terminal at `next`, once its turn has come.
    bool resolved = false;
    QVector<WakeTarget> targets;
    int target = 0;
    bool allSent = true;
    Done sent;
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
}

DeviceSender::~DeviceSender()
{
    qDeleteAll(m_devices);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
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
        count += job->terminals.size() - job->next;
    return count;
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
    auto wake = std::make_shared<WakeJob>();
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
            run->next = run->rows.size();
            break;
        }
        const ForwardRow& row = run->rows.at(run->next++);
        // The row's network part starts once its serial commands have gone.
        auto network = [this, run, row] {
            if (row.tcp)
                sendNetworkPart(run, {true, row.tcpAddress, row.tcpPort, row.payloads});
            if (row.udp)
                sendNetworkPart(run, {false, row.udpAddress, row.udpPort, row.payloads});
        };
        if (row.serial) {
            ++run->pending;
            Helper_Serial* port = Helper_Serial::port(SysEnvironment::instance()->getSerial_Port(), kSerialBaud);
            port->sendCommands(row.payloads, false, [this, run, network] {
                --run->pending;
                if (run->over)
                    return;
                network();
                stepRows(run);
            });
            return;
        }
        network();
    }
    if (run->over)
        return;
    if (!run->startedCalled) {
        run->startedCalled = true;
        if (run->hooks.started)
            run->hooks.started();
    }
    finishRowsIfDone(run);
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
    if (run->hooks.finished)
        run->hooks.finished();
}

// ---- TCP ----

void DeviceSender::sendTcp(const QString& address, quint16 port, const QList<QByteArray>& payloads, const Done& done,
                           const GiveUp& giveUp)
{
    TcpCommand command{address, port, payloads, done, giveUp};
    inMainThread([this, command] { queueTcp(command); });
}

void DeviceSender::queueTcp(TcpCommand command)
{
    const QString device = deviceKey(command.address, command.port);
    DeviceQueue*& queue = m_devices[device];
    if (!queue)
        queue = new DeviceQueue();
    queue->waiting.enqueue(std::move(command));
    startNextTcp(device);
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
    queue->busy = true;
    // A copy: the outcome may come, and the queue move on, before the write call returns.
    const TcpCommand command = queue->waiting.head();
    // A module connected to our port 5000 from this very address and port is written to through
    // that connection: it may accept no connection of its own. A module gone silent takes the way
    // of one not connected.
    const bool viaModule = Tcp_Server::instance()->writeToClient(
        Tcp_Server::clientKey(command.address, command.port), command.payloads,
        [this, device](bool written) { endTcp(device, written, false); });
    if (!viaModule)
        connectOwn(device);
}

void DeviceSender::connectOwn(const QString& device)
{
    DeviceQueue* queue = m_devices.value(device);
    const TcpCommand command = queue->waiting.head();
    auto* socket = new QTcpSocket(this);
    queue->socket = socket;
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    // A device is given its whole time: a coarse timer may end it up to 5% early.
    limit->setTimerType(Qt::PreciseTimer);
    connect(limit, &QTimer::timeout, this, [this, device] { endTcp(device, false, true); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, device] { endTcp(device, false, true); });
    connect(socket, &QAbstractSocket::connected, this, [this, device, socket, limit, command] {
        limit->start(m_writeTimeoutMs);
        for (const QByteArray& payload : command.payloads)
            socket->write(payload);
        if (socket->bytesToWrite() == 0)
            endTcp(device, true, true);
    });
    connect(socket, &QAbstractSocket::bytesWritten, this, [this, device, socket] {
        if (socket->bytesToWrite() == 0)
            endTcp(device, true, true);
    });
    if (command.giveUp) {
        auto* check = new QTimer(socket);
        check->setInterval(kGiveUpCheckMs);
        const GiveUp giveUp = command.giveUp;
        connect(check, &QTimer::timeout, this, [this, device, socket, check, giveUp] {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                check->stop();
                return;
            }
            // The one who gives up says why.
            if (giveUp())
                endTcp(device, false, false);
        });
        check->start();
    }
    limit->start(m_connectTimeoutMs);
    socket->connectToHost(command.address, command.port, QIODevice::ReadWrite);
}

void DeviceSender::endTcp(const QString& device, bool delivered, bool logOutcome)
{
    DeviceQueue* queue = m_devices.value(device);
    if (!queue || !queue->busy)
        return;
    if (QTcpSocket* socket = std::exchange(queue->socket, nullptr)) {
        // Its limit and give-up check are not to end the device's next command.
        disconnect(socket, nullptr, this, nullptr);
        for (QTimer* timer : socket->findChildren<QTimer*>()) {
            timer->stop();
            disconnect(timer, nullptr, this, nullptr);
        }
        // Everything was handed over when it went; else nothing more is to go.
        if (delivered)
            socket->close();
        else
            socket->abort();
        socket->deleteLater();
    }
    // Both texts are the ones the hall's operators know, whatever the command does.
    if (logOutcome)
        qDebug().noquote() << (delivered ? QStringLiteral("发送指令关所有电源成功！") : QStringLiteral("发送指令关所有电源失败！"));
    const TcpCommand command = queue->waiting.dequeue();
    queue->busy = false;
    // The next command of the device from the event loop: an outcome may come from inside the
    // call that started this one.
    QMetaObject::invokeMethod(this, [this, device] { startNextTcp(device); }, Qt::QueuedConnection);
    if (command.done)
        command.done(delivered);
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

void DeviceSender::sendSerial(const QString& portName, const QList<QByteArray>& commands, bool leaveOpen,
                              const std::function<void()>& done)
{
    inMainThread([portName, commands, leaveOpen, done] {
        Helper_Serial::port(portName, kSerialBaud)->sendCommands(commands, leaveOpen, done);
    });
}

// ---- Wake-on-LAN ----

void DeviceSender::queueWake(const std::shared_ptr<WakeJob>& job)
{
    m_wakeJobs.enqueue(job);
    pumpWake();
}

// The packet is written to the socket's descriptor, so that the system's own reason for a
// failure is at hand. The card goes with the packet: a broadcast leaves out of it whatever the
// routes say.
int DeviceSender::sendWakePacket(const QByteArray& packet, const WakeTarget& target)
{
    if (m_wakeFd < 0) {
        m_wakeFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_wakeFd < 0)
            return errno;
        const int on = 1;
        ::setsockopt(m_wakeFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // A short queue in the system: on a slow card, whatever else the host sends there (the
        // answer to a panel's ARP question, a close's datagrams, a client's answers) waits behind
        // a few packets of the burst, not seconds of them.
        ::setsockopt(m_wakeFd, SOL_SOCKET, SO_SNDBUF, &kWakeSendBuffer, sizeof kWakeSendBuffer);
        m_wakeRoom = new QSocketNotifier(m_wakeFd, QSocketNotifier::Write, this);
        m_wakeRoom->setEnabled(false);
        connect(m_wakeRoom, &QSocketNotifier::activated, this, [this] {
            m_wakeRoom->setEnabled(false);
            pumpWake();
        });
        m_wakeStall = new QTimer(this);
        m_wakeStall->setSingleShot(true);
        connect(m_wakeStall, &QTimer::timeout, this, [this] { endStalledBurst(EAGAIN); });
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakeOnLanPort);
    to.sin_addr.s_addr = htonl(target.address);
    iovec bytes{const_cast<char*>(packet.constData()), size_t(packet.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    if (target.interfaceIndex > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = target.interfaceIndex;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(m_wakeFd, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(packet.size()))
            return 0;
        const int error = sent < 0 ? errno : EMSGSIZE;
        if (error == EINTR)
            continue;
        return error == EWOULDBLOCK ? EAGAIN : error;
    }
}

void DeviceSender::pumpWake()
{
    // A callback of the burst may queue more; the loop under way takes it.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_wakeJobs.isEmpty()) {
        const std::shared_ptr<WakeJob> job = m_wakeJobs.head();
        if (job->epoch >= 0 && job->epoch != m_openingEpoch.loadAcquire()) {
            dropEndedOpenings();
            continue;
        }
        if (job->next >= job->terminals.size()) {
            m_wakeJobs.dequeue();
            if (job->finished)
                job->finished();
            continue;
        }
        const WakeTerminal& terminal = job->terminals.at(job->next);
        if (!job->resolved) {
            job->sent = Done();
            job->targets = job->route ? job->route(terminal, &job->sent) : QVector<WakeTarget>();
            job->resolved = true;
            job->target = 0;
            job->allSent = true;
        }
        while (job->target < job->targets.size()) {
            const WakeTarget& target = job->targets.at(job->target);
            const int error = sendWakePacket(terminal.packet, target);
            if (error == EAGAIN && m_wakeRoom) {
                // The card has not drained what it holds: on when it has room again.
                m_wakeRoom->setEnabled(true);
                if (!m_wakeStall->isActive())
                    m_wakeStall->start(m_wakeStallMs);
                m_pumping = false;
                return;
            }
            if (m_wakeStall)
                m_wakeStall->stop();
            const QString where = QHostAddress(target.address).toString() + QStringLiteral("（网卡") + target.card
                                  + QStringLiteral("）");
            if (error != 0) {
                job->allSent = false;
                qDebug().noquote() << QStringLiteral("网络唤醒智能终端失败") << terminal.name << QStringLiteral("MAC:")
                                   << terminal.mac << where << qt_error_string(error);
            } else {
                qDebug().noquote() << QStringLiteral("网络唤醒智能终端") << terminal.name << QStringLiteral("MAC:")
                                   << terminal.mac << QStringLiteral("发往") << where;
            }
            ++job->target;
        }
        ++job->next;
        job->resolved = false;
        if (!job->targets.isEmpty() && job->sent)
            job->sent(job->allSent);
    }
    m_pumping = false;
}

// The card took nothing for the whole stall bound: what is left of every burst does not go.
void DeviceSender::endStalledBurst(int error)
{
    dropEndedOpenings();
    m_wakeRoom->setEnabled(false);
    const QQueue<std::shared_ptr<WakeJob>> jobs = std::exchange(m_wakeJobs, QQueue<std::shared_ptr<WakeJob>>());
    int left = 0;
    for (const std::shared_ptr<WakeJob>& job : jobs)
        left += job->terminals.size() - job->next;
    if (left == 0)
        return;
    qDebug().noquote() << QStringLiteral("网络唤醒发送中止：网卡%1秒未能发出数据包（%2），%3个网络唤醒未发送")
                              .arg(m_wakeStallMs / 1000)
                              .arg(qt_error_string(error))
                              .arg(left);
    for (const std::shared_ptr<WakeJob>& job : jobs) {
        if (job->resolved && !job->targets.isEmpty() && job->sent)
            job->sent(false);
        if (job->finished)
            job->finished();
    }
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
    int rows = 0;
    int packets = 0;
    for (const std::shared_ptr<RowRun>& run : QVector<std::shared_ptr<RowRun>>(m_runs)) {
        if (run->epoch < 0 || run->epoch == epoch || run->over)
            continue;
        rows += run->rows.size() - run->next;
        run->next = run->rows.size();
        run->over = true;
        m_runs.removeOne(run);
        if (run->wake && !run->startedCalled)
            packets += run->wake->terminals.size();
    }
    for (auto it = m_wakeJobs.begin(); it != m_wakeJobs.end();) {
        const WakeJob& job = **it;
        if (job.epoch < 0 || job.epoch == epoch) {
            ++it;
            continue;
        }
        packets += job.terminals.size() - job.next;
        it = m_wakeJobs.erase(it);
    }
    if (m_wakeJobs.isEmpty() && m_wakeRoom) {
        m_wakeRoom->setEnabled(false);
        m_wakeStall->stop();
    }
    if (rows > 0 || packets > 0)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，开馆中止：%1行开馆指令、%2个网络唤醒不再发送").arg(rows).arg(packets);
}
