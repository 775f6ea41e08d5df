// A device that drops what is sent to it, as one across the hall's router that is switched off:
// a TCP command to it waits its full 30 s to connect, and nothing else may wait with it. Six
// hosts side by side in real time, the real program in host mode, each on a PC of its own on the
// hall's LAN with its route to 10.88.0.0/24 through a router PC that drops all of it (and tells
// this test when each SYN came). This test's namespace on the LAN plays the panel, the live
// devices, a management client on TCP 7123 and a relay module on TCP 5000.
//
// - The start's opening with the silent device first in the open-hall list: the rows after it (a
//   serial command, a live device's TCP and UDP command) and the terminals' Wake-on-LAN go with
//   the opening, and a command to UDP 6123 meanwhile is carried out at once.
// - An operation to the silent device, then one to a live device and one from a relay module:
//   both carried out at once; heartbeats answered throughout.
// - The close-hall list with the silent device first: the list's other commands go at once, byte
//   for byte; heartbeats answered throughout; the silent device's command is tried once more when
//   its connect gives up, and the host powers off 8 s after the second connect gave up, not before.
// - Twenty presses at the silent device in 4 s, a close 12 s in with the power-off bit (its list:
//   the silent device, then a live one), the device back 100 s in: it gets nothing of the presses,
//   which later requests ended, nor of the close's command, which gave up after its two connects;
//   a press 105 s in arrives at once; the power-off does not wait for the device; one line names
//   the device and how many presses did not go.
// - A close whose list has the silent device, forty serial rows (two commands each), the silent
//   device again and a live device; the device back 66 s after the list started: its first
//   command's two connects gave up before, and the second command, due once the serial rows have
//   gone, is still tried and arrives once, with the live device's.
// - A close whose list has the silent device twice, then a live device's datagram; the device up
//   35 s after the list started, after its first connect gave up: the first command, tried once
//   more, and the second arrive in order, once each, within 52 s of the list.
#include "framecodec.h"
#include "pty_pair.h"
#include "silent_hall_fixture.h"

#include <QMap>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using hallbox::wakePacket;
using namespace silenthall;

namespace {

constexpr quint16 kSilentPort = 46100;
constexpr quint16 kWakeOnLanPort = 45676;
constexpr quint16 kMessagePort = 7123;
constexpr quint16 kRelayPort = 5000;

// A device's commands that later requests ended: the device and how many.
const QRegularExpression kSupersededLine(QStringLiteral("设备(\\S+)有新的指令，此前未发出的(\\d+)条指令不再发送"));

// The start's opening goes 5 s after the program runs; all of it is in by this (generous for a
// loaded machine; a serial command takes 1 s).
constexpr qint64 kOpeningInMs = 12000;
// A command to UDP 6123 is carried out within this.
constexpr qint64 kCommandHandledMs = 500;
// An operation's or a close-hall list's live command arrives within this.
constexpr qint64 kLiveCommandMs = 2000;
// What arrives at about one moment may be read in either order in one turn of this test's busy
// event loop.
constexpr qint64 kSameTurnMs = 500;
// Every heartbeat is answered within this: a host that waited on the silent device would answer
// 8 s (a write) to 30 s (a connect) late; a loaded machine adds a second to the host's and this
// test's turns.
constexpr qint64 kHeartbeatAnswerMs = 3000;
constexpr int kHeartbeatIntervalMs = 200;
// The close run ends at its first check (15 s, no terminals) and the list goes 8 s later.
constexpr qint64 kCloseListFromMs = 21000;
constexpr qint64 kCloseListToMs = 28000;
// The power-off goes 8 s after the list's last command has gone or failed: the silent device's
// command, tried twice, 60 s after the list started.
constexpr qint64 kPowerOffAfterFailFromMs = 7000;
constexpr qint64 kPowerOffAfterFailToMs = 11000;
constexpr qint64 kPowerOffAfterListFromMs = 2 * kConnectAtLeastMs + kPowerOffAfterFailFromMs;
constexpr qint64 kPowerOffAfterListToMs = 74000;
// How long the heartbeats are watched: after the list, and after the first operation.
constexpr qint64 kWatchAfterListMs = 40000;
constexpr qint64 kWatchAfterOperationMs = 35000;
// Every scene is over well before this.
constexpr int kSceneMaxMs = 200000;

// A management client on TCP 7123: a heartbeat every 200 ms from its connection on, each with a
// number of its own, and when each was answered (the connection answers heartbeats itself).
class HeartbeatClient
{
public:
    explicit HeartbeatClient(const QElapsedTimer& clock) : m_clock(clock), m_reader(FrameCodec::Kind::Reply)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kHeartbeatIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { beat(); });
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] {
            beat();
            m_timer.start();
        });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { read(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] {
            if (m_endedAt < 0)
                m_endedAt = m_clock.elapsed();
            m_timer.stop();
        });
    }

    void connectTo(const QString& address)
    {
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_socket.connectToHost(QHostAddress(address), kMessagePort);
    }

    bool isAnswered() const { return m_answered > 0; }
    qint64 endedAt() const { return m_endedAt; }

    // The heartbeats sent from `from` to `to`: how many, how many waited longer than `bound` for
    // their answer (the unanswered ones until `now`), and the longest wait with when it was sent.
    struct Waits
    {
        int sent = 0;
        int late = 0;
        int unanswered = 0;
        qint64 longest = 0;
        qint64 longestSentAt = -1;
    };

    Waits waits(qint64 from, qint64 to, qint64 now, qint64 bound) const
    {
        Waits result;
        for (int i = 0; i < m_sentAt.size(); ++i) {
            const qint64 sent = m_sentAt.at(i);
            if (sent < from || sent > to)
                continue;
            ++result.sent;
            const qint64 answered = m_answeredAt.at(i);
            if (answered < 0)
                ++result.unanswered;
            const qint64 wait = (answered < 0 ? now : answered) - sent;
            if (wait > bound)
                ++result.late;
            if (wait > result.longest) {
                result.longest = wait;
                result.longestSentAt = sent;
            }
        }
        return result;
    }

private:
    void beat()
    {
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            return;
        const quint32 seq = quint32(m_sentAt.size() + 1);
        m_socket.write(FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq, QByteArray()));
        m_sentAt << m_clock.elapsed();
        m_answeredAt << -1;
    }

    void read()
    {
        m_reader.appendFrom(&m_socket);
        FrameCodec::Frame frame;
        while (m_reader.next(frame) == FrameCodec::Reader::Result::Complete) {
            const int index = int(frame.seq) - 1;
            if (frame.type != FrameCodec::kHeartbeatType || index < 0 || index >= m_answeredAt.size()
                || m_answeredAt.at(index) >= 0)
                continue;
            m_answeredAt[index] = m_clock.elapsed();
            ++m_answered;
        }
    }

    const QElapsedTimer& m_clock;
    // Before the socket: the socket's end, when the client goes, stops the timer.
    QTimer m_timer;
    QTcpSocket m_socket;
    FrameCodec::Reader m_reader;
    QVector<qint64> m_sentAt;
    QVector<qint64> m_answeredAt;
    int m_answered = 0;
    qint64 m_endedAt = -1;
};

