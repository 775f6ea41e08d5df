// TCP devices that are absent, of four kinds, and what a host's requests for them come to once
// they are back. Nineteen hosts side by side in real time (silent_hall_fixture.h), the real
// program in host mode, each on a PC of its own on the hall's LAN. A PC of the hall holds the
// devices: its own address (where a device's port may refuse), addresses on the LAN that it takes
// on when a device comes back (until then nobody answers the hosts' address lookups, and the
// kernel says "unreachable" after about 3 s), and, as the router to 10.89.0.0/16, a network that
// drops everything (a silent device) and one it answers "host unreachable" for. Every command is
// caught on that PC with the time its kernel took it in, so a test that lags under load still
// reads when it came.
//
// - A press storm: one press of the same operation every 0.5 s, or every 5 s, for 40 s at a device
//   of each kind; the device back 1 s after the last press, another operation pressed 5 s later:
//   at most one press of the storm arrives, the later press arrives at once, one line counts the
//   presses that did not go, and nothing failed.
// - A device whose close command failed (its two limits spent while it was off), back afterwards:
//   an opening whose list has serial rows, then that device's command, and a press at the device
//   given while the serial rows go: both arrive, the opening's first.
// - A list of three rows to a device that drops everything for 15 s from the list, a press 5 s
//   in: the whole list in order, then the press.
// - A close list with a TCP row whose address is blank, or no address at all, a live TCP row and a
//   UDP row, with the power-off: the live rows arrive, one line says why the row does not go, and
//   the power-off comes within 20 s of the list.
// - A relay module that drops its connection to TCP 5000 just before a close list whose row is its
//   own address and port, and connects again 4 s into the list: its command goes through the new
//   connection at once, and the power-off follows.
// - A close list with two commands to a device that takes the first, then refuses: one line says
//   it refused twice, and the power-off comes after the second command's two limits.
// - Beside them, the everyday path: two operations to a live device arrive in order; a close
//   list of three rows to a device up 35 s after it: all three, in order.
#include "pty_pair.h"
#include "silent_hall_fixture.h"
#include "stamped_devices.h"
#include "timed_log.h"

#include <QRegularExpression>
#include <QSerialPort>
#include <QtTest>

#include <memory>
#include <vector>

using namespace silenthall;

namespace {

const QByteArray kClose = QByteArrayLiteral("OPBG0101##");
const QByteArray kOpen = QByteArrayLiteral("OPKG0101##");
const QString kStartOpeningCancelled = QStringLiteral("收到闭馆指令，启动时等待中的开馆取消");
const QString kCloseListDue = QStringLiteral("开始关闭所有开关");
const QString kTcpServerUp = QStringLiteral("TCP Server port 5000 Started!");
const QString kPowerOffBit = QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200);
// A forward row's bits: TCP, UDP, serial; in the open-hall list, in the close-hall list; none of
// the last two: an operation.
constexpr int kTcp = 0x08;
constexpr int kUdp = 0x10;
constexpr int kSerial = 0x04;
constexpr int kOpenList = 0x20;
constexpr int kCloseList = 0x40;
constexpr int kOperation = 0;

const QRegularExpression kSupersededLine(QStringLiteral("设备(\\S+)有新的指令，此前未发出的(\\d+)条指令不再发送"));

// The PC of the hall's devices, and the router to the far ones.
constexpr int kDevicesByte = 240;
const QString kFarNetworks = QStringLiteral("10.89.0.0/16");

// A press at a device that answers arrives within this (kernel times; the host's turn and its
// connect on a loaded machine).
constexpr qint64 kPressArrivesMs = 2000;
// Quiet this long after the last thing a scene waits for, so that a command too many shows.
constexpr qint64 kQuietMs = 3000;
// Two arrivals the kernel stamped a moment apart may read a millisecond or two out of order.
constexpr qint64 kStampJitterMs = 5;
// A host's command server is up within this of its start.
constexpr qint64 kCommandServerWithinMs = 90000;
// The power-off goes 8 s after a close list's last command has gone or failed.
constexpr qint64 kPowerOffDelayFromMs = 7000;
// Every scene is over well before this.
constexpr int kSceneMaxMs = 300000;

enum class Absence { NoAnswerToArp, HostUnreachable, Silent, Refusing };

QString absenceName(Absence kind)
{
    switch (kind) {
    case Absence::NoAnswerToArp:
        return QStringLiteral("on the LAN, no ARP answer");
    case Absence::HostUnreachable:
        return QStringLiteral("behind a router answering host-unreachable");
    case Absence::Silent:
        return QStringLiteral("behind a router that drops");
    case Absence::Refusing:
        return QStringLiteral("its port refusing");
    }
    return QString();
}

