// Hosts opened and closed over and over, the real program in host mode on PCs of the hall's LAN;
// this test's namespace plays the panel and the devices. A program of its own: its stream of
// openings and closes keeps this test's event loop busy, which would make the readings of other
// scenes' timings late. Its two scenes go side by side, each with a host of its own and 500
// terminals on a card of its own; the second scene's one timing, a close as a serial command
// arrives, within its 1 s spacing, has room for a late turn of the loop.
//
// The first host, with a silent device across the hall's router in both its open-hall and its
// close-hall lists, is opened and closed 500 times 50-300 ms apart from its start on: it ends
// closed, with its power-off, and its resident memory after is what it was after the first 50.
//
// The second host's open-hall list is a serial row (a pty pair as its line), then a TCP row to a
// live device. It is opened 100 times, each opening closed as its serial command arrives, while
// the command's spacing goes: every opening's serial command goes and no TCP command does, and what a close ends is
// freed, so its resident memory after the last is what it was after the 30th. An opening left
// alone after them still gets its TCP command to the device.
#include "datagram_device.h"
#include "device_sends_fixture.h"
#include "hall_box_fixture.h"
#include "process_state.h"
#include "pty_pair.h"
#include "tcp_device.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QtTest>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using devicesends::Faults;
using devicesends::forwardRow;
using hallbox::QuorvanePc;

namespace {

constexpr int kOwnByte = 1;
constexpr int kRouterByte = 3;
constexpr int kMemoryHostByte = 7;
const QString kMemorySilentDevice = QStringLiteral("10.88.0.17");
constexpr quint16 kMemorySilentPort = 46231;
constexpr quint16 kMemoryClosePort = 46232;
constexpr quint16 kMemoryOpenPort = 46233;
const QByteArray kMemoryClose = QByteArrayLiteral("MEM-CLOSE");
const QByteArray kMemoryOpen = QByteArrayLiteral("MEM-OPEN");
const QString kHostMode = QStringLiteral("主机模式");
// Openings and closes, one after the other from an opening to a close, this far apart at random.
constexpr int kHallCommands = 500;
constexpr int kMemoryTerminals = 500;
constexpr int kGapLowMs = 50;
constexpr int kGapHighMs = 300;
// The memory a host may add from its first 50 openings and closes to the end.
constexpr qint64 kMemoryGrowthKiB = 2048;
// The last close's list goes after its run's first check (15 s, no terminal online) and 8 s more;
// its command to the silent device ends within two connect limits (one may be under way); the
// power-off 8 s after. With slack for a loaded machine.
constexpr qint64 kLastPowerOffMs = 15000 + 8000 + 2 * 30000 + 8000 + 10000;
// "At once" for an opening's list that was under way when the last close came.
constexpr qint64 kAtOnceMs = 1000;

constexpr int kSerialHostByte = 8;
constexpr quint16 kSerialTcpPort = 46234;
const QByteArray kSerialCommand = QByteArrayLiteral("SER-OPEN");
const QByteArray kAfterSerial = QByteArrayLiteral("AFTER-SERIAL");
constexpr int kSerialTerminals = 500;
constexpr int kSerialOpenings = 100;
// The resident memory is read after this many openings, and after the last.
constexpr int kSerialFirstReading = 30;
// A serial command keeps its row for its 1 s spacing: a close as its bytes arrive lands while it
// goes. A loaded host may begin it late: the close waits for it up to this long.
constexpr qint64 kCloseAtMostAfterMs = 5000;
// One opening and its close, and the spacing's end well before the next.
constexpr qint64 kSerialCycleMs = 1500;
// The openings begin this long after the start's opening's TCP command (its burst is over); all
// of them have gone by the last time, from the test's start, with slack for a loaded machine.
constexpr qint64 kSerialSettleMs = 3000;
constexpr qint64 kSerialOpeningsGoneMs = 60000 + kSerialOpenings * kSerialCycleMs + 30000;
// The memory a host may add from its 30th opening closed early to its last.
constexpr qint64 kSerialGrowthKiB = 1024;
// An opening left alone gets its TCP command to the device within this: the serial command's 1 s
// spacing and a connect on the LAN, with slack for a loaded machine.
constexpr qint64 kLeftAloneMs = 10000;

// The terminals of a host, on a /22 of their own: name prefix, and the second byte of their
// addresses (also a byte of their MACs).
QStringList terminalRows(const QString& prefix, int network, int count)
{
    QStringList rows;
    for (int i = 0; i < count; ++i) {
        const QString address = QStringLiteral("10.%1.%2.%3").arg(network).arg(i / 250).arg(2 + i % 250);
        rows << QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) "
                               "values('%1%2', '02:00:00:%3:%4:%5', '%6', %7)")
                    .arg(prefix)
                    .arg(i)
                    .arg(network)
                    .arg(i / 256, 2, 16, QLatin1Char('0'))
                    .arg(i % 256, 2, 16, QLatin1Char('0'))
                    .arg(address)
                    .arg(QHostAddress(address).toIPv4Address());
    }
    return rows;
}