// The heartbeats of a window: each answered within the bound, and sent throughout (a client
// whose connection ended would prove nothing).
QStringList heartbeatFaults(const HeartbeatClient& client, qint64 from, qint64 to, qint64 now, const QString& window)
{
    QStringList faults;
    const HeartbeatClient::Waits waits = client.waits(from, to, now, kHeartbeatAnswerMs);
    if (waits.sent < (to - from) / (2 * kHeartbeatIntervalMs))
        faults << QStringLiteral("only %1 heartbeats sent %2").arg(waits.sent).arg(window);
    if (client.endedAt() >= 0 && client.endedAt() <= to)
        faults << QStringLiteral("the management client's connection ended %1").arg(window);
    if (waits.late > 0)
        faults << QStringLiteral("%1 of %2 heartbeats sent %3 waited over %4 ms for their answer (%5 never answered); "
                                 "the longest %6 ms, sent %7 ms after the window began")
                      .arg(waits.late)
                      .arg(waits.sent)
                      .arg(window)
                      .arg(kHeartbeatAnswerMs)
                      .arg(waits.unanswered)
                      .arg(waits.longest)
                      .arg(waits.longestSentAt - from);
    return faults;
}

// The start's opening: the silent device first in the open-hall list, then a serial command, then
// a live device's TCP and UDP command, then two terminals' Wake-on-LAN. A command to UDP 6123
// once the opening is under way (at 7 s, a second after the silent device's first SYN at the
// earliest) runs a row that sends a datagram.
class OpeningScene : public Scene
{
public:
    using Scene::Scene;

    bool listen(QString* error)
    {
        if (!m_line.open(clock(), error))
            return false;
        m_deviceTcp = std::make_unique<TcpDevice>(kDeviceTcpPort, clock());
        m_deviceUdp = std::make_unique<DatagramDevice>(kDeviceUdpPort, clock());
        m_operationDevice = std::make_unique<DatagramDevice>(kOperationPort, clock());
        m_wake = std::make_unique<DatagramDevice>(kWakeOnLanPort, clock());
        if (!m_deviceTcp->isListening() || !m_deviceUdp->isBound() || !m_operationDevice->isBound() || !m_wake->isBound()) {
            *error = QStringLiteral("a device cannot listen");
            return false;
        }
        return true;
    }

    QStringList faults(QStringList* figures) override
    {
        QStringList faults;
        const qint64 hostMode = seenAt(kHostMode);
        const qint64 firstSyn = router().firstSynTo(silent());
        const qint64 due = hostMode + kOpeningInMs;
        *figures << QStringLiteral("主机模式 seen at %1 ms; the silent device's first SYN at %2 ms")
                        .arg(hostMode - m_startAt)
                        .arg(firstSyn < 0 ? -1 : firstSyn - m_startAt);

        // Every row after the silent one and every packet went with the opening.
        const auto arrival = [&](const QString& what, qint64 at) {
            *figures << QStringLiteral("%1 at %2 ms").arg(what).arg(at < 0 ? -1 : at - m_startAt);
            if (at < 0)
                faults << QStringLiteral("%1 never came").arg(what);
            else if (at > due)
                faults << QStringLiteral("%1 at %2 ms after the start, due by %3 ms")
                              .arg(what)
                              .arg(at - m_startAt)
                              .arg(due - m_startAt);
        };
        arrival(QStringLiteral("the serial command"), m_line.firstAt);
        if (m_line.bytes != kSerialCommand)
            faults << QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(m_line.bytes));
        arrival(QStringLiteral("the live device's TCP command"), m_deviceTcp->receivedAt().value(0, -1));
        if (m_deviceTcp->received() != QList<QByteArray>{kDeviceCommand})
            faults << QStringLiteral("the live device got %1 TCP commands").arg(m_deviceTcp->received().size());
        arrival(QStringLiteral("the live device's UDP command"), m_deviceUdp->times.value(0, -1));
        if (m_deviceUdp->data != QList<QByteArray>{kDeviceCommand})
            faults << QStringLiteral("the live device got %1 UDP commands").arg(m_deviceUdp->data.size());
        for (const QString& mac : kMacs) {
            const int first = m_wake->data.indexOf(wakePacket(mac));
            arrival(QStringLiteral("the Wake-on-LAN packet of %1").arg(mac), m_wake->times.value(first, -1));
            if (m_wake->data.count(wakePacket(mac)) != 1)
                faults << QStringLiteral("%1's packet came %2 times").arg(mac).arg(m_wake->data.count(wakePacket(mac)));
        }
        *figures << QStringLiteral("展馆开启完毕 seen at %1 ms").arg(seenAt(kOpened) < 0 ? -1 : seenAt(kOpened) - m_startAt);

        // The command to UDP 6123 during the silent device's wait.
        const qint64 operation = m_operationDevice->times.value(0, -1);
        *figures << QStringLiteral("command to UDP 6123 sent at %1 ms, its datagram %2 ms later")
                        .arg(m_operationSentAt - m_startAt)
                        .arg(operation < 0 ? -1 : operation - m_operationSentAt);
        if (m_operationSentAt < 0)
            faults << QStringLiteral("the command to UDP 6123 was never sent");
        else if (operation < 0)
            faults << QStringLiteral("the command to UDP 6123 was never carried out");
        else
            check(faults, outside(QStringLiteral("the command to UDP 6123's datagram after it was sent"),
                                  operation - m_operationSentAt, 0, kCommandHandledMs));
        if (m_operationDevice->data.size() > 1 || (operation >= 0 && m_operationDevice->data.first() != kOperationCommand))
            faults << QStringLiteral("the operation's device got %1 datagrams").arg(m_operationDevice->data.size());

        *figures << QStringLiteral("the silent device's connect given up %1 ms after its first SYN")
                        .arg(seenAt(kFailed) < 0 || firstSyn < 0 ? -1 : seenAt(kFailed) - firstSyn);
        faults << connectFaults(firstSyn, 1);
        return faults;
    }

