// Hosts whose network card comes up late, as when the program starts before the network at boot:
// the real program in host mode, each on a PC of a test LAN of its own, side by side in real time.
// One host has its card up from the start, one gets it 8 s after the start, one never. Each knows
// one terminal by its MAC and opens the hall with a datagram to a device on its own PC (127.0.0.1)
// and a command on its serial line (a pty pair). With a card up, the opening goes 5 s in and wakes
// the terminal; with the card up late it waits for it, then goes at once; without one it waits a
// minute, then sends what needs no network and logs that the terminal could not be woken.
#include "hall_box_fixture.h"
#include "pty_pair.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>
#include <vector>

using hallbox::QuorvanePc;
using hallbox::wakePacket;

namespace {

constexpr int kOwnByte = 1;
constexpr quint16 kWakeOnLanPort = 45676;
constexpr quint16 kLocalDevicePort = 47110;
constexpr qint64 kSettleMs = 5000;
constexpr qint64 kLatestMs = 60000;
// How much later than due an opening may go on a loaded machine, counted from when this test saw
// the program's "主机模式" line (the program's own clock starts after it).
constexpr qint64 kLateMs = 5000;
// The opening goes within this of the card coming up (polled every 250 ms; generous for load).
constexpr qint64 kAfterCardUpMs = 8000;
// Every scene has opened well before this (the longest goes at one minute).
constexpr int kAllOpenedMs = 150000;
// A wake-up packet still to come after the opening was logged and the card is up.
constexpr qint64 kWakeGraceMs = 5000;

const QString kHostMode = QStringLiteral("主机模式");
const QString kWaiting = QStringLiteral("开馆等待网络就绪");
const QString kReady = QStringLiteral("网络已就绪（本机地址");
const QString kGaveUp = QStringLiteral("启动60秒后仍没有网络地址");
const QString kWoken = QStringLiteral("网络唤醒智能终端");
const QString kNotSent = QStringLiteral("本机没有网络地址，1个终端的网络唤醒无法发送");
const QString kOpened = QStringLiteral("展馆开启完毕");
const QByteArray kLocalCommand = QByteArrayLiteral("OPEN-LOCAL");
const QByteArray kSerialCommand = QByteArrayLiteral("OPEN-SERIAL");

QString openHallRow(const QString& name, int bits, const QString& udpAddress, quint16 port, const QByteArray& command)
{
    return QStringLiteral("insert into T_Forward(forward_name, function_number, udp_address, udp_port, forward_cmd) "
                          "values('%1', %2, '%3', %4, '%5')")
        .arg(name)
        .arg(bits | 0x20)
        .arg(udpAddress)
        .arg(port)
        .arg(QString::fromLatin1(command));
}

enum class Card { UpFromStart, UpLater, NeverUp };

struct Row
{
    const char* name;
    Card card;
    qint64 cardUpAfterMs;
};

const Row kRows[] = {
    {"card up from the start", Card::UpFromStart, 0},
    {"card up 8 s after the start", Card::UpLater, 8000},
    {"card never up", Card::NeverUp, 0},
};

// One host on its PC, and what the test saw of it; times on the test's clock.
struct Scene
{
    Row row;
    int index = 0;
    int pc = -1;
    QString terminalName;
    QString mac;
    std::unique_ptr<QuorvanePc> host;
    PtyPair serialLine;
    std::unique_ptr<QSerialPort> serialDevice;
    std::unique_ptr<DatagramDevice> localDevice;
    QByteArray serialBytes;
    qint64 startAt = -1;
    qint64 hostModeSeenAt = -1;
    qint64 cardUpFrom = -1;  // just before the card was brought up
    qint64 cardUpBy = -1;    // once it was
    qint64 openedSeenAt = -1;

    QString hostAddress() const { return HallNetwork::address(40 + index); }
    // The opening's first command: the datagram to the device on the PC itself.
    qint64 openedAt() const { return localDevice->times.isEmpty() ? -1 : localDevice->times.first(); }
    QString name() const { return QString::fromLatin1(row.name); }
};

}  // namespace