// The devices' PC: listeners of the scenes' devices on any of its addresses; its nftables sets say
// which far addresses are dropped or answered "host unreachable". It tells the ICMP answers without
// a rate limit, so that each refused connect hears its answer.
class DevicesPc
{
public:
    bool create(Hall& hall, QString* error)
    {
        m_network = &hall.network;
        m_pc = hall.network.addPc({address()}, error);
        if (m_pc < 0)
            return false;
        if (!packetdrop::nft(hall.network, m_pc,
                             "add table inet qvabsent\n"
                             "add set inet qvabsent silent { type ipv4_addr; }\n"
                             "add set inet qvabsent unreachable { type ipv4_addr; }\n"
                             "add chain inet qvabsent in { type filter hook input priority 0; policy accept; }\n"
                             "add rule inet qvabsent in ip daddr @silent drop\n"
                             "add rule inet qvabsent in ip daddr @unreachable reject with icmp type host-unreachable\n")
            || !inside(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo 0 > /proc/sys/net/ipv4/icmp_ratelimit")})) {
            *error = QStringLiteral("the devices' PC could not be set up");
            return false;
        }
        m_syns = std::make_unique<stamped::SynWatch>(hall.network, m_pc, QStringLiteral("eth0"), hall.clock);
        if (!m_syns->isWatching()) {
            *error = QStringLiteral("the devices' PC does not watch its SYNs");
            return false;
        }
        return true;
    }

    static QString address() { return HallNetwork::address(kDevicesByte); }
    const HallNetwork& network() const { return *m_network; }
    int pc() const { return m_pc; }
    const stamped::SynWatch& syns() const { return *m_syns; }

    // The address of a scene's device of that kind.
    static QString addressOf(Absence kind, int sceneByte)
    {
        switch (kind) {
        case Absence::NoAnswerToArp:
            return HallNetwork::address(100 + sceneByte);
        case Absence::HostUnreachable:
            return QStringLiteral("10.89.1.%1").arg(sceneByte);
        case Absence::Silent:
            return QStringLiteral("10.89.0.%1").arg(sceneByte);
        case Absence::Refusing:
            return address();
        }
        return QString();
    }

    // The device at that address is switched off (a refusing one is, as long as nothing listens).
    bool switchOff(Absence kind, const QString& device)
    {
        if (kind != Absence::Silent && kind != Absence::HostUnreachable)
            return true;
        return inside(QStringLiteral("ip"), {QStringLiteral("address"), QStringLiteral("add"), device + QStringLiteral("/32"),
                                             QStringLiteral("dev"), QStringLiteral("lo")})
               && packetdrop::nft(*m_network, m_pc,
                                  "add element inet qvabsent " + setOf(kind) + " { " + device.toLatin1() + " }\n");
    }

    // ... and back on (a refusing one once it listens).
    bool switchOn(Absence kind, const QString& device)
    {
        switch (kind) {
        case Absence::NoAnswerToArp:
            return m_network->addCardAddresses(m_pc, {device});
        case Absence::HostUnreachable:
        case Absence::Silent:
            return packetdrop::nft(*m_network, m_pc,
                                   "delete element inet qvabsent " + setOf(kind) + " { " + device.toLatin1() + " }\n");
        case Absence::Refusing:
            break;
        }
        return true;
    }

    // From now on the port takes one connection from each host, and refuses every later one.
    bool refuseAfterFirst(quint16 port)
    {
        const QByteArray table = "qvfirst" + QByteArray::number(port);
        const QByteArray syn = " tcp dport " + QByteArray::number(port) + " tcp flags & (syn | ack) == syn";
        return packetdrop::nft(*m_network, m_pc,
                               "add table inet " + table + "\n"
                               "add set inet " + table + " seen { type ipv4_addr; flags dynamic; }\n"
                               "add chain inet " + table + " in { type filter hook input priority -10; policy accept; }\n"
                               "add rule inet " + table + " in" + syn + " ip saddr @seen reject with tcp reset\n"
                               "add rule inet " + table + " in" + syn + " add @seen { ip saddr }\n");
    }

private:
    static QByteArray setOf(Absence kind) { return kind == Absence::Silent ? "silent" : "unreachable"; }

    bool inside(const QString& program, const QStringList& arguments) const
    {
        return QProcess::execute(QStringLiteral("nsenter"), m_network->inPc(m_pc, program, arguments)) == 0;
    }

    HallNetwork* m_network = nullptr;
    int m_pc = -1;
    std::unique_ptr<stamped::SynWatch> m_syns;
};

// One host and its devices on the devices' PC, with what the host logged and powered off, timed.
class AbsentScene : public Scene
{
public:
    AbsentScene(Hall& hall, DevicesPc& devices, const QString& name, int lastByte)
        : Scene(hall, name, lastByte), m_devices(devices)
    {
    }

    // Its devices listen (or are switched off), before the hosts start.
    virtual bool listen(QString* error) = 0;

    // Once its PC is made: its way to the far devices leads through the devices' PC.
    bool routeFar(QString* error)
    {
        if (QProcess::execute(QStringLiteral("nsenter"),
                              m_hall.network.inPc(m_pc, QStringLiteral("ip"),
                                                  {QStringLiteral("route"), QStringLiteral("add"), kFarNetworks,
                                                   QStringLiteral("via"), DevicesPc::address()}))
            == 0)
            return true;
        *error = name() + QStringLiteral(": no route to the far devices");
        return false;
    }

    QStringList faults(QStringList* figures) override
    {
        if (!m_log)
            return {QStringLiteral("the scene never began")};
        m_log->read();
        return sceneFaults(figures);
    }

protected:
    virtual QStringList sceneFaults(QStringList* figures) = 0;

    // The scene's ports on the devices' PC.
    quint16 port(int index) const { return quint16(47000 + m_byte * 10 + index); }

    std::unique_ptr<stamped::TcpDevice> tcpDevice(quint16 devicePort, bool listening) const
    {
        auto device = std::make_unique<stamped::TcpDevice>(devicePort, clock(), &m_devices.network(), m_devices.pc());
        if (listening)
            device->listen();
        return device;
    }
    std::unique_ptr<stamped::DatagramDevice> datagramDevice(quint16 devicePort) const
    {
        return std::make_unique<stamped::DatagramDevice>(devicePort, clock(), &m_devices.network(), m_devices.pc());
    }

    // Rows of one command each: a TCP one to a device, a datagram to the devices' PC, a serial one.
    static QString tcpRow(const QString& name, int bits, const QString& address, quint16 devicePort, const QByteArray& command)
    {
        return forwardRow(name, bits | kTcp, address, devicePort, QString(), 0, {QString::fromLatin1(command)});
    }
    static QString udpRow(const QString& name, int bits, quint16 devicePort, const QByteArray& command)
    {
        return forwardRow(name, bits | kUdp, QString(), 0, DevicesPc::address(), devicePort, {QString::fromLatin1(command)});
    }
    static QString serialRow(const QString& name, int bits, const QByteArray& command)
    {
        return forwardRow(name, bits | kSerial, QString(), 0, QString(), 0, {QString::fromLatin1(command)});
    }

    // The log, and the power-off where the scene has one, watched from the scene's first step.
    // Each reading of the power-offs is a call on the host's bus that holds this test's loop up:
    // only the scenes that power off make them.
    void watch()
    {
        if (m_log)
            return;
        m_log = std::make_unique<TimedLog>(host(), clock());
        if (powersOff())
            m_power = std::make_unique<hallbox::PowerWatch>(host(), clock());
    }
    virtual bool powersOff() const { return false; }

    bool commandServerUp() const { return seenAt(kCommandServerUp) >= 0; }
    // The start's opening is over (its lists are empty, or a close cancelled it).
    bool openedAtStart() const { return seenAt(kOpened) >= 0; }

    void press(const QString& row) { sendCommand(codeOf(row)); }

    // The lines naming the device ("<address>:<port>"), from `from` on, with when each was seen.
    QStringList linesNaming(const QString& device, qint64 from = 0, QList<qint64>* times = nullptr)
    {
        m_log->read();
        const QRegularExpression named(QRegularExpression::escape(device) + QStringLiteral("(?!\\d)"));
        QStringList found;
        for (int i = 0; i < m_log->lines.size(); ++i) {
            if (m_log->times.at(i) >= from && named.match(m_log->lines.at(i)).hasMatch()) {
                found << m_log->lines.at(i).trimmed();
                if (times)
                    *times << m_log->times.at(i);
            }
        }
        return found;
    }

    // When each failed connect or write was logged.
    QList<qint64> failuresAt()
    {
        m_log->read();
        QList<qint64> times;
        for (int i = 0; i < m_log->lines.size(); ++i) {
            if (m_log->lines.at(i).contains(kFailed))
                times << m_log->times.at(i);
        }
        return times;
    }

    // Moments in the figures, counted from the scene's origin once it is known.
    QString at(qint64 moment) const
    {
        return moment < 0 ? QStringLiteral("-") : QString::number(moment - (m_origin < 0 ? 0 : m_origin));
    }