protected:
    QStringList rows() override
    {
        QStringList all = {m_line.setting()};
        for (int i = 0; i < kMacs.size(); ++i)
            all << QuorvanePc::terminal(QStringLiteral("T%1").arg(i + 1), 61 + i, kMacs.at(i));
        const QString panel = HallNetwork::address(kPanelByte);
        all << forwardRow(QStringLiteral("silent"), 0x08 | 0x20, silent(), kSilentPort, QString(), 0, {"OPEN-SILENT"})
            << forwardRow(QStringLiteral("serial"), 0x04 | 0x20, QString(), 0, QString(), 0, {QString::fromLatin1(kSerialCommand)})
            << forwardRow(QStringLiteral("device"), 0x08 | 0x10 | 0x20, panel, kDeviceTcpPort, panel, kDeviceUdpPort,
                          {QString::fromLatin1(kDeviceCommand)})
            << forwardRow(QStringLiteral("operation"), 0x10, QString(), 0, panel, kOperationPort, {QString::fromLatin1(kOperationCommand)});
        return all;
    }

    void step(qint64 now) override
    {
        const qint64 firstSyn = router().firstSynTo(silent());
        if (m_operationSentAt < 0 && firstSyn >= 0 && now >= m_startAt + 7000 && now >= firstSyn + 1000) {
            m_operationSentAt = now;
            sendCommand(codeOf(QStringLiteral("operation")));
        }
    }

    bool isDone(qint64 now) override
    {
        const qint64 hostMode = seenAt(kHostMode);
        if (hostMode >= 0 && now > hostMode + 55000)
            return true;
        const QList<qint64> arrivals = {m_line.firstAt, m_deviceTcp->receivedAt().value(0, -1),
                                        m_deviceUdp->times.value(0, -1), m_operationDevice->times.value(0, -1),
                                        m_wake->times.value(kMacs.size() - 1, -1), seenAt(kFailed)};
        qint64 last = -1;
        for (qint64 at : arrivals) {
            if (at < 0)
                return false;
            last = qMax(last, at);
        }
        // Quiet for a while, so that a command or packet too many shows.
        return now > last + 2000;
    }

private:
    static constexpr quint16 kDeviceTcpPort = 46111;
    static constexpr quint16 kDeviceUdpPort = 46112;
    static constexpr quint16 kOperationPort = 46113;
    inline static const QByteArray kSerialCommand = QByteArrayLiteral("OPEN-SERIAL");
    inline static const QByteArray kDeviceCommand = QByteArrayLiteral("OPEN-DEVICE");
    inline static const QByteArray kOperationCommand = QByteArrayLiteral("OPERATION");
    inline static const QStringList kMacs = {QStringLiteral("02:00:00:00:01:01"), QStringLiteral("02:00:00:00:01:02")};

    SerialLine m_line;
    std::unique_ptr<TcpDevice> m_deviceTcp;
    std::unique_ptr<DatagramDevice> m_deviceUdp;
    std::unique_ptr<DatagramDevice> m_operationDevice;
    std::unique_ptr<DatagramDevice> m_wake;
    qint64 m_operationSentAt = -1;
};

// Operations from UDP 6123: one to the silent device, a second later one to a live device; two
// seconds after that a relay module connected to TCP 5000 sends the code of a third, whose row
// sends a datagram. A management client's heartbeats are watched from the first operation on.
class OperationsScene : public Scene
{
public:
    using Scene::Scene;

    bool listen(QString* error)
    {
        m_liveDevice = std::make_unique<TcpDevice>(kLivePort, clock());
        m_relayDevice = std::make_unique<DatagramDevice>(kRelayDevicePort, clock());
        m_heartbeats = std::make_unique<HeartbeatClient>(clock());
        if (!m_liveDevice->isListening() || !m_relayDevice->isBound()) {
            *error = QStringLiteral("a device cannot listen");
            return false;
        }
        return true;
    }

    QStringList faults(QStringList* figures) override
    {
        QStringList faults;
        if (m_operationAt < 0)
            return {QStringLiteral("the operations never went: the clients did not connect")};
        const qint64 now = clock().elapsed();
        const qint64 firstSyn = router().firstSynTo(silent(), m_operationAt);
        *figures << QStringLiteral("first operation at %1 ms after the start, the silent device's first SYN %2 ms after it")
                        .arg(m_operationAt - m_startAt)
                        .arg(firstSyn < 0 ? -1 : firstSyn - m_operationAt);

        const qint64 live = m_liveDevice->receivedAt().value(0, -1);
        *figures << QStringLiteral("the live operation's command %1 ms after it was sent")
                        .arg(live < 0 ? -1 : live - m_liveSentAt);
        if (live < 0)
            faults << QStringLiteral("the live operation's command never came");
        else if (live - m_liveSentAt > kLiveCommandMs)
            faults << QStringLiteral("the live operation's command came %1 ms after it was sent, due within %2 ms")
                          .arg(live - m_liveSentAt)
                          .arg(kLiveCommandMs);
        if (m_liveDevice->received() != QList<QByteArray>{kLiveCommands})
            faults << QStringLiteral("the live device got [%1]")
                          .arg(joined(m_liveDevice->received()));

        const qint64 relay = m_relayDevice->times.value(0, -1);
        *figures << QStringLiteral("the relay module's operation carried out %1 ms after it was sent")
                        .arg(relay < 0 ? -1 : relay - m_relaySentAt);
        if (relay < 0)
            faults << QStringLiteral("the relay module's operation was never carried out");
        else if (relay - m_relaySentAt > kLiveCommandMs)
            faults << QStringLiteral("the relay module's operation carried out %1 ms after it was sent, due within %2 ms")
                          .arg(relay - m_relaySentAt)
                          .arg(kLiveCommandMs);
        if (m_relayDevice->data.size() > 1 || (relay >= 0 && m_relayDevice->data.first() != kRelayCommand))
            faults << QStringLiteral("the relay's device got %1 datagrams").arg(m_relayDevice->data.size());

        const HeartbeatClient::Waits waits =
            m_heartbeats->waits(m_operationAt, m_operationAt + kWatchAfterOperationMs, now, kHeartbeatAnswerMs);
        *figures << QStringLiteral("%1 heartbeats, the longest answer %2 ms").arg(waits.sent).arg(waits.longest);
        faults << heartbeatFaults(*m_heartbeats, m_operationAt, m_operationAt + kWatchAfterOperationMs, now,
                                  QStringLiteral("in the 35 s after the first operation"));

        *figures << QStringLiteral("the silent device's connect given up %1 ms after its first SYN")
                        .arg(seenAt(kFailed) < 0 || firstSyn < 0 ? -1 : seenAt(kFailed) - firstSyn);
        faults << connectFaults(firstSyn, 1);
        return faults;
    }

protected:
    QStringList rows() override
    {
        const QString panel = HallNetwork::address(kPanelByte);
        return {QuorvanePc::setting(QStringLiteral("IS_TCP_CMD"), 1),
                forwardRow(QStringLiteral("silent"), 0x08, silent(), kSilentPort, QString(), 0, {"OP-SILENT"}),
                forwardRow(QStringLiteral("live"), 0x08, panel, kLivePort, QString(), 0, {"OP-LIVE-1", "OP-LIVE-2"}),
                forwardRow(QStringLiteral("relay"), 0x10, QString(), 0, panel, kRelayDevicePort, {QString::fromLatin1(kRelayCommand)})};
    }

