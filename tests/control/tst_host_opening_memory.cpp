// A host opened and closed over and over, the real program in host mode on a PC of the hall's LAN;
// this test's namespace plays the panel and the devices. A program of its own: its stream of
// openings and closes keeps this test's event loop busy, which would make the readings of other
// scenes' timings late.
//
// The host, with 500 terminals on a card of its own and a silent device across the hall's router
// in both its open-hall and its close-hall lists, is opened and closed 500 times 50-300 ms apart
// from its start on: it ends closed, with its power-off, and its resident memory after is what it
// was after the first 50.
#include "datagram_device.h"
#include "device_sends_fixture.h"
#include "hall_box_fixture.h"
#include "process_state.h"
#include "tcp_device.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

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
        for (int i = 0; i < kMemoryTerminals; ++i) {
            const QString address = QStringLiteral("10.66.%1.%2").arg(i / 250).arg(2 + i % 250);
            memoryRows << QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) "
                                         "values('M%1', '02:00:00:66:%2:%3', '%4', %5)")
                              .arg(i)
                              .arg(i / 256, 2, 16, QLatin1Char('0'))
                              .arg(i % 256, 2, 16, QLatin1Char('0'))
                              .arg(address)
                              .arg(QHostAddress(address).toIPv4Address());
        }
        memoryRows << QStringLiteral("commit");
        QVERIFY2(m_memoryHost->sql(memoryRows, &error), qPrintable(error));
        // Freed memory goes back to use at once rather than wait in the address sanitizer's
        // quarantine, so that the resident size tells what is held.
        m_memoryHost->setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                                     qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":quarantine_size_mb=0"));

        QVERIFY2(m_memoryHost->startBus(&error), qPrintable(error));
        m_clock.start();
        QVERIFY2(m_memoryHost->start(&error), qPrintable(error));
        m_memoryPower = std::make_unique<hallbox::PowerWatch>(*m_memoryHost, m_clock);
        // The openings and closes begin once the host's start's opening has gone (5 s in).
        connect(&m_memoryDriver, &QTimer::timeout, this, [this] {
            if (m_nextHallCommandAt < 0 && m_memoryHost->count(kHostMode) > 0)
                m_nextHallCommandAt = m_clock.elapsed() + 8000;
            if (m_nextHallCommandAt >= 0)
                driveMemoryHost();
        });
        m_memoryDriver.start(10);
    }

    void cleanupTestCase()
    {
        m_memoryDriver.stop();
        if (m_memoryHost)
            QVERIFY2(m_memoryHost->stop(), qPrintable(m_memoryHost->output()));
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
};

QTEST_GUILESS_MAIN(TestHostOpeningMemory)
#include "tst_host_opening_memory.moc"