    // What the device got, connection by connection, with when each came.
    QString arrivals(const stamped::TcpDevice& device) const
    {
        QStringList got;
        const QList<QByteArray> data = device.received();
        const QList<qint64> times = device.receivedAt();
        for (int i = 0; i < data.size(); ++i)
            got << QStringLiteral("%1 at %2").arg(QString::fromLatin1(data.at(i)), at(times.at(i)));
        return got.join(QStringLiteral(", "));
    }

    QString synsTo(const QString& address, quint16 devicePort) const
    {
        QStringList syns;
        for (qint64 syn : m_devices.syns().synsTo(address, devicePort))
            syns << at(syn);
        return syns.join(QStringLiteral(", "));
    }

    // One PowerOff, within [low, high] of `from`.
    QStringList powerOffFaults(qint64 from, qint64 low, qint64 high, const QString& what, QStringList* figures) const
    {
        const qint64 powerOff = m_power->times.value(0, -1);
        *figures << QStringLiteral("the power-off at %1, %2 ms after %3")
                        .arg(at(powerOff))
                        .arg(powerOff < 0 || from < 0 ? -1 : powerOff - from)
                        .arg(what);
        QStringList faults;
        if (m_power->texts != QStringList{QStringLiteral("PowerOff [false]")})
            faults << QStringLiteral("power calls [%1], one PowerOff expected").arg(m_power->texts.join(QStringLiteral(", ")));
        if (powerOff >= 0 && from >= 0)
            check(faults, outside(QStringLiteral("the power-off after ") + what, powerOff - from, low, high));
        return faults;
    }

    // The connects' outcomes as logged: failed ones and delivered commands.
    QStringList outcomeFaults(int failed, int sent, QStringList* figures)
    {
        QStringList failures;
        for (qint64 failure : failuresAt())
            failures << at(failure);
        *figures << QStringLiteral("failures logged at [%1]; %2 delivered").arg(failures.join(QStringLiteral(", "))).arg(count(kSent));
        QStringList faults;
        if (count(kFailed) != failed)
            faults << QStringLiteral("'%1' logged %2 times, %3 expected").arg(kFailed).arg(count(kFailed)).arg(failed);
        if (count(kSent) != sent)
            faults << QStringLiteral("'%1' logged %2 times, %3 expected").arg(kSent).arg(count(kSent)).arg(sent);
        return faults;
    }

    DevicesPc& m_devices;
    std::unique_ptr<TimedLog> m_log;
    std::unique_ptr<hallbox::PowerWatch> m_power;
    qint64 m_origin = -1;
};

// One press of the same operation row every `everyMs` for 40 s at a device that is off; the
// device back 1 s after the last press; another row pressed 5 s after that.
class StormScene : public AbsentScene
{
public:
    StormScene(Hall& hall, DevicesPc& devices, int lastByte, Absence kind, qint64 everyMs)
        : AbsentScene(hall, devices,
                      QStringLiteral("a press every %1 ms, %2").arg(everyMs).arg(absenceName(kind)), lastByte),
          m_kind(kind),
          m_everyMs(everyMs),
          m_presses(int(kStormMs / everyMs) + 1)
    {
    }

    bool listen(QString* error) override
    {
        m_device = tcpDevice(port(0), m_kind != Absence::Refusing);
        if ((m_kind != Absence::Refusing && !m_device->isListening()) || !m_devices.switchOff(m_kind, deviceAddress()))
            *error = QStringLiteral("the device cannot listen or be switched off");
        return error->isEmpty();
    }

protected:
    QString deviceAddress() const { return DevicesPc::addressOf(m_kind, m_byte); }
    QString device() const { return deviceAddress() + QLatin1Char(':') + QString::number(port(0)); }

    QStringList rows() override
    {
        return {tcpRow(QStringLiteral("press"), kOperation, deviceAddress(), port(0), kPress),
                tcpRow(QStringLiteral("later"), kOperation, deviceAddress(), port(0), kLater)};
    }

    void step(qint64 now) override
    {
        watch();
        if (!openedAtStart())
            return;
        if (m_pressedAt.size() < m_presses) {
            if (m_pressedAt.isEmpty() || now >= m_origin + m_pressedAt.size() * m_everyMs) {
                if (m_pressedAt.isEmpty())
                    m_origin = now;
                m_pressedAt << now;
                press(QStringLiteral("press"));
            }
            return;
        }
        if (m_backAt < 0 && now >= m_pressedAt.last() + kBackAfterLastMs) {
            m_backAt = now;
            if ((m_kind == Absence::Refusing && !m_device->listen()) || !m_devices.switchOn(m_kind, deviceAddress()))
                qWarning() << "the device could not be switched on";
        }
        if (m_backAt >= 0 && m_laterAt < 0 && now >= m_backAt + kLaterAfterBackMs) {
            m_laterAt = now;
            press(QStringLiteral("later"));
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_origin < 0)
            return now > kCommandServerWithinMs;
        if (m_laterAt < 0)
            return false;
        const qint64 later = m_device->arrivalOf(kLater);
        return (later >= 0 && now > later + kQuietMs) || now > m_laterAt + 15000;
    }

    QStringList sceneFaults(QStringList* figures) override
    {
        if (m_laterAt < 0)
            return {QStringLiteral("the scene did not run to its end: %1 presses").arg(m_pressedAt.size())};
        const QList<QByteArray> got = m_device->received();
        const int stormArrived = int(got.count(kPress));
        const qint64 later = m_device->arrivalOf(kLater);
        QList<qint64> lineTimes;
        const QStringList lines = linesNaming(device(), 0, &lineTimes);
        QStringList timedLines;
        for (int i = 0; i < lines.size(); ++i)
            timedLines << lines.at(i) + QStringLiteral(" at ") + at(lineTimes.at(i));
        *figures << QStringLiteral("%1 presses from 0 to %2; back at %3; the later press at %4")
                        .arg(m_pressedAt.size())
                        .arg(at(m_pressedAt.last()), at(m_backAt), at(m_laterAt))
                 << QStringLiteral("%1 SYNs reached the device's PC; it got [%2]")
                        .arg(m_devices.syns().synsTo(deviceAddress(), port(0)).size())
                        .arg(arrivals(*m_device))
                 << QStringLiteral("lines naming it: [%1]").arg(timedLines.join(QStringLiteral("; ")));

        QStringList faults;
        if (stormArrived > 1)
            faults << QStringLiteral("%1 presses of the storm arrived, at most the last one expected").arg(stormArrived);
        if (got.count(kLater) != 1)
            faults << QStringLiteral("the later press arrived %1 times, once expected").arg(got.count(kLater));
        else if (got.last() != kLater)
            faults << QStringLiteral("a press of the storm arrived after the later one");
        if (later >= 0)
            check(faults, outside(QStringLiteral("the later press after it was given"), later - m_laterAt, 0, kPressArrivesMs));
        // One line counts every press that did not go; no other line names the device.
        int superseded = 0;
        int countingLines = 0;
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = kSupersededLine.match(line);
            if (match.hasMatch() && match.captured(1) == device()) {
                ++countingLines;
                superseded += match.captured(2).toInt();
            } else {
                faults << QStringLiteral("a line names the device: %1").arg(line);
            }
        }
        if (countingLines != 1)
            faults << QStringLiteral("%1 lines count the presses that did not go, one expected").arg(countingLines);
        if (superseded + stormArrived != m_presses)
            faults << QStringLiteral("%1 presses said not to go and %2 arrived, of %3").arg(superseded).arg(stormArrived).arg(m_presses);
        // A press ends the one before and starts afresh: no connect runs to its limit.
        return faults << outcomeFaults(0, stormArrived + 1, figures);
    }

private:
    static constexpr qint64 kStormMs = 40000;
    static constexpr qint64 kBackAfterLastMs = 1000;
    static constexpr qint64 kLaterAfterBackMs = 5000;
    inline static const QByteArray kPress = QByteArrayLiteral("PRESS");
    inline static const QByteArray kLater = QByteArrayLiteral("LATER");