    void step(qint64 now) override
    {
        if (!m_connecting && seenAt(kOpened) >= 0 && now >= seenAt(kHostMode) + 7000) {
            m_connecting = true;
            m_heartbeats->connectTo(address());
            m_relay.connectToHost(QHostAddress(address()), kRelayPort);
        }
        // Both clients taken before the first operation, so that they wait on nothing else.
        if (m_operationAt < 0 && m_heartbeats->isAnswered() && m_relay.state() == QAbstractSocket::ConnectedState
            && seenAt(kRelayAccepted) >= 0) {
            m_operationAt = now;
            sendCommand(codeOf(QStringLiteral("silent")));
        }
        if (m_operationAt >= 0 && m_liveSentAt < 0 && now >= m_operationAt + 1000) {
            m_liveSentAt = now;
            sendCommand(codeOf(QStringLiteral("live")));
        }
        if (m_operationAt >= 0 && m_relaySentAt < 0 && now >= m_operationAt + 3000) {
            m_relaySentAt = now;
            m_relay.write(codeOf(QStringLiteral("relay")));
            m_relay.flush();
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_operationAt < 0)
            return seenAt(kHostMode) >= 0 && now > seenAt(kHostMode) + 60000;
        return (now > m_operationAt + kWatchAfterOperationMs && seenAt(kFailed) >= 0 && now > seenAt(kFailed) + 1000)
               || now > m_operationAt + 60000;
    }

private:
    static constexpr quint16 kLivePort = 46131;
    static constexpr quint16 kRelayDevicePort = 46132;
    inline static const QByteArray kLiveCommands = QByteArrayLiteral("OP-LIVE-1OP-LIVE-2");
    inline static const QByteArray kRelayCommand = QByteArrayLiteral("OP-RELAY");

    std::unique_ptr<TcpDevice> m_liveDevice;
    std::unique_ptr<DatagramDevice> m_relayDevice;
    std::unique_ptr<HeartbeatClient> m_heartbeats;
    QTcpSocket m_relay;
    bool m_connecting = false;
    qint64 m_operationAt = -1;
    qint64 m_liveSentAt = -1;
    qint64 m_relaySentAt = -1;
};

// A close of the hall with no terminals: the close-hall list (the silent device first, then a
// live device's two TCP commands, then two hex datagrams) and the power-off after it, once the
// silent device's command has had its two connect limits. A management client's heartbeats are
// watched from the close until 40 s after the list started.
class CloseScene : public Scene
{
public:
    using Scene::Scene;

    bool listen(QString* error)
    {
        m_tcpDevice = std::make_unique<TcpDevice>(kTcpPort, clock());
        m_udpDevice = std::make_unique<DatagramDevice>(kUdpPort, clock());
        m_heartbeats = std::make_unique<HeartbeatClient>(clock());
        if (!m_tcpDevice->isListening() || !m_udpDevice->isBound()) {
            *error = QStringLiteral("a device cannot listen");
            return false;
        }
        return true;
    }

    void watchPower() { m_power = std::make_unique<hallbox::PowerWatch>(host(), clock()); }

    QStringList faults(QStringList* figures) override
    {
        QStringList faults;
        if (m_closeAt < 0)
            return {QStringLiteral("the close was never sent: the management client did not connect")};
        const qint64 now = clock().elapsed();
        const qint64 list = router().firstSynTo(silent(), m_closeAt);
        *figures << QStringLiteral("close at %1 ms after the start; the list (the silent device's first SYN) %2 ms later")
                        .arg(m_closeAt - m_startAt)
                        .arg(list < 0 ? -1 : list - m_closeAt);
        if (list < 0)
            return faults << QStringLiteral("no SYN reached the router: the close-hall list never went");
        check(faults,
              outside(QStringLiteral("the list after the close"), list - m_closeAt, kCloseListFromMs, kCloseListToMs));

        // The list's other commands, byte for byte and in order, at once and together.
        const QList<QByteArray> tcp = m_tcpDevice->received();
        if (tcp != QList<QByteArray>{kTcpCommands})
            faults << QStringLiteral("the TCP device got [%1], expected [%2]")
                          .arg(joined(tcp), QString::fromLatin1(kTcpCommands));
        if (m_udpDevice->data != kUdpCommands)
            faults << QStringLiteral("the UDP device got [%1]").arg(joined(m_udpDevice->data, true));
        QList<qint64> arrivals = m_tcpDevice->receivedAt() + m_udpDevice->times;
        std::sort(arrivals.begin(), arrivals.end());
        if (!arrivals.isEmpty()) {
            *figures << QStringLiteral("the live commands from %1 to %2 ms after the list started")
                            .arg(arrivals.first() - list)
                            .arg(arrivals.last() - list);
            check(faults, outside(QStringLiteral("the list's live commands' spread"),
                                  arrivals.last() - arrivals.first(), 0, kLiveCommandMs));
            check(faults, outside(QStringLiteral("the list's last live command after the list started"),
                                  arrivals.last() - list, -kSameTurnMs, kLiveCommandMs));
        }

        const HeartbeatClient::Waits waits = m_heartbeats->waits(m_closeAt, list + kWatchAfterListMs, now, kHeartbeatAnswerMs);
        *figures << QStringLiteral("%1 heartbeats, the longest answer %2 ms").arg(waits.sent).arg(waits.longest);
        faults << heartbeatFaults(*m_heartbeats, m_closeAt, list + kWatchAfterListMs, now,
                                  QStringLiteral("from the close to 40 s after the list"));

        // The power-off: once, 8 s after the silent device's second connect gave up.
        const qint64 failed = seenTimes(kFailed).value(kSilentTries - 1, -1);
        const qint64 powerOff = m_power->times.value(0, -1);
        *figures << QStringLiteral("the silent device's second connect given up %1 ms after the list started; the "
                                   "power-off %2 ms after that")
                        .arg(failed < 0 ? -1 : failed - list)
                        .arg(failed < 0 || powerOff < 0 ? -1 : powerOff - failed);
        if (m_power->texts != QStringList{QStringLiteral("PowerOff [false]")})
            faults << QStringLiteral("power calls [%1], one PowerOff expected").arg(m_power->texts.join(QStringLiteral(", ")));
        if (powerOff >= 0) {
            check(faults, outside(QStringLiteral("the power-off after the list started"), powerOff - list,
                                  kPowerOffAfterListFromMs, kPowerOffAfterListToMs));
            if (failed >= 0)
                check(faults, outside(QStringLiteral("the power-off after the silent device's second connect gave up"),
                                      powerOff - failed, kPowerOffAfterFailFromMs, kPowerOffAfterFailToMs));
        }
        faults << connectFaults(list, 1, kSilentTries);
        return faults;
    }

protected:
    QStringList rows() override
    {
        const QString panel = HallNetwork::address(kPanelByte);
        return {QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200),
                forwardRow(QStringLiteral("silent"), 0x08 | 0x40, silent(), kSilentPort, QString(), 0, {"CLOSE-SILENT"}),
                forwardRow(QStringLiteral("tcp"), 0x08 | 0x40, panel, kTcpPort, QString(), 0, {"CLOSE-TCP-1", "CLOSE-TCP-2"}),
                forwardRow(QStringLiteral("udp"), 0x01 | 0x10 | 0x40, QString(), 0, panel, kUdpPort, {"A001FF", "0D0A"})};
    }

    void step(qint64 now) override
    {
        if (!m_connecting && seenAt(kOpened) >= 0 && now >= seenAt(kHostMode) + 7000) {
            m_connecting = true;
            m_heartbeats->connectTo(address());
        }
        if (m_closeAt < 0 && m_heartbeats->isAnswered()) {
            m_closeAt = now;
            sendCommand(QByteArrayLiteral("OPBG0101##"));
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_closeAt < 0)
            return seenAt(kHostMode) >= 0 && now > seenAt(kHostMode) + 60000;
        const qint64 list = router().firstSynTo(silent(), m_closeAt);
        const qint64 powerOff = m_power ? m_power->times.value(0, -1) : -1;
        return (list >= 0 && now > list + kWatchAfterListMs && powerOff >= 0 && now > powerOff + 1000)
               || now > m_closeAt + 130000;
    }