// The device's end of a serial line: what came on it.
class SerialLineEnd
{
public:
    ~SerialLineEnd()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(const QString& path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0)
                bytes.append(buffer, int(got));
            // A line whose other end is gone stays readable for ever.
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                m_notifier->setEnabled(false);
        });
        return true;
    }

    QByteArray bytes;

private:
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace

class TestHostOpeningMemory : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    QElapsedTimer m_clock;

    // The host opened and closed over and over, and what it sends to.
    std::unique_ptr<QuorvanePc> m_memoryHost;
    std::unique_ptr<hallbox::PowerWatch> m_memoryPower;
    std::unique_ptr<TcpDevice> m_memoryCloseDevice;
    std::unique_ptr<DatagramDevice> m_memoryOpenDevice;
    QTimer m_memoryDriver;
    QRandomGenerator m_gaps{73};
    int m_hallCommandsSent = 0;
    qint64 m_nextHallCommandAt = -1;
    qint64 m_lastCloseAt = -1;
    qint64 m_residentAfterFirst = -1;
    qint64 m_residentFirstAt = -1;

    // The host whose openings are closed while their serial commands go, and what it sends to.
    std::unique_ptr<QuorvanePc> m_serialHost;
    PtyPair m_serialLine;
    SerialLineEnd m_serialDevice;
    std::unique_ptr<TcpDevice> m_serialTcpDevice;
    QTimer m_serialDriver;
    int m_serialOpeningsSent = 0;
    qint64 m_serialNextOpeningAt = -1;
    qint64 m_serialOpeningAt = -1;
    bool m_serialClosePending = false;
    qint64 m_slowestCloseMs = 0;
    qint64 m_residentAfterSerialFirst = -1;
    qint64 m_residentAfterSerialLast = -1;
    qint64 m_leftAloneAt = -1;

    // One opening or close when its time has come; the resident memory a second after the 50th.
    void driveMemoryHost()
    {
        const qint64 now = m_clock.elapsed();
        if (m_hallCommandsSent >= 50 && m_residentAfterFirst < 0 && now >= m_residentFirstAt) {
            m_residentAfterFirst = testprocess::residentKiB(m_memoryHost->processId());
            m_residentFirstAt = now;
        }
        if (m_hallCommandsSent >= kHallCommands || now < m_nextHallCommandAt)
            return;
        const bool opening = m_hallCommandsSent % 2 == 0;
        hallbox::sendFromPanel(opening ? QByteArrayLiteral("OPKG0101##") : QByteArrayLiteral("OPBG0101##"), kMemoryHostByte);
        if (!opening)
            m_lastCloseAt = now;
        ++m_hallCommandsSent;
        if (m_hallCommandsSent == 50)
            m_residentFirstAt = now + 1000;
        m_nextHallCommandAt = now + m_gaps.bounded(kGapLowMs, kGapHighMs + 1);
    }

    // An opening, its close as its serial command arrives, the next opening a cycle after it; the resident memory
    // as the 31st opening is due and a cycle after the last, when the one left alone goes.
    void driveSerialHost()
    {
        const qint64 now = m_clock.elapsed();
        if (m_serialClosePending) {
            // The start's opening's serial command came first.
            const bool serialUnderWay = m_serialDevice.bytes.count(kSerialCommand) > m_serialOpeningsSent;
            if (!serialUnderWay && now < m_serialOpeningAt + kCloseAtMostAfterMs)
                return;
            hallbox::sendFromPanel(QByteArrayLiteral("OPBG0101##"), kSerialHostByte);
            m_serialClosePending = false;
            m_slowestCloseMs = qMax(m_slowestCloseMs, now - m_serialOpeningAt);
            return;
        }
        if (m_leftAloneAt >= 0 || now < m_serialNextOpeningAt)
            return;
        if (m_serialOpeningsSent == kSerialFirstReading)
            m_residentAfterSerialFirst = testprocess::residentKiB(m_serialHost->processId());
        if (m_serialOpeningsSent == kSerialOpenings) {
            m_residentAfterSerialLast = testprocess::residentKiB(m_serialHost->processId());
            m_leftAloneAt = now;
            hallbox::sendFromPanel(QByteArrayLiteral("OPKG0101##"), kSerialHostByte);
            return;
        }
        hallbox::sendFromPanel(QByteArrayLiteral("OPKG0101##"), kSerialHostByte);
        ++m_serialOpeningsSent;
        m_serialOpeningAt = now;
        m_serialClosePending = true;
        m_serialNextOpeningAt = now + kSerialCycleMs;
    }

    // Nobody answers on a terminals' card, and every close sends each terminal its shutdown
    // datagram: each would keep an address lookup under way for 3 s, up to 500 at a time, in the
    // neighbour table all namespaces on the machine share; a full table drops other tests'
    // packets. Asked nobody, a lookup fails at once, and a failed one is freed as others need room.
    bool withoutAddressLookups(int pc)
    {
        return QProcess::execute(QStringLiteral("nsenter"),
                                 m_network.inPc(pc, QStringLiteral("ip"),
                                                {"ntable", "change", "name", "arp_cache", "dev", "hall1", "mcast_probes",
                                                 "0", "app_probes", "0", "ucast_probes", "0"}))
               == 0;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        QVERIFY2(devicesends::addSilentRouter(m_network, HallNetwork::address(kRouterByte), &error) >= 0,
                 qPrintable(error));

        // The memory host: the hall's LAN, and its terminals on a card of their own.
        QVERIFY2(m_network.addLan(QStringLiteral("qvmemory"), &error), qPrintable(error));
        const int memoryPc = m_network.addPcWithCards(
            {{QStringLiteral("eth0"), QString(), {HallNetwork::address(kMemoryHostByte) + QStringLiteral("/24")}},
             {QStringLiteral("hall1"), QStringLiteral("qvmemory"), {QStringLiteral("10.66.0.1/22")}}},
            &error);
        QVERIFY2(memoryPc >= 0, qPrintable(error));
        QVERIFY(withoutAddressLookups(memoryPc));
        QVERIFY(devicesends::routeSilentNetwork(m_network, memoryPc, HallNetwork::address(kRouterByte)));
        m_memoryCloseDevice = std::make_unique<TcpDevice>(kMemoryClosePort, m_clock);
        m_memoryOpenDevice = std::make_unique<DatagramDevice>(kMemoryOpenPort, m_clock);
        QVERIFY(m_memoryCloseDevice->isListening() && m_memoryOpenDevice->isBound());
        m_memoryHost = std::make_unique<QuorvanePc>(QStringLiteral("memory"));
        QVERIFY2(m_memoryHost->install(m_network, memoryPc, &error), qPrintable(error));
        const QString own = HallNetwork::address(kOwnByte);
        const QString tcp = QStringLiteral("tcp_address, tcp_port, forward_cmd");
        QStringList memoryRows = {
            QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
            // The power-off after a close.
            QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200), QStringLiteral("delete from T_Forward"),
            QStringLiteral("delete from T_Terminal"),
            forwardRow(1, QStringLiteral("open silent"), 0x8 | 0x20, tcp,
                       {kMemorySilentDevice, QString::number(kMemorySilentPort), "MEM-OPEN-SILENT"}),
            forwardRow(2, QStringLiteral("open live"), 0x10 | 0x20, QStringLiteral("udp_address, udp_port, forward_cmd"),
                       {own, QString::number(kMemoryOpenPort), kMemoryOpen}),
            forwardRow(3, QStringLiteral("close silent"), 0x8 | 0x40, tcp,
                       {kMemorySilentDevice, QString::number(kMemorySilentPort), "MEM-CLOSE-SILENT"}),
            forwardRow(4, QStringLiteral("close live"), 0x8 | 0x40, tcp, {own, QString::number(kMemoryClosePort), kMemoryClose}),
            QStringLiteral("begin")};
        memoryRows << terminalRows(QStringLiteral("M"), 66, kMemoryTerminals) << QStringLiteral("commit");
        QVERIFY2(m_memoryHost->sql(memoryRows, &error), qPrintable(error));
        // Freed memory goes back to use at once rather than wait in the address sanitizer's
        // quarantine, so that the resident size tells what is held.
        m_memoryHost->setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                                     qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":quarantine_size_mb=0"));

        // The serial host: the hall's LAN, its terminals on a card of their own, its serial port a
        // line whose far end plays the device.
        QVERIFY2(m_network.addLan(QStringLiteral("qvserial"), &error), qPrintable(error));
        const int serialPc = m_network.addPcWithCards(
            {{QStringLiteral("eth0"), QString(), {HallNetwork::address(kSerialHostByte) + QStringLiteral("/24")}},
             {QStringLiteral("hall1"), QStringLiteral("qvserial"), {QStringLiteral("10.67.0.1/22")}}},
            &error);
        QVERIFY2(serialPc >= 0, qPrintable(error));
        QVERIFY(withoutAddressLookups(serialPc));
        QVERIFY2(m_serialLine.start(&error), qPrintable(error));
        QVERIFY2(m_serialDevice.open(m_serialLine.far()), "cannot open the serial line's far end");
        m_serialTcpDevice = std::make_unique<TcpDevice>(kSerialTcpPort, m_clock);
        QVERIFY(m_serialTcpDevice->isListening());
        m_serialHost = std::make_unique<QuorvanePc>(QStringLiteral("serial"));
        QVERIFY2(m_serialHost->install(m_network, serialPc, &error), qPrintable(error));
        QStringList serialRows = {
            QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
            QuorvanePc::setting(QStringLiteral("Function_Number"), 0),
            QuorvanePc::textSetting(QStringLiteral("Serial_Port"), m_serialLine.near()),
            QStringLiteral("delete from T_Forward"),
            QStringLiteral("delete from T_Terminal"),
            forwardRow(1, QStringLiteral("open serial"), 0x4 | 0x20, QStringLiteral("forward_cmd"),
                       {QString::fromLatin1(kSerialCommand)}),
            forwardRow(2, QStringLiteral("open after serial"), 0x8 | 0x20, tcp,
                       {own, QString::number(kSerialTcpPort), kAfterSerial}),
            QStringLiteral("begin")};
        serialRows << terminalRows(QStringLiteral("S"), 67, kSerialTerminals) << QStringLiteral("commit");
        QVERIFY2(m_serialHost->sql(serialRows, &error), qPrintable(error));
        // As the memory host's; and what is freed stays with the allocator for reuse rather than
        // going back to the system on a timer, so that the resident size does not saw up and down
        // by half a megabyte between openings: it grows only when the host holds more.
        m_serialHost->setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                                     qEnvironmentVariable("ASAN_OPTIONS")
                                         + QStringLiteral(":quarantine_size_mb=0:allocator_release_to_os_interval_ms=-1"));

        QVERIFY2(m_memoryHost->startBus(&error) && m_serialHost->startBus(&error), qPrintable(error));
        m_clock.start();
        QVERIFY2(m_memoryHost->start(&error) && m_serialHost->start(&error), qPrintable(error));
        m_memoryPower = std::make_unique<hallbox::PowerWatch>(*m_memoryHost, m_clock);
        // The openings and closes begin once the host's start's opening has gone (5 s in).
        connect(&m_memoryDriver, &QTimer::timeout, this, [this] {
            if (m_nextHallCommandAt < 0 && m_memoryHost->count(kHostMode) > 0)
                m_nextHallCommandAt = m_clock.elapsed() + 8000;
            if (m_nextHallCommandAt >= 0)
                driveMemoryHost();
        });
        m_memoryDriver.start(10);
        // The serial host's openings begin once its start's opening has sent its TCP command and
        // its burst is over.
        connect(&m_serialDriver, &QTimer::timeout, this, [this] {
            if (m_serialNextOpeningAt < 0 && !m_serialTcpDevice->received().isEmpty())
                m_serialNextOpeningAt = m_clock.elapsed() + kSerialSettleMs;
            if (m_serialNextOpeningAt >= 0)
                driveSerialHost();
        });
        m_serialDriver.start(10);
    }

    void cleanupTestCase()
    {
        m_memoryDriver.stop();
        m_serialDriver.stop();
        const bool memoryEnded = !m_memoryHost || m_memoryHost->stop();
        const bool serialEnded = !m_serialHost || m_serialHost->stop();
        QVERIFY2(memoryEnded, "the memory host did not end cleanly; the end of its output is above");
        QVERIFY2(serialEnded, "the serial host did not end cleanly; the end of its output is above");
    }

    // 500 openings and closes 50-300 ms apart, a silent device in both lists: the hall ends closed
    // with its one power-off, and the host holds no more memory than after the first 50.
    void manyOpeningsAndClosesLeaveTheHallClosedAndMemoryFlat()
    {
        QVERIFY2(QTest::qWaitFor([&] { return m_hallCommandsSent >= kHallCommands; }, 300000),
                 qPrintable(QStringLiteral("%1 openings and closes sent").arg(m_hallCommandsSent)));
        const qint64 lastClose = m_lastCloseAt;
        (void)QTest::qWaitFor([&] { return !m_memoryPower->times.isEmpty(); },
                              int(qMax<qint64>(lastClose + kLastPowerOffMs - m_clock.elapsed(), 1000)));
        const bool poweredOff = !m_memoryPower->times.isEmpty() && m_memoryPower->times.first() <= lastClose + kLastPowerOffMs;
        // Anything after the power-off (a list sent once more, say) would be in by now.
        QTest::qWait(3000);
        const qint64 residentAfter = testprocess::residentKiB(m_memoryHost->processId());

        Faults faults;
        faults.expect(poweredOff, QStringLiteral("no power-off within %1 s of the last close").arg(kLastPowerOffMs / 1000));
        faults.expect(m_memoryPower->texts.size() <= 1,
                      QStringLiteral("power calls [%1]").arg(m_memoryPower->texts.join(QStringLiteral(", "))));
        // The close list went once, for the last close; no opening list after it.
        faults.expect(m_memoryCloseDevice->received() == QList<QByteArray>{kMemoryClose},
                      QStringLiteral("the close list's device got %1 commands").arg(m_memoryCloseDevice->received().size()));
        const int lastOpening = int(m_memoryOpenDevice->times.size()) - 1;
        if (lastOpening >= 0)
            faults.expect(m_memoryOpenDevice->times.at(lastOpening) <= lastClose + kAtOnceMs,
                          QStringLiteral("an opening's list came %1 ms after the last close")
                              .arg(m_memoryOpenDevice->times.at(lastOpening) - lastClose));
        faults.expect(m_residentAfterFirst > 0 && residentAfter > 0, QStringLiteral("the resident memory could not be read"));
        faults.expect(residentAfter - m_residentAfterFirst <= kMemoryGrowthKiB,
                      QStringLiteral("resident memory %1 KiB after the first 50, %2 KiB at the end: %3 KiB more")
                          .arg(m_residentAfterFirst)
                          .arg(residentAfter)
                          .arg(residentAfter - m_residentAfterFirst));

        qInfo().noquote() << QStringLiteral("the last close at %1 ms, the power-off %2 ms after it; %3 opening lists; resident "
                                            "%4 KiB after the first 50 (at %5 ms), %6 KiB at the end")
                                 .arg(lastClose)
                                 .arg(poweredOff ? m_memoryPower->times.first() - lastClose : -1)
                                 .arg(m_memoryOpenDevice->data.size())
                                 .arg(m_residentAfterFirst)
                                 .arg(m_residentFirstAt)
                                 .arg(residentAfter);
        if (!faults.lines.isEmpty())
            qWarning().noquote() << QStringLiteral("the end of what the memory host printed:\n")
                                        + m_memoryHost->output().right(20000);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    // 100 openings, each closed while its serial command goes: what each close ends is freed, so
    // the host holds no more memory after the last than after the 30th; the run left alone after
    // them still sends its TCP command.
    void openingsClosedDuringTheirSerialCommandsLeaveMemoryFlat()
    {
        QVERIFY2(QTest::qWaitFor([&] { return m_leftAloneAt >= 0; },
                                 int(qMax<qint64>(kSerialOpeningsGoneMs - m_clock.elapsed(), 1000))),
                 qPrintable(QStringLiteral("%1 openings sent; the start's opening's TCP command %2")
                                .arg(m_serialOpeningsSent)
                                .arg(m_serialTcpDevice->received().isEmpty() ? QStringLiteral("never came")
                                                                              : QStringLiteral("came"))));
        const qint64 leftAlone = m_leftAloneAt;
        (void)QTest::qWaitFor([&] { return m_serialTcpDevice->received().size() >= 2; },
                              int(qMax<qint64>(leftAlone + kLeftAloneMs - m_clock.elapsed(), 1000)));
        const qint64 delivered = m_serialTcpDevice->receivedAt().value(1, -1);

        Faults faults;
        // The start's opening's, and the one left alone's; none of an opening closed early.
        const int tcpCommands = m_serialTcpDevice->received().size();
        faults.expect(m_serialTcpDevice->received() == QList<QByteArray>{kAfterSerial, kAfterSerial},
                      QStringLiteral("the device got %1 TCP commands, expected the start's opening's and the one "
                                     "left alone's%2")
                          .arg(tcpCommands)
                          .arg(tcpCommands > 2 ? QStringLiteral(": a close came after its opening's serial command had "
                                                                "gone (the slowest %1 ms after its opening)")
                                                     .arg(m_slowestCloseMs)
                                               : QString()));
        faults.expect(delivered >= 0 && delivered <= leftAlone + kLeftAloneMs,
                      QStringLiteral("the opening left alone had its TCP command delivered %1 ms after it, expected "
                                     "within %2 ms")
                          .arg(delivered < 0 ? -1 : delivered - leftAlone)
                          .arg(kLeftAloneMs));
        // Every opening's serial command went, the start's and the one left alone's too.
        faults.expect(m_serialDevice.bytes.count(kSerialCommand) == kSerialOpenings + 2,
                      QStringLiteral("the serial line got %1 commands, expected %2")
                          .arg(m_serialDevice.bytes.count(kSerialCommand))
                          .arg(kSerialOpenings + 2));
        faults.expect(m_residentAfterSerialFirst > 0 && m_residentAfterSerialLast > 0,
                      QStringLiteral("the resident memory could not be read"));
        faults.expect(m_residentAfterSerialLast - m_residentAfterSerialFirst <= kSerialGrowthKiB,
                      QStringLiteral("resident memory %1 KiB after the %2th opening closed early, %3 KiB after the "
                                     "%4th: %5 KiB more")
                          .arg(m_residentAfterSerialFirst)
                          .arg(kSerialFirstReading)
                          .arg(m_residentAfterSerialLast)
                          .arg(kSerialOpenings)
                          .arg(m_residentAfterSerialLast - m_residentAfterSerialFirst));

        qInfo().noquote() << QStringLiteral("serial host: resident %1 KiB after the %2th opening, %3 KiB after the %4th; "
                                            "the slowest close %5 ms after its opening; the one left alone at %6 ms, "
                                            "its TCP command %7 ms after")
                                 .arg(m_residentAfterSerialFirst)
                                 .arg(kSerialFirstReading)
                                 .arg(m_residentAfterSerialLast)
                                 .arg(kSerialOpenings)
                                 .arg(m_slowestCloseMs)
                                 .arg(leftAlone)
                                 .arg(delivered < 0 ? -1 : delivered - leftAlone);
        if (!faults.lines.isEmpty())
            qWarning().noquote() << QStringLiteral("the end of what the serial host printed:\n")
                                        + m_serialHost->output().right(20000);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestHostOpeningMemory)
#include "tst_host_opening_memory.moc"