    Absence m_kind;
    qint64 m_everyMs;
    int m_presses;
    std::unique_ptr<stamped::TcpDevice> m_device;
    QList<qint64> m_pressedAt;
    qint64 m_backAt = -1;
    qint64 m_laterAt = -1;
};

// Evening: the close list sends a device that is off its command, which fails its two limits.
// Back 2 s after that, an opening 2 s later: its list has four serial rows, then the device's
// command; a press at the device 1 s into the serial rows.
class MorningScene : public AbsentScene
{
public:
    MorningScene(Hall& hall, DevicesPc& devices, int lastByte, Absence kind)
        : AbsentScene(hall, devices, QStringLiteral("the morning after a failed close, %1").arg(absenceName(kind)), lastByte),
          m_kind(kind)
    {
    }

    bool listen(QString* error) override
    {
        if (!m_line.open(clock(), error))
            return false;
        m_device = tcpDevice(port(0), m_kind != Absence::Refusing);
        if ((m_kind != Absence::Refusing && !m_device->isListening()) || !m_devices.switchOff(m_kind, deviceAddress()))
            *error = QStringLiteral("the device cannot listen or be switched off");
        return error->isEmpty();
    }

protected:
    QString deviceAddress() const { return DevicesPc::addressOf(m_kind, m_byte); }
    QString device() const { return deviceAddress() + QLatin1Char(':') + QString::number(port(0)); }

    QStringList rows() override
    {
        QStringList all = {m_line.setting(), tcpRow(QStringLiteral("close"), kCloseList, deviceAddress(), port(0), kCloseCommand)};
        for (int i = 1; i <= kSerialRows; ++i)
            all << serialRow(QStringLiteral("serial %1").arg(i), kOpenList, serialCommand(i));
        return all << tcpRow(QStringLiteral("open"), kOpenList, deviceAddress(), port(0), kOpenCommand)
                   << tcpRow(QStringLiteral("press"), kOperation, deviceAddress(), port(0), kPressCommand);
    }

    void step(qint64 now) override
    {
        watch();
        if (m_closeAt < 0) {
            if (commandServerUp()) {
                m_closeAt = now;
                sendCommand(kClose);
            }
            return;
        }
        if (m_failedAt < 0 && count(kFailed) >= kTries)
            m_failedAt = now;
        if (m_failedAt >= 0 && m_backAt < 0 && now >= m_failedAt + kBackAfterFailureMs) {
            m_backAt = now;
            if ((m_kind == Absence::Refusing && !m_device->listen()) || !m_devices.switchOn(m_kind, deviceAddress()))
                qWarning() << "the device could not be switched on";
        }
        if (m_backAt >= 0 && m_openAt < 0 && now >= m_backAt + kOpenAfterBackMs) {
            m_openAt = m_origin = now;
            sendCommand(kOpen);
        }
        if (m_openAt >= 0 && m_pressAt < 0 && m_line.firstAt >= 0 && now >= m_line.firstAt + kPressIntoSerialMs) {
            m_pressAt = now;
            press(QStringLiteral("press"));
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_closeAt < 0)
            return now > kCommandServerWithinMs;
        if (m_openAt < 0)
            return now > m_closeAt + 150000;
        const qint64 pressed = m_device->arrivalOf(kPressCommand);
        return (pressed >= 0 && now > pressed + kQuietMs) || now > m_openAt + 30000;
    }

    QStringList sceneFaults(QStringList* figures) override
    {
        if (m_openAt < 0)
            return {QStringLiteral("the evening's command never failed twice: the morning never came")};
        const qint64 opened = m_device->arrivalOf(kOpenCommand);
        const qint64 pressed = m_device->arrivalOf(kPressCommand);
        const QList<qint64> failures = failuresAt();
        QStringList failed;
        for (qint64 failure : failures)
            failed << at(failure);
        *figures << QStringLiteral("the close at %1; its command failed at [%2]; back at %3; the opening at 0")
                        .arg(at(m_closeAt), failed.join(QStringLiteral(", ")), at(m_backAt))
                 << QStringLiteral("serial rows from %1 to %2; the press at %3; the device got [%4]")
                        .arg(at(m_line.firstAt), at(m_line.lastAt), at(m_pressAt), arrivals(*m_device));

        QStringList faults;
        if (count(kStartOpeningCancelled) != 1)
            faults << QStringLiteral("the first close did not cancel the start's opening");
        if (failures.size() != kTries || failures.last() > m_backAt)
            faults << QStringLiteral("the close's command failed %1 times before the device was back, %2 expected")
                          .arg(failures.size())
                          .arg(kTries);
        QByteArray serial;
        for (int i = 1; i <= kSerialRows; ++i)
            serial += serialCommand(i);
        if (m_line.bytes != serial)
            faults << QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(m_line.bytes));
        if (m_pressAt < 0 || m_line.lastAt < 0 || m_pressAt >= m_line.lastAt)
            faults << QStringLiteral("the press was not given while the serial rows went");
        const QList<QByteArray> expected = {kOpenCommand, kPressCommand};
        if (m_device->received() != expected)
            faults << QStringLiteral("the device got [%1], expected [%2]").arg(joined(m_device->received()), joined(expected));
        // The opening's command is due once the serial rows have gone; the press goes right after.
        if (opened >= 0 && m_line.lastAt >= 0)
            check(faults, outside(QStringLiteral("the opening's command after the last serial row"), opened - m_line.lastAt,
                                  -kSameTurnMs, kDueAfterSerialMs));
        if (opened >= 0 && pressed >= 0)
            check(faults, outside(QStringLiteral("the press after the opening's command"), pressed - opened, -kStampJitterMs,
                                  kPressArrivesMs));
        const QStringList ends = linesNaming(device(), m_openAt);
        if (!ends.isEmpty())
            faults << QStringLiteral("lines name the device after the opening: %1").arg(ends.join(QStringLiteral("; ")));
        return faults;
    }