private:
    static constexpr quint16 kTcpPort = 46121;
    static constexpr quint16 kUdpPort = 46122;
    // A command whose connect gives up is tried once more.
    static constexpr int kSilentTries = 2;
    inline static const QByteArray kTcpCommands = QByteArrayLiteral("CLOSE-TCP-1CLOSE-TCP-2");
    inline static const QList<QByteArray> kUdpCommands = {QByteArray("\xA0\x01\xFF", 3), QByteArray("\x0D\x0A", 2)};

    std::unique_ptr<TcpDevice> m_tcpDevice;
    std::unique_ptr<DatagramDevice> m_udpDevice;
    std::unique_ptr<HeartbeatClient> m_heartbeats;
    std::unique_ptr<hallbox::PowerWatch> m_power;
    bool m_connecting = false;
    qint64 m_closeAt = -1;
};

// A visitor presses a button 20 times in 4 s at the silent device; 12 s after the first press a
// close with the power-off bit, whose list has the silent device, then a live one; 100 s after
// the first press the device is switched on, and 5 s later pressed once more. What waited more
// At the first failure the presses before the latest end, and the close's command ends the
// latest: one line names the device and how many; the close's command gives up after its two
// connects and the power-off follows without the device.
class StaleBacklogScene : public Scene
{
public:
    using Scene::Scene;

    bool listen(QString* error)
    {
        m_liveDevice = std::make_unique<TcpDevice>(kLivePort, clock());
        m_backDevice = router().deviceBehind(kSilentPort);
        if (!m_liveDevice->isListening() || !m_backDevice->isListening()) {
            *error = QStringLiteral("a device cannot listen");
            return false;
        }
        return true;
    }

    void watchPower() { m_power = std::make_unique<hallbox::PowerWatch>(host(), clock()); }