class TestHostLateNetwork : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    QElapsedTimer m_clock;
    std::vector<std::unique_ptr<Scene>> m_scenes;

    // Notes what the scene's program printed; brings its card up when due. The late card waits
    // for the program to have looked for it once, so that a slow start on a loaded machine does
    // not find it up already.
    bool advance(Scene& scene)
    {
        const qint64 now = m_clock.elapsed();
        const QString log = scene.host->output();
        if (scene.hostModeSeenAt < 0 && log.contains(kHostMode))
            scene.hostModeSeenAt = now;
        if (scene.openedSeenAt < 0 && log.contains(kOpened))
            scene.openedSeenAt = now;
        scene.serialBytes += scene.serialDevice->readAll();
        if (scene.row.card == Card::UpLater && scene.cardUpFrom < 0 && now - scene.startAt >= scene.row.cardUpAfterMs
            && (log.contains(kWaiting) || scene.openedSeenAt >= 0)) {
            scene.cardUpFrom = m_clock.elapsed();
            if (!m_network.bringCardUp(scene.pc))
                return false;
            scene.cardUpBy = m_clock.elapsed();
            qInfo().noquote() << scene.name()
                              << QStringLiteral(": card up at %1 ms").arg(scene.cardUpFrom - scene.startAt);
        }
        return true;
    }

    // Opened, the whole open-hall list out, and the terminal woken (or time enough given for it).
    bool isDone(const Scene& scene, const DatagramDevice& wake) const
    {
        if (scene.openedSeenAt < 0 || scene.openedAt() < 0 || scene.serialBytes.size() < kSerialCommand.size())
            return false;
        if (scene.row.card == Card::NeverUp || wake.data.contains(wakePacket(scene.mac)))
            return true;
        const qint64 from = qMax(scene.openedSeenAt, scene.cardUpBy);
        return (scene.row.card == Card::UpFromStart || scene.cardUpBy >= 0) && m_clock.elapsed() - from > kWakeGraceMs;
    }

    // What the scene got wrong, one line each.
    static QStringList faultsOf(Scene& scene, const DatagramDevice& wake)
    {
        QStringList faults;
        const auto expect = [&faults](bool ok, const QString& what) {
            if (!ok)
                faults << what;
        };
        QuorvanePc& host = *scene.host;
        const QString log = host.output();
        const qint64 opened = scene.openedAt() - scene.startAt;
        const QByteArray packet = wakePacket(scene.mac);
        const int packetAt = wake.data.indexOf(packet);
        const qint64 wokenAt = packetAt < 0 ? -1 : wake.times.at(packetAt);
        const QString wokenLine = kWoken + QLatin1Char(' ') + scene.terminalName + QStringLiteral(" MAC: ") + scene.mac;

        // The whole open-hall list ran, once, and the hall was reported open once.
        expect(scene.localDevice->data == QList<QByteArray>{kLocalCommand},
               QStringLiteral("the device on the PC got %1 datagrams").arg(scene.localDevice->data.size()));
        expect(scene.serialBytes == kSerialCommand,
               QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(scene.serialBytes)));
        expect(host.count(kOpened) == 1, QStringLiteral("%1 opening lines").arg(host.count(kOpened)));

        switch (scene.row.card) {
        case Card::UpFromStart:
            expect(opened >= kSettleMs && scene.openedAt() <= scene.hostModeSeenAt + kSettleMs + kLateMs,
                   QStringLiteral("opened at %1 ms").arg(opened));
            expect(!log.contains(kWaiting) && !log.contains(kReady) && !log.contains(kGaveUp),
                   QStringLiteral("waited for a network it had"));
            break;
        case Card::UpLater:
            // Waited, said so once, and went once the card was up, from the address it has now.
            expect(scene.cardUpBy >= 0, QStringLiteral("the card was not brought up"));
            expect(host.count(kWaiting) == 1, QStringLiteral("%1 waiting lines").arg(host.count(kWaiting)));
            expect(host.count(kReady) == 1 && log.contains(kReady + scene.hostAddress()),
                   QStringLiteral("the network not logged as ready, at its address, once"));
            expect(log.indexOf(kWaiting) < log.indexOf(kReady) && log.indexOf(kReady) < log.indexOf(kOpened),
                   QStringLiteral("waiting, ready and open not logged in that order"));
            expect(!log.contains(kGaveUp), QStringLiteral("gave up waiting"));
            expect(scene.openedAt() >= scene.cardUpFrom && scene.openedAt() <= scene.cardUpBy + kAfterCardUpMs,
                   QStringLiteral("opened %1 ms after the card came up").arg(scene.openedAt() - scene.cardUpFrom));
            break;
        case Card::NeverUp:
            // A minute, then what needs no network.
            expect(opened >= kLatestMs && scene.openedAt() <= scene.hostModeSeenAt + kLatestMs + kLateMs,
                   QStringLiteral("opened at %1 ms").arg(opened));
            expect(host.count(kWaiting) == 1 && host.count(kGaveUp) == 1,
                   QStringLiteral("%1 waiting lines, %2 gave-up lines")
                       .arg(host.count(kWaiting))
                       .arg(host.count(kGaveUp)));
            expect(log.indexOf(kWaiting) < log.indexOf(kGaveUp) && log.indexOf(kGaveUp) < log.indexOf(kOpened),
                   QStringLiteral("waiting, gave up and open not logged in that order"));
            expect(!log.contains(kReady), QStringLiteral("the network logged as ready"));
            break;
        }

        if (scene.row.card == Card::NeverUp) {
            expect(!log.contains(kWoken), QStringLiteral("the terminal logged as woken without a network"));
            expect(host.count(kNotSent) == 1, QStringLiteral("the wake-up not logged as not sent"));
            expect(packetAt < 0, QStringLiteral("a wake-up packet arrived"));
        } else {
            // Woken once, with the opening: not before it was due, nor before the card was up.
            const qint64 earliest = scene.row.card == Card::UpLater ? scene.cardUpFrom : scene.startAt + kSettleMs;
            expect(host.count(wokenLine) == 1 && !log.contains(kNotSent),
                   QStringLiteral("the terminal not logged as woken"));
            expect(packetAt >= 0, QStringLiteral("no wake-up packet"));
            expect(packetAt < 0 || (wake.data.count(packet) == 1 && wokenAt >= earliest),
                   QStringLiteral("%1 wake-up packets, the first at %2 ms")
                       .arg(wake.data.count(packet))
                       .arg(wokenAt - scene.startAt));
        }
        return faults;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        int index = 0;
        for (const Row& row : kRows) {
            auto scene = std::make_unique<Scene>();
            scene->row = row;
            scene->index = index++;
            scene->terminalName = QStringLiteral("T%1").arg(60 + scene->index);
            scene->mac = QStringLiteral("02:00:00:00:00:3%1").arg(scene->index);
            PcCards cards;
            cards.eth0 = row.card == Card::UpFromStart ? PcCards::Up : PcCards::Down;
            scene->pc = m_network.addPc({scene->hostAddress()}, &error, cards);
            QVERIFY2(scene->pc >= 0, qPrintable(error));
            QVERIFY2(scene->serialLine.start(&error), qPrintable(error));
            scene->serialDevice = std::make_unique<QSerialPort>(scene->serialLine.far());
            QVERIFY(scene->serialDevice->open(QIODevice::ReadWrite));
            scene->localDevice = std::make_unique<DatagramDevice>(kLocalDevicePort, m_clock, &m_network, scene->pc);
            QVERIFY(scene->localDevice->isBound());

            scene->host = std::make_unique<QuorvanePc>(scene->name());
            QVERIFY2(scene->host->install(m_network, scene->pc, &error), qPrintable(error));
            // The local device first, so that its datagram marks when the opening went.
            QVERIFY2(scene->host->sql({QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                                       QuorvanePc::textSetting(QStringLiteral("Serial_Port"), scene->serialLine.near()),
                                       QuorvanePc::terminal(scene->terminalName, 60 + scene->index, scene->mac),
                                       openHallRow(QStringLiteral("local"), 0x10, QStringLiteral("127.0.0.1"),
                                                   kLocalDevicePort, kLocalCommand),
                                       openHallRow(QStringLiteral("serial"), 0x04, QString(), 0, kSerialCommand)},
                                      &error),
                     qPrintable(error));
            m_scenes.push_back(std::move(scene));
        }
    }

    void cleanupTestCase()
    {
        for (auto& scene : m_scenes)
            scene->host->stop();
        m_scenes.clear();
    }

    void openingWaitsForTheNetwork()
    {
        // Every host's Wake-on-LAN broadcast reaches this namespace; each terminal's MAC is its own.
        DatagramDevice wake(kWakeOnLanPort, m_clock);
        QVERIFY(wake.isBound());
        m_clock.start();
        QString error;
        for (auto& scene : m_scenes) {
            scene->startAt = m_clock.elapsed();
            QVERIFY2(scene->host->start(&error), qPrintable(error));
        }
        const auto allDone = [&] {
            bool done = true;
            for (auto& scene : m_scenes) {
                if (!advance(*scene))
                    return true;
                done = done && isDone(*scene, wake);
            }
            return done;
        };
        QStringList faults;
        if (!QTest::qWaitFor(allDone, kAllOpenedMs))
            faults << QStringLiteral("not every scene opened within %1 ms").arg(kAllOpenedMs);
        for (auto& scene : m_scenes) {
            qInfo().noquote() << scene->name()
                              << QStringLiteral(": 主机模式 seen at %1 ms, card up at %2 ms, opening at %3 ms")
                                     .arg(scene->hostModeSeenAt - scene->startAt)
                                     .arg(scene->cardUpFrom < 0 ? -1 : scene->cardUpFrom - scene->startAt)
                                     .arg(scene->openedAt() - scene->startAt);
            const QStringList found = faultsOf(*scene, wake);
            if (found.isEmpty())
                continue;
            // Whole, here: a failure's message is cut short.
            qWarning().noquote() << scene->name() << QStringLiteral("printed:\n") + scene->host->output();
            faults << scene->name() + QStringLiteral(": ") + found.join(QStringLiteral("; "));
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        for (auto& scene : m_scenes)
            QVERIFY2(scene->host->stop(), qPrintable(scene->host->output()));
    }
};

QTEST_GUILESS_MAIN(TestHostLateNetwork)
#include "tst_host_late_network.moc"