private:
    static QByteArray serialCommand(int row) { return "S" + QByteArray::number(row); }

    static constexpr int kTries = 2;
    static constexpr int kSerialRows = 4;
    static constexpr qint64 kBackAfterFailureMs = 2000;
    static constexpr qint64 kOpenAfterBackMs = 2000;
    static constexpr qint64 kPressIntoSerialMs = 1000;
    // The serial rows are read here in one turn of the loop with what came just before them.
    static constexpr qint64 kSameTurnMs = 500;
    // The last serial row's spacing of 1 s, then a connect to a device that answers.
    static constexpr qint64 kDueAfterSerialMs = 3000;
    inline static const QByteArray kCloseCommand = QByteArrayLiteral("CLOSE");
    inline static const QByteArray kOpenCommand = QByteArrayLiteral("OPEN");
    inline static const QByteArray kPressCommand = QByteArrayLiteral("PRESS");

    Absence m_kind;
    SerialLine m_line;
    std::unique_ptr<stamped::TcpDevice> m_device;
    qint64 m_closeAt = -1;
    qint64 m_failedAt = -1;
    qint64 m_backAt = -1;
    qint64 m_openAt = -1;
    qint64 m_pressAt = -1;
};

// A close list's scenes: the close sent as soon as the command server is up; the list's first row
// sends the devices' PC a datagram, which tells when the list went.
class CloseListScene : public AbsentScene
{
public:
    using AbsentScene::AbsentScene;

    bool listen(QString* error) override
    {
        m_marker = datagramDevice(port(9));
        if (!m_marker->isBound() || !listenDevices()) {
            *error = QStringLiteral("a device cannot listen");
            return false;
        }
        return true;
    }

protected:
    virtual bool listenDevices() = 0;

    QString markerRow() const { return udpRow(QStringLiteral("marker"), kCloseList, port(9), kMarker); }

    // When the list went; -1 before.
    qint64 listAt() const { return m_marker->times.value(0, -1); }

    void step(qint64 now) override
    {
        watch();
        if (m_closeAt < 0 && commandServerUp() && readyToClose()) {
            m_closeAt = now;
            sendCommand(kClose);
        }
        m_origin = listAt();
        if (m_closeAt >= 0)
            listStep(now);
    }

    virtual bool readyToClose() { return true; }
    virtual void listStep(qint64 now) = 0;

    bool isDone(qint64 now) override
    {
        if (m_closeAt < 0)
            return now > kCommandServerWithinMs;
        if (listAt() < 0)
            return now > m_closeAt + 60000;
        return isOver(now);
    }
    virtual bool isOver(qint64 now) = 0;

    QStringList sceneFaults(QStringList* figures) override
    {
        if (listAt() < 0)
            return {QStringLiteral("the close list never went")};
        *figures << QStringLiteral("the list %1 ms after the close").arg(listAt() - m_closeAt);
        QStringList faults;
        if (m_marker->data != QList<QByteArray>{kMarker})
            faults << QStringLiteral("the marker came [%1], once expected").arg(joined(m_marker->data));
        return faults << listFaults(figures);
    }
    virtual QStringList listFaults(QStringList* figures) = 0;

    qint64 m_closeAt = -1;

private:
    inline static const QByteArray kMarker = QByteArrayLiteral("MARKER");
    std::unique_ptr<stamped::DatagramDevice> m_marker;
};

// A list of three rows to a device that drops everything from 8 s before the list until 15 s
// after it; a press at the device 5 s into the list.
class PausedDeviceScene : public CloseListScene
{
public:
    using CloseListScene::CloseListScene;

protected:
    bool listenDevices() override
    {
        m_device = tcpDevice(port(0), true);
        return m_device->isListening();
    }

    QStringList rows() override
    {
        QStringList all = {markerRow()};
        for (const QByteArray& command : kListCommands)
            all << tcpRow(QString::fromLatin1(command), kCloseList, DevicesPc::address(), port(0), command);
        return all << tcpRow(QStringLiteral("press"), kOperation, DevicesPc::address(), port(0), kPressCommand);
    }

    void listStep(qint64 now) override
    {
        if (m_pausedAt < 0 && m_log->firstAt(kCloseListDue) >= 0) {
            m_pausedAt = now;
            if (!packetdrop::pauseTo(m_hall.network, m_pc, port(0), true))
                qWarning() << "the device could not pause";
        }
        const qint64 list = listAt();
        if (list < 0)
            return;
        if (m_pressAt < 0 && now >= list + kPressAfterListMs) {
            m_pressAt = now;
            press(QStringLiteral("press"));
        }
        if (m_resumedAt < 0 && now >= list + kPauseAfterListMs) {
            m_resumedAt = now;
            if (!packetdrop::pauseTo(m_hall.network, m_pc, port(0), false))
                qWarning() << "the device could not resume";
        }
    }

    bool isOver(qint64 now) override
    {
        const QList<qint64> times = m_device->receivedAt();
        return (times.size() >= kListCommands.size() + 1 && now > times.last() + kQuietMs) || now > listAt() + 60000;
    }

    QStringList listFaults(QStringList* figures) override
    {
        *figures << QStringLiteral("paused at %1, the press at %2, resumed at %3; SYNs at [%4]; the device got [%5]")
                        .arg(at(m_pausedAt), at(m_pressAt), at(m_resumedAt), synsTo(DevicesPc::address(), port(0)),
                             arrivals(*m_device));
        QStringList faults;
        if (m_pausedAt < 0 || m_pausedAt >= listAt() || m_pressAt < 0 || m_resumedAt < 0)
            return {QStringLiteral("the device did not pause before the list, or the press or its return did not come")};
        const QList<QByteArray> expected = kListCommands + QList<QByteArray>{kPressCommand};
        if (m_device->received() != expected)
            faults << QStringLiteral("the device got [%1], expected [%2]").arg(joined(m_device->received()), joined(expected));
        const qint64 first = m_device->receivedAt().value(0, -1);
        // The connect under way sends its SYNs at most 8 s apart, and starts afresh at 10 s.
        if (first >= 0)
            check(faults, outside(QStringLiteral("the list's first command after the device resumed"), first - m_resumedAt, 0,
                                  kAfterResumeMs));
        const QStringList lines = linesNaming(DevicesPc::address() + QLatin1Char(':') + QString::number(port(0)));
        if (!lines.isEmpty())
            faults << QStringLiteral("lines name the device: %1").arg(lines.join(QStringLiteral("; ")));
        return faults << outcomeFaults(0, kListCommands.size() + 1, figures);
    }

private:
    static constexpr qint64 kPressAfterListMs = 5000;
    static constexpr qint64 kPauseAfterListMs = 15000;
    static constexpr qint64 kAfterResumeMs = 10000;
    inline static const QList<QByteArray> kListCommands = {"LIST-1", "LIST-2", "LIST-3"};
    inline static const QByteArray kPressCommand = QByteArrayLiteral("PRESS");

    std::unique_ptr<stamped::TcpDevice> m_device;
    qint64 m_pausedAt = -1;
    qint64 m_pressAt = -1;
    qint64 m_resumedAt = -1;
};