    QStringList faults(QStringList* figures) override
    {
        QStringList faults;
        if (m_pressesAt.size() < kPresses || m_closeAt < 0 || m_backAt < 0 || m_latePressAt < 0)
            return {QStringLiteral("the scene did not run to its end: %1 presses, the close at %2, back at %3, the late press at %4")
                        .arg(m_pressesAt.size())
                        .arg(m_closeAt)
                        .arg(m_backAt)
                        .arg(m_latePressAt)};
        const qint64 first = m_pressesAt.first();
        *figures << QStringLiteral("presses from %1 ms after the start; the close %2 ms, the device back %3 ms and the late "
                                   "press %4 ms after the first press")
                        .arg(first - m_startAt)
                        .arg(m_closeAt - first)
                        .arg(m_backAt - first)
                        .arg(m_latePressAt - first);

        // The device got the late press and nothing that waited for it before.
        const QList<QByteArray> got = m_backDevice->received();
        const int presses = int(got.count(kPressCommand));
        const int closes = int(got.count(kCloseCommand));
        QStringList arrivals;
        for (int i = 0; i < m_backDevice->data.size(); ++i)
            arrivals << QStringLiteral("%1 at %2").arg(QString::fromLatin1(m_backDevice->data.at(i))).arg(m_backDevice->times.at(i) - first);
        *figures << QStringLiteral("the device back got [%1]").arg(arrivals.join(QStringLiteral(", ")));
        if (presses > 0)
            faults << QStringLiteral("the device got %1 of the presses given %2 s and more before it came back")
                          .arg(presses)
                          .arg((m_backAt - m_pressesAt.last()) / 1000);
        if (closes > 0)
            faults << QStringLiteral("the device got the close's command %1 times after it came back").arg(closes);
        const int late = int(m_backDevice->data.indexOf(kLatePressCommand));
        if (late < 0)
            faults << QStringLiteral("the press after the device came back never arrived");
        else
            check(faults, outside(QStringLiteral("the late press after it was sent"), m_backDevice->times.at(late) - m_latePressAt,
                                  0, kLatePressMs));
        if (got.count(kLatePressCommand) > 1)
            faults << QStringLiteral("the late press arrived %1 times").arg(got.count(kLatePressCommand));

        // The close list's live command, and the power-off after the silent device's command ended.
        const qint64 live = m_liveDevice->receivedAt().value(0, -1);
        const qint64 powerOff = m_power->times.value(0, -1);
        *figures << QStringLiteral("the list's live command %1 ms after the close; the power-off %2 ms after it")
                        .arg(live < 0 ? -1 : live - m_closeAt)
                        .arg(live < 0 || powerOff < 0 ? -1 : powerOff - live);
        if (m_liveDevice->received() != QList<QByteArray>{kLiveCommand})
            faults << QStringLiteral("the live device got [%1]").arg(joined(m_liveDevice->received()));
        if (m_power->texts != QStringList{QStringLiteral("PowerOff [false]")})
            faults << QStringLiteral("power calls [%1], one PowerOff expected").arg(m_power->texts.join(QStringLiteral(", ")));
        if (live >= 0 && powerOff >= 0)
            check(faults, outside(QStringLiteral("the power-off after the list's live command"), powerOff - live, 0,
                                  kPowerOffAfterLiveMs));

        // One line names the device and how many presses later requests ended; with what arrived
        // it accounts for every press. The close's command failed its two connects.
        const QString device = QStringLiteral("%1:%2").arg(silent()).arg(kSilentPort);
        int given = 0;
        int lines = 0;
        for (const QString& line : host().output().split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = kSupersededLine.match(line);
            if (!match.hasMatch())
                continue;
            ++lines;
            if (match.captured(1) != device)
                faults << QStringLiteral("a line names another device: %1").arg(line);
            given += match.captured(2).toInt();
        }
        const int failed = count(kFailed);
        *figures << QStringLiteral("%1 lines ending %2 commands; %3 failures").arg(lines).arg(given).arg(failed);
        if (lines != 1)
            faults << QStringLiteral("%1 lines name the device and the count of what did not go, one expected").arg(lines);
        if (given + presses != kPresses)
            faults << QStringLiteral("%1 ended and %2 delivered: %3 of %4 presses").arg(given).arg(presses).arg(given + presses).arg(kPresses);
        if (failed < 2)
            faults << QStringLiteral("%1 failures: the close's command did not fail its two connects").arg(failed);
        return faults;
    }

protected:
    QStringList rows() override
    {
        const QString panel = HallNetwork::address(kPanelByte);
        return {QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200),
                forwardRow(QStringLiteral("press"), 0x08, silent(), kSilentPort, QString(), 0, {QString::fromLatin1(kPressCommand)}),
                forwardRow(QStringLiteral("late press"), 0x08, silent(), kSilentPort, QString(), 0,
                           {QString::fromLatin1(kLatePressCommand)}),
                forwardRow(QStringLiteral("close silent"), 0x08 | 0x40, silent(), kSilentPort, QString(), 0,
                           {QString::fromLatin1(kCloseCommand)}),
                forwardRow(QStringLiteral("close live"), 0x08 | 0x40, panel, kLivePort, QString(), 0, {QString::fromLatin1(kLiveCommand)})};
    }

    void step(qint64 now) override
    {
        if (m_pressesAt.isEmpty() && (seenAt(kOpened) < 0 || now < seenAt(kHostMode) + 7000))
            return;
        if (m_pressesAt.size() < kPresses && (m_pressesAt.isEmpty() || now >= m_pressesAt.first() + m_pressesAt.size() * kPressEveryMs)) {
            m_pressesAt << now;
            sendCommand(codeOf(QStringLiteral("press")));
            return;
        }
        const qint64 first = m_pressesAt.first();
        if (m_closeAt < 0 && now >= first + kCloseAfterMs) {
            m_closeAt = now;
            sendCommand(QByteArrayLiteral("OPBG0101##"));
        }
        if (m_backAt < 0 && now >= first + kBackAfterMs) {
            m_backAt = now;
            if (!bringSilentBack())
                qWarning() << "the silent device could not be brought back";
        }
        if (m_latePressAt < 0 && now >= first + kLatePressAfterMs) {
            m_latePressAt = now;
            sendCommand(codeOf(QStringLiteral("late press")));
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_pressesAt.isEmpty())
            return seenAt(kHostMode) >= 0 && now > seenAt(kHostMode) + 60000;
        if (m_latePressAt < 0)
            return false;
        const bool lateIn = m_backDevice->received().contains(kLatePressCommand);
        const bool powered = m_power && !m_power->times.isEmpty();
        // Quiet a while after the late press, so that anything more shows.
        return (lateIn && powered && now > m_latePressAt + 4000) || now > m_latePressAt + 40000;
    }

private:
    static constexpr quint16 kLivePort = 46141;
    static constexpr int kPresses = 20;
    static constexpr qint64 kPressEveryMs = 200;
    static constexpr qint64 kCloseAfterMs = 12000;
    static constexpr qint64 kBackAfterMs = 100000;
    static constexpr qint64 kLatePressAfterMs = 105000;
    // A press to a device that answers arrives within this.
    static constexpr qint64 kLatePressMs = 2000;
    // The close's command to the silent device ends within two connect limits of its list (a
    // press's connect may be under way when the list starts), and the power-off follows 8 s after;
    // with slack for a loaded machine. A power-off held back by the device comes only once it is
    // back, later than this.
    static constexpr qint64 kPowerOffAfterLiveMs = 2 * 30000 + 8000 + 4000;
    inline static const QByteArray kPressCommand = QByteArrayLiteral("PRESS");
    inline static const QByteArray kLatePressCommand = QByteArrayLiteral("LATE-PRESS");
    inline static const QByteArray kCloseCommand = QByteArrayLiteral("CLOSE-SILENT");
    inline static const QByteArray kLiveCommand = QByteArrayLiteral("CLOSE-LIVE");

    std::unique_ptr<TcpDevice> m_liveDevice;
    std::unique_ptr<TcpDevice> m_backDevice;
    std::unique_ptr<hallbox::PowerWatch> m_power;
    QList<qint64> m_pressesAt;
    qint64 m_closeAt = -1;
    qint64 m_backAt = -1;
    qint64 m_latePressAt = -1;
};

// A close of the hall (no terminals, no power-off) whose list sends a silent device two TCP
// commands, the device switched on a while after the list started (the first SYN to it): its
// first command's connect gave up before, and the rest of the same list still reaches it, in
// order, once; nothing of the list is given up for having waited.
class DeviceBackCloseScene : public Scene
{
public:
    // `expected`: what the device gets, in order.
    DeviceBackCloseScene(Hall& hall, const QString& name, int lastByte, quint16 devicePort, qint64 backAfterMs,
                         const QList<QByteArray>& expected)
        : Scene(hall, name, lastByte), m_devicePort(devicePort), m_backAfterMs(backAfterMs), m_expected(expected)
    {
    }

    bool listen(QString* error)
    {
        m_device = router().deviceBehind(m_devicePort);
        if (!m_device->isListening() || !listenLive(error)) {
            if (error->isEmpty())
                *error = QStringLiteral("a device cannot listen");
            return false;
        }
        return true;
    }