// A close list with the power-off: a TCP row whose address is no address, a live TCP row and a
// UDP row.
class FaultyAddressScene : public CloseListScene
{
public:
    FaultyAddressScene(Hall& hall, DevicesPc& devices, const QString& name, int lastByte, const QString& faulty,
                       const QString& faultLine)
        : CloseListScene(hall, devices, name, lastByte), m_faulty(faulty), m_faultLine(faultLine.arg(port(0)))
    {
    }

protected:
    bool powersOff() const override { return true; }
    bool listenDevices() override
    {
        m_live = tcpDevice(port(1), true);
        m_datagrams = datagramDevice(port(2));
        return m_live->isListening() && m_datagrams->isBound();
    }

    QStringList rows() override
    {
        return {kPowerOffBit, markerRow(), tcpRow(QStringLiteral("faulty"), kCloseList, m_faulty, port(0), "FAULTY"),
                tcpRow(QStringLiteral("live"), kCloseList, DevicesPc::address(), port(1), kLiveCommand),
                udpRow(QStringLiteral("udp"), kCloseList, port(2), kDatagram)};
    }

    void listStep(qint64) override {}

    bool isOver(qint64 now) override
    {
        const qint64 powerOff = m_power->times.value(0, -1);
        return (powerOff >= 0 && now > powerOff + kQuietMs) || now > listAt() + 40000;
    }

    QStringList listFaults(QStringList* figures) override
    {
        const qint64 live = m_live->receivedAt().value(0, -1);
        const qint64 datagram = m_datagrams->times.value(0, -1);
        *figures << QStringLiteral("the live TCP command at %1, the datagram at %2; '%3' logged %4 times")
                        .arg(at(live), at(datagram), m_faultLine)
                        .arg(count(m_faultLine));
        QStringList faults;
        if (m_live->received() != QList<QByteArray>{kLiveCommand})
            faults << QStringLiteral("the live device got [%1]").arg(joined(m_live->received()));
        if (m_datagrams->data != QList<QByteArray>{kDatagram})
            faults << QStringLiteral("the UDP device got [%1]").arg(joined(m_datagrams->data));
        if (live >= 0)
            check(faults, outside(QStringLiteral("the live TCP command after the list"), live - listAt(), -kStampJitterMs,
                                  kPressArrivesMs));
        if (datagram >= 0)
            check(faults, outside(QStringLiteral("the datagram after the list"), datagram - listAt(), -kStampJitterMs,
                                  kPressArrivesMs));
        if (count(m_faultLine) != 1)
            faults << QStringLiteral("'%1' logged %2 times, once expected").arg(m_faultLine).arg(count(m_faultLine));
        // No connect is tried: nothing of the list waits, and the power-off comes 8 s after it.
        return faults << powerOffFaults(listAt(), kPowerOffDelayFromMs, kPowerOffWithinMs, QStringLiteral("the list"), figures);
    }

private:
    static constexpr qint64 kPowerOffWithinMs = 20000;
    inline static const QByteArray kLiveCommand = QByteArrayLiteral("LIVE");
    inline static const QByteArray kDatagram = QByteArrayLiteral("DATAGRAM");

    QString m_faulty;
    QString m_faultLine;
    std::unique_ptr<stamped::TcpDevice> m_live;
    std::unique_ptr<stamped::DatagramDevice> m_datagrams;
};

// A relay module on the devices' PC, connected to the host's TCP 5000 from its port; the close
// list (with the power-off) has a row to exactly that address and port. The module drops its
// connection 3 s before the list and connects again from the same port 4 s into it.
class ModuleScene : public CloseListScene
{
public:
    using CloseListScene::CloseListScene;

protected:
    bool powersOff() const override { return true; }
    bool listenDevices() override
    {
        m_module = std::make_unique<stamped::Module>(DevicesPc::address(), port(0), clock(), &m_devices.network(),
                                                     m_devices.pc());
        return true;
    }

    QStringList rows() override
    {
        // Port 5000 listens from the start, as for a hall whose modules send it commands.
        return {kPowerOffBit, QuorvanePc::setting(QStringLiteral("IS_TCP_CMD"), 1), markerRow(),
                tcpRow(QStringLiteral("module"), kCloseList, DevicesPc::address(), port(0), kCommand)};
    }

    // The close once the module's connection is taken.
    bool readyToClose() override
    {
        if (m_module->connectedAt.isEmpty() && m_log->firstAt(kTcpServerUp) >= 0)
            m_module->connectTo(address(), kModulePort);
        return !m_module->connectedAt.isEmpty() && seenAt(kRelayAccepted) >= 0;
    }

    void listStep(qint64 now) override
    {
        const qint64 due = m_log->firstAt(kCloseListDue);
        if (m_droppedAt < 0 && due >= 0 && now >= due + kDropAfterDueMs) {
            m_droppedAt = now;
            m_module->drop();
        }
        if (m_droppedAt >= 0 && m_backAt < 0 && listAt() >= 0 && now >= listAt() + kBackAfterListMs) {
            m_backAt = now;
            if (!m_module->connectTo(address(), kModulePort))
                qWarning() << "the module could not connect again";
        }
    }

    bool isOver(qint64 now) override
    {
        const qint64 powerOff = m_power->times.value(0, -1);
        return (powerOff >= 0 && now > powerOff + kQuietMs) || (m_backAt >= 0 && now > m_backAt + 40000);
    }

    QStringList listFaults(QStringList* figures) override
    {
        const QList<QByteArray> got = m_module->received();
        const QList<qint64> times = m_module->receivedAt();
        QStringList connections;
        for (int i = 0; i < got.size(); ++i)
            connections << QStringLiteral("[%1] at %2").arg(QString::fromLatin1(got.at(i)), at(times.at(i)));
        *figures << QStringLiteral("dropped at %1, back at %2; its connections got %3; SYNs to its port at [%4]")
                        .arg(at(m_droppedAt), at(m_backAt), connections.join(QStringLiteral(", ")),
                             synsTo(DevicesPc::address(), port(0)));
        if (m_droppedAt < 0 || m_droppedAt >= listAt() || m_backAt < 0)
            return {QStringLiteral("the module did not drop its connection before the list, or did not come back")};
        QStringList faults;
        if (got != QList<QByteArray>{QByteArray(), kCommand})
            faults << QStringLiteral("the module's connections got [%1], its command through the second expected")
                          .arg(joined(got));
        else
            check(faults, outside(QStringLiteral("the command after the module was back"), times.at(1) - m_backAt, 0,
                                  kThroughModuleMs));
        return faults << powerOffFaults(m_backAt, kPowerOffDelayFromMs, kPowerOffWithinMs, QStringLiteral("the module's return"),
                                        figures);
    }

private:
    static constexpr quint16 kModulePort = 5000;
    // The list goes 8 s after the close checks end (the line that says so may be read a second
    // late on a loaded machine).
    static constexpr qint64 kDropAfterDueMs = 5000;
    static constexpr qint64 kBackAfterListMs = 4000;
    static constexpr qint64 kThroughModuleMs = 3000;
    static constexpr qint64 kPowerOffWithinMs = 15000;
    inline static const QByteArray kCommand = QByteArrayLiteral("MODULE-OFF");