    QStringList faults(QStringList* figures) override
    {
        if (m_closeAt < 0)
            return {QStringLiteral("the close was never sent")};
        const qint64 list = listAt();
        if (list < 0)
            return {QStringLiteral("no SYN reached the router: the close-hall list never went")};
        QStringList syns;
        for (qint64 at : router().synsTo(silent()))
            syns << QString::number(at - list);
        QStringList got;
        for (int i = 0; i < m_device->data.size(); ++i)
            got << QStringLiteral("%1 at %2").arg(QString::fromLatin1(m_device->data.at(i))).arg(m_device->times.at(i) - list);
        *figures << QStringLiteral("close at %1 ms after the start, the list %2 ms later; the device back %3 ms after the "
                                   "list; SYNs to it at [%4] and it got [%5]")
                        .arg(m_closeAt - m_startAt)
                        .arg(list - m_closeAt)
                        .arg(m_backAt < 0 ? -1 : m_backAt - list)
                        .arg(syns.join(QStringLiteral(", ")), got.join(QStringLiteral(", ")));

        QStringList faults;
        check(faults,
              outside(QStringLiteral("the list after the close"), list - m_closeAt, kCloseListFromMs, kCloseListToMs));
        if (m_backAt < 0)
            faults << QStringLiteral("the device was never brought back");
        // Its first command's failure leaves the rest of its list waiting: nothing is given up.
        const QString device = QStringLiteral("%1:%2").arg(silent()).arg(m_devicePort);
        for (const QString& line : host().output().split(QLatin1Char('\n'))) {
            if (kSupersededLine.match(line).captured(1) == device)
                faults << QStringLiteral("the list's commands to the device were given up: %1").arg(line.trimmed());
        }
        const qint64 second = secondAt();
        if (second < 0)
            faults << QStringLiteral("the list's second command to the device never arrived");
        else if (m_device->received() != m_expected)
            faults << QStringLiteral("the device got [%1], [%2] expected").arg(joined(m_device->received()), joined(m_expected));
        return faults << listFaults(list, second, figures);
    }

protected:
    inline static const QByteArray kFirstCommand = QByteArrayLiteral("DEVICE-1");
    inline static const QByteArray kSecondCommand = QByteArrayLiteral("DEVICE-2");

    // The list's two rows to the device, its first and its second command.
    QString firstRow() const
    {
        return forwardRow(QStringLiteral("device 1"), 0x08 | 0x40, silent(), m_devicePort, QString(), 0,
                          {QString::fromLatin1(kFirstCommand)});
    }
    QString secondRow() const
    {
        return forwardRow(QStringLiteral("device 2"), 0x08 | 0x40, silent(), m_devicePort, QString(), 0,
                          {QString::fromLatin1(kSecondCommand)});
    }

    virtual bool listenLive(QString* error) = 0;
    // The faults of the list's other commands and of when the second command came (-1: never).
    virtual QStringList listFaults(qint64 list, qint64 second, QStringList* figures) = 0;
    // When nothing more of the list is to come, once known; -1 before.
    virtual qint64 settledAt(qint64 list, qint64 second) = 0;

    void step(qint64 now) override
    {
        if (m_closeAt < 0) {
            if (seenAt(kOpened) >= 0 && now >= seenAt(kHostMode) + 7000) {
                m_closeAt = now;
                sendCommand(QByteArrayLiteral("OPBG0101##"));
            }
            return;
        }
        const qint64 list = listAt();
        if (m_backAt < 0 && list >= 0 && now >= list + m_backAfterMs) {
            m_backAt = now;
            if (!bringSilentBack())
                qWarning() << "the silent device could not be brought back";
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_closeAt < 0)
            return seenAt(kHostMode) >= 0 && now > seenAt(kHostMode) + 60000;
        const qint64 list = listAt();
        if (list < 0)
            return now > m_closeAt + kCloseListToMs + 10000;
        const qint64 settled = settledAt(list, secondAt());
        // Quiet a while after the last arrival and the device's return, so that a command too
        // many shows.
        return (settled >= 0 && m_backAt >= 0 && now > qMax(settled, m_backAt) + 3000) || now > list + 150000;
    }

private:
    qint64 listAt() const { return router().firstSynTo(silent(), m_closeAt); }
    qint64 secondAt() const
    {
        const int index = m_device->data.indexOf(kSecondCommand);
        return index < 0 ? -1 : m_device->times.at(index);
    }

    quint16 m_devicePort;
    qint64 m_backAfterMs;
    QList<QByteArray> m_expected;
    std::unique_ptr<TcpDevice> m_device;
    qint64 m_closeAt = -1;
    qint64 m_backAt = -1;
};

// The list: the device's first command, forty serial rows, its second command, then a live
// device's. The device is back 66 s after the list started, after its first command's two
// connects gave up; its second command is due only once the serial rows have gone, and then goes
// with the live device's command.
class SerialRowsCloseScene : public DeviceBackCloseScene
{
public:
    SerialRowsCloseScene(Hall& hall, const QString& name, int lastByte)
        : DeviceBackCloseScene(hall, name, lastByte, kDevicePort, 66000, {kSecondCommand})
    {
    }

protected:
    bool listenLive(QString* error) override
    {
        m_live = std::make_unique<TcpDevice>(kLivePort, clock());
        return m_line.open(clock(), error) && m_live->isListening();
    }

    QStringList rows() override
    {
        QStringList all = {m_line.setting(), firstRow()};
        for (int i = 1; i <= kSerialRows; ++i)
            all << forwardRow(QStringLiteral("serial %1").arg(i), 0x04 | 0x40, QString(), 0, QString(), 0,
                              serialCommands(i));
        return all << secondRow()
                   << forwardRow(QStringLiteral("live"), 0x08 | 0x40, HallNetwork::address(kPanelByte), kLivePort,
                                 QString(), 0, {QString::fromLatin1(kLiveCommand)});
    }

    QStringList listFaults(qint64 list, qint64 second, QStringList* figures) override
    {
        const qint64 live = m_live->receivedAt().value(0, -1);
        *figures << QStringLiteral("the serial commands from %1 to %2 ms after the list; the live command %3 ms after "
                                   "it, the device's second command %4 ms after that")
                        .arg(m_line.firstAt < 0 ? -1 : m_line.firstAt - list)
                        .arg(m_line.lastAt < 0 ? -1 : m_line.lastAt - list)
                        .arg(live < 0 ? -1 : live - list)
                        .arg(live < 0 || second < 0 ? -1 : second - live);
        QStringList faults;
        QString serial;
        for (int i = 1; i <= kSerialRows; ++i)
            serial += serialCommands(i).join(QString());
        if (m_line.bytes != serial.toLatin1())
            faults << QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(m_line.bytes));
        if (m_live->received() != QList<QByteArray>{kLiveCommand})
            faults << QStringLiteral("the live device got [%1]").arg(joined(m_live->received()));
        if (live >= 0 && second >= 0)
            check(faults, outside(QStringLiteral("the device's second command after the live device's"), second - live,
                                  -kSameTurnMs, kSecondAfterLiveMs));
        return faults;
    }

    qint64 settledAt(qint64, qint64 second) override
    {
        const qint64 live = m_live->receivedAt().value(0, -1);
        if (live < 0)
            return -1;
        return second < 0 ? live + kSecondAfterLiveMs : qMax(live, second);
    }