    std::unique_ptr<stamped::Module> m_module;
    qint64 m_droppedAt = -1;
    qint64 m_backAt = -1;
};

// A close list (with the power-off) with two commands to a device that takes the first connection
// and refuses every later one.
class RefusingAfterFirstScene : public CloseListScene
{
public:
    using CloseListScene::CloseListScene;

protected:
    bool powersOff() const override { return true; }
    bool listenDevices() override
    {
        m_device = tcpDevice(port(0), true);
        return m_device->isListening() && m_devices.refuseAfterFirst(port(0));
    }

    QStringList rows() override
    {
        return {kPowerOffBit, markerRow(), tcpRow(QStringLiteral("off 1"), kCloseList, DevicesPc::address(), port(0), kFirst),
                tcpRow(QStringLiteral("off 2"), kCloseList, DevicesPc::address(), port(0), kSecond)};
    }

    void listStep(qint64) override {}

    bool isOver(qint64 now) override
    {
        const qint64 powerOff = m_power->times.value(0, -1);
        return (powerOff >= 0 && now > powerOff + kQuietMs) || now > listAt() + 100000;
    }

    QStringList listFaults(QStringList* figures) override
    {
        const QString device = DevicesPc::address() + QLatin1Char(':') + QString::number(port(0));
        const QStringList lines = linesNaming(device);
        const QList<qint64> syns = m_devices.syns().synsTo(DevicesPc::address(), port(0));
        *figures << QStringLiteral("the device got [%1]; %2 SYNs to it, the last at %3; lines naming it: [%4]")
                        .arg(arrivals(*m_device))
                        .arg(syns.size())
                        .arg(at(syns.value(syns.size() - 1, -1)), lines.join(QStringLiteral("; ")));
        QStringList faults;
        if (m_device->received() != QList<QByteArray>{kFirst})
            faults << QStringLiteral("the device got [%1], its first command only expected").arg(joined(m_device->received()));
        const QString refusedTwice = QStringLiteral("设备%1两次未能连接（连接被拒绝），").arg(device);
        if (lines.size() != 1 || !lines.first().contains(refusedTwice))
            faults << QStringLiteral("lines naming the device: [%1], one saying '%2…' expected")
                          .arg(lines.join(QStringLiteral("; ")), refusedTwice);
        faults << outcomeFaults(kTries, 1, figures);
        // The second command's two limits, refused all along, then 8 s.
        return faults << powerOffFaults(listAt(), kTries * kConnectAtLeastMs + kPowerOffDelayFromMs, kPowerOffWithinMs,
                                        QStringLiteral("the list"), figures);
    }

private:
    static constexpr int kTries = 2;
    static constexpr qint64 kPowerOffWithinMs = 80000;
    inline static const QByteArray kFirst = QByteArrayLiteral("OFF-1");
    inline static const QByteArray kSecond = QByteArrayLiteral("OFF-2");

    std::unique_ptr<stamped::TcpDevice> m_device;
};

// The everyday path: a close list of three rows to a device across the router that is up 35 s
// after the list; its first connect has spent its limit by then, and is tried once more.
class LateDeviceScene : public CloseListScene
{
public:
    using CloseListScene::CloseListScene;

protected:
    QString deviceAddress() const { return DevicesPc::addressOf(Absence::Silent, m_byte); }

    bool listenDevices() override
    {
        m_device = tcpDevice(port(0), true);
        return m_device->isListening() && m_devices.switchOff(Absence::Silent, deviceAddress());
    }

    QStringList rows() override
    {
        QStringList all = {markerRow()};
        for (const QByteArray& command : kCommands)
            all << tcpRow(QString::fromLatin1(command), kCloseList, deviceAddress(), port(0), command);
        return all;
    }

    void listStep(qint64 now) override
    {
        if (m_backAt < 0 && listAt() >= 0 && now >= listAt() + kBackAfterListMs) {
            m_backAt = now;
            if (!m_devices.switchOn(Absence::Silent, deviceAddress()))
                qWarning() << "the device could not be switched on";
        }
    }

    bool isOver(qint64 now) override
    {
        const QList<qint64> times = m_device->receivedAt();
        return (times.size() >= kCommands.size() && now > times.last() + kQuietMs) || now > listAt() + 70000;
    }

    QStringList listFaults(QStringList* figures) override
    {
        *figures << QStringLiteral("back at %1; SYNs at [%2]; the device got [%3]")
                        .arg(at(m_backAt), synsTo(deviceAddress(), port(0)), arrivals(*m_device));
        QStringList faults;
        if (m_device->received() != kCommands)
            faults << QStringLiteral("the device got [%1], expected [%2]").arg(joined(m_device->received()), joined(kCommands));
        const qint64 first = m_device->receivedAt().value(0, -1);
        if (first >= 0)
            check(faults, outside(QStringLiteral("the first command after the list"), first - listAt(), kBackAfterListMs,
                                  kWithinMs));
        const QStringList lines = linesNaming(deviceAddress() + QLatin1Char(':') + QString::number(port(0)));
        if (!lines.isEmpty())
            faults << QStringLiteral("lines name the device: %1").arg(lines.join(QStringLiteral("; ")));
        // The first connect spent its limit; the second found the device.
        return faults << outcomeFaults(1, kCommands.size(), figures);
    }

private:
    static constexpr qint64 kBackAfterListMs = 35000;
    // The second connect's SYNs come at most 8 s apart; with slack for a loaded machine.
    static constexpr qint64 kWithinMs = 52000;
    inline static const QList<QByteArray> kCommands = {"LIST-1", "LIST-2", "LIST-3"};

    std::unique_ptr<stamped::TcpDevice> m_device;
    qint64 m_backAt = -1;
};

// The everyday path: two operations to a live device, pressed one right after the other.
class TwoOperationsScene : public AbsentScene
{
public:
    using AbsentScene::AbsentScene;

    bool listen(QString* error) override
    {
        m_device = tcpDevice(port(0), true);
        if (!m_device->isListening())
            *error = QStringLiteral("the device cannot listen");
        return error->isEmpty();
    }

protected:
    QStringList rows() override
    {
        return {tcpRow(QStringLiteral("first"), kOperation, DevicesPc::address(), port(0), kFirst),
                tcpRow(QStringLiteral("second"), kOperation, DevicesPc::address(), port(0), kSecond)};
    }

    void step(qint64 now) override
    {
        watch();
        if (m_origin < 0 && openedAtStart()) {
            m_origin = now;
            press(QStringLiteral("first"));
            press(QStringLiteral("second"));
        }
    }

    bool isDone(qint64 now) override
    {
        if (m_origin < 0)
            return now > kCommandServerWithinMs;
        const QList<qint64> times = m_device->receivedAt();
        return (times.size() >= 2 && now > times.last() + kQuietMs) || now > m_origin + 20000;
    }