private:
    // Two commands a row, each with its second's spacing: the rows take 80 s, so the device's
    // second command becomes due well after the device is back.
    static QStringList serialCommands(int row)
    {
        const QString name = QStringLiteral("S%1").arg(row, 2, 10, QLatin1Char('0'));
        return {name + QLatin1Char('A'), name + QLatin1Char('B')};
    }

    static constexpr quint16 kDevicePort = 46150;
    static constexpr quint16 kLivePort = 46151;
    static constexpr int kSerialRows = 40;
    // Both connects start at one moment and the device answers the first SYN.
    static constexpr qint64 kSecondAfterLiveMs = 5000;
    inline static const QByteArray kLiveCommand = QByteArrayLiteral("CLOSE-LIVE");

    SerialLine m_line;
    std::unique_ptr<TcpDevice> m_live;
};

// The list: the device's two commands, then a live device's datagram. The device comes up 35 s
// after the list started, after its first command's connect gave up: that command is tried once
// more and reaches it at the next SYN, and the second follows.
class SlowToWakeCloseScene : public DeviceBackCloseScene
{
public:
    SlowToWakeCloseScene(Hall& hall, const QString& name, int lastByte)
        : DeviceBackCloseScene(hall, name, lastByte, kDevicePort, 35000, {kFirstCommand, kSecondCommand})
    {
    }

protected:
    bool listenLive(QString*) override
    {
        m_live = std::make_unique<DatagramDevice>(kLivePort, clock());
        return m_live->isBound();
    }

    QStringList rows() override
    {
        return {firstRow(), secondRow(),
                forwardRow(QStringLiteral("live"), 0x10 | 0x40, QString(), 0, HallNetwork::address(kPanelByte), kLivePort,
                           {QString::fromLatin1(kLiveCommand)})};
    }

    QStringList listFaults(qint64 list, qint64 second, QStringList* figures) override
    {
        const qint64 live = m_live->times.value(0, -1);
        *figures << QStringLiteral("the live datagram %1 ms and the device's second command %2 ms after the list")
                        .arg(live < 0 ? -1 : live - list)
                        .arg(second < 0 ? -1 : second - list);
        QStringList faults;
        if (m_live->data != QList<QByteArray>{kLiveCommand})
            faults << QStringLiteral("the live device got [%1]").arg(joined(m_live->data));
        if (live >= 0)
            check(faults, outside(QStringLiteral("the live datagram after the list started"), live - list, -kSameTurnMs,
                                  kLiveCommandMs));
        if (second >= 0)
            check(faults, outside(QStringLiteral("the device's second command after the list started"), second - list, 0,
                                  kSecondWithinMs));
        return faults;
    }

    qint64 settledAt(qint64 list, qint64 second) override
    {
        const qint64 live = m_live->times.value(0, -1);
        return second >= 0 && live >= 0 ? qMax(second, live) : list + kSecondWithinMs;
    }

private:
    static constexpr quint16 kDevicePort = 46160;
    static constexpr quint16 kLivePort = 46161;
    // The first connect gives up 30 s after the list and the device is up 5 s later; the first
    // command's second connect's SYNs, at most 8 s apart, find it, and the second command follows
    // at once. With slack for a loaded machine.
    static constexpr qint64 kSecondWithinMs = 52000;
    inline static const QByteArray kLiveCommand = QByteArrayLiteral("CLOSE-LIVE");

    std::unique_ptr<DatagramDevice> m_live;
};

}  // namespace

class TestSilentDevice : public QObject
{
    Q_OBJECT
private:
    Hall m_hall;
    Stage m_stage;
    std::unique_ptr<OpeningScene> m_opening;
    std::unique_ptr<OperationsScene> m_operations;
    std::unique_ptr<CloseScene> m_close;
    std::unique_ptr<StaleBacklogScene> m_stale;
    std::unique_ptr<SerialRowsCloseScene> m_serialRows;
    std::unique_ptr<SlowToWakeCloseScene> m_slowToWake;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_hall.create(&error), qPrintable(error));
        m_opening = std::make_unique<OpeningScene>(m_hall, QStringLiteral("the start's opening"), 41);
        m_operations = std::make_unique<OperationsScene>(m_hall, QStringLiteral("operations"), 42);
        m_close = std::make_unique<CloseScene>(m_hall, QStringLiteral("the close-hall list"), 43);
        m_stale = std::make_unique<StaleBacklogScene>(m_hall, QStringLiteral("a backlog at a device that is off"), 44);
        QVERIFY2(m_opening->listen(&error), qPrintable(error));
        QVERIFY2(m_operations->listen(&error), qPrintable(error));
        QVERIFY2(m_close->listen(&error), qPrintable(error));
        m_serialRows =
            std::make_unique<SerialRowsCloseScene>(m_hall, QStringLiteral("a close list's command after serial rows"), 45);
        m_slowToWake =
            std::make_unique<SlowToWakeCloseScene>(m_hall, QStringLiteral("a close list to a device slow to wake"), 46);
        QVERIFY2(m_stale->listen(&error), qPrintable(error));
        QVERIFY2(m_serialRows->listen(&error), qPrintable(error));
        QVERIFY2(m_slowToWake->listen(&error), qPrintable(error));
        QVERIFY2(m_stage.start(m_hall,
                               {m_opening.get(), m_operations.get(), m_close.get(), m_stale.get(), m_serialRows.get(),
                                m_slowToWake.get()},
                               &error),
                 qPrintable(error));
        m_close->watchPower();
        m_stale->watchPower();
    }

    void cleanupTestCase() { m_stage.stop(); }

    void startOpeningGoesOnBesideASilentDevice() { checkWhenOver(*m_opening, kSceneMaxMs); }
    void operationsGoOnBesideASilentDevice() { checkWhenOver(*m_operations, kSceneMaxMs); }
    void closeHallListGoesOnBesideASilentDevice() { checkWhenOver(*m_close, kSceneMaxMs); }
    void aDeviceThatWasOffGetsNothingStale() { checkWhenOver(*m_stale, kSceneMaxMs); }
    void aCloseListsCommandAfterSerialRowsReachesADeviceBack() { checkWhenOver(*m_serialRows, kSceneMaxMs); }
    void aCloseListsRestReachesADeviceSlowToWake() { checkWhenOver(*m_slowToWake, kSceneMaxMs); }
};

QTEST_GUILESS_MAIN(TestSilentDevice)
#include "tst_silent_device.moc"