    QStringList sceneFaults(QStringList* figures) override
    {
        if (m_origin < 0)
            return {QStringLiteral("the operations were never pressed")};
        *figures << QStringLiteral("the device got [%1]").arg(arrivals(*m_device));
        QStringList faults;
        const QList<QByteArray> expected = {kFirst, kSecond};
        if (m_device->received() != expected)
            faults << QStringLiteral("the device got [%1], expected [%2]").arg(joined(m_device->received()), joined(expected));
        for (qint64 arrival : m_device->receivedAt())
            check(faults, outside(QStringLiteral("an operation after it was pressed"), arrival - m_origin, 0, kPressArrivesMs));
        return faults << outcomeFaults(0, 2, figures);
    }

private:
    inline static const QByteArray kFirst = QByteArrayLiteral("OP-1");
    inline static const QByteArray kSecond = QByteArrayLiteral("OP-2");

    std::unique_ptr<stamped::TcpDevice> m_device;
};

const QList<Absence> kKinds = {Absence::NoAnswerToArp, Absence::HostUnreachable, Absence::Silent, Absence::Refusing};

}  // namespace

class TestAbsentDevices : public QObject
{
    Q_OBJECT
private:
    Hall m_hall;
    DevicesPc m_devices;
    Stage m_stage;
    std::vector<std::unique_ptr<StormScene>> m_storms;
    std::vector<std::unique_ptr<MorningScene>> m_mornings;
    std::unique_ptr<PausedDeviceScene> m_paused;
    std::vector<std::unique_ptr<FaultyAddressScene>> m_faulty;
    std::unique_ptr<ModuleScene> m_module;
    std::unique_ptr<RefusingAfterFirstScene> m_refusing;
    std::unique_ptr<TwoOperationsScene> m_operations;
    std::unique_ptr<LateDeviceScene> m_late;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_hall.create(&error), qPrintable(error));
        QVERIFY2(m_devices.create(m_hall, &error), qPrintable(error));
        int byte = 61;
        for (qint64 every : {500, 5000}) {
            for (Absence kind : kKinds)
                m_storms.push_back(std::make_unique<StormScene>(m_hall, m_devices, byte++, kind, every));
        }
        for (Absence kind : kKinds)
            m_mornings.push_back(std::make_unique<MorningScene>(m_hall, m_devices, byte++, kind));
        m_paused = std::make_unique<PausedDeviceScene>(m_hall, m_devices, QStringLiteral("a device paused for 15 s"), byte++);
        m_faulty.push_back(std::make_unique<FaultyAddressScene>(m_hall, m_devices, QStringLiteral("a blank TCP address"),
                                                                byte++, QStringLiteral("  "),
                                                                QStringLiteral("TCP设备地址为空（端口%1），指令不再发送")));
        m_faulty.push_back(std::make_unique<FaultyAddressScene>(
            m_hall, m_devices, QStringLiteral("a TCP address that is none"), byte++, QStringLiteral("192.168.1.300"),
            QStringLiteral("TCP设备地址“192.168.1.300”不是有效的IP地址或主机名（端口%1），指令不再发送")));
        m_module = std::make_unique<ModuleScene>(m_hall, m_devices, QStringLiteral("a module back on port 5000"), byte++);
        m_refusing = std::make_unique<RefusingAfterFirstScene>(m_hall, m_devices,
                                                               QStringLiteral("a device refusing after its first command"), byte++);
        m_operations = std::make_unique<TwoOperationsScene>(m_hall, m_devices, QStringLiteral("two operations"), byte++);
        m_late = std::make_unique<LateDeviceScene>(m_hall, m_devices, QStringLiteral("a list to a device up 35 s late"), byte++);

        std::vector<AbsentScene*> scenes;
        for (auto& scene : m_storms)
            scenes.push_back(scene.get());
        for (auto& scene : m_mornings)
            scenes.push_back(scene.get());
        scenes.push_back(m_paused.get());
        for (auto& scene : m_faulty)
            scenes.push_back(scene.get());
        scenes.insert(scenes.end(), {m_module.get(), m_refusing.get(), m_operations.get(), m_late.get()});
        for (AbsentScene* scene : scenes)
            QVERIFY2(scene->listen(&error), qPrintable(scene->name() + QStringLiteral(": ") + error));
        QVERIFY2(m_stage.start(m_hall, std::vector<Scene*>(scenes.begin(), scenes.end()), &error), qPrintable(error));
        for (AbsentScene* scene : scenes)
            QVERIFY2(scene->routeFar(&error), qPrintable(error));
    }

    void cleanupTestCase() { m_stage.stop(); }

    void aPressStormLeavesAtMostItsLastPress_data()
    {
        QTest::addColumn<int>("scene");
        for (int pace = 0; pace < 2; ++pace) {
            for (int kind = 0; kind < kKinds.size(); ++kind)
                QTest::newRow(qPrintable(m_storms.at(size_t(pace * kKinds.size() + kind))->name()))
                    << pace * int(kKinds.size()) + kind;
        }
    }
    void aPressStormLeavesAtMostItsLastPress()
    {
        QFETCH(int, scene);
        checkWhenOver(*m_storms.at(size_t(scene)), kSceneMaxMs);
    }

    void aDeviceWhoseCloseFailedTakesTheMorningInOrder_data()
    {
        QTest::addColumn<int>("scene");
        for (int kind = 0; kind < kKinds.size(); ++kind)
            QTest::newRow(qPrintable(absenceName(kKinds.at(kind)))) << kind;
    }
    void aDeviceWhoseCloseFailedTakesTheMorningInOrder()
    {
        QFETCH(int, scene);
        checkWhenOver(*m_mornings.at(size_t(scene)), kSceneMaxMs);
    }

    void aPausedDeviceGetsTheWholeListThenThePress() { checkWhenOver(*m_paused, kSceneMaxMs); }

    void aRowWithoutAnAddressFailsAtOnce_data()
    {
        QTest::addColumn<int>("scene");
        QTest::newRow("blank") << 0;
        QTest::newRow("192.168.1.300") << 1;
    }
    void aRowWithoutAnAddressFailsAtOnce()
    {
        QFETCH(int, scene);
        checkWhenOver(*m_faulty.at(size_t(scene)), kSceneMaxMs);
    }

    void aModuleBackOnItsPortTakesItsCommand() { checkWhenOver(*m_module, kSceneMaxMs); }

    void aDeviceRefusingAfterItsFirstCommandEndsTheList() { checkWhenOver(*m_refusing, kSceneMaxMs); }

    void twoOperationsReachALiveDeviceInOrder() { checkWhenOver(*m_operations, kSceneMaxMs); }

    void aListReachesADeviceUpLateInOrder() { checkWhenOver(*m_late, kSceneMaxMs); }
};

QTEST_GUILESS_MAIN(TestAbsentDevices)
#include "tst_absent_devices.moc"
