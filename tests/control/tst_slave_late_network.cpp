// Slaves whose network comes up after the program, as at boot when the service starts before the
// network manager has brought the card up, when a cable is plugged in late or DHCP answers late;
// a slave with a second card that comes first in the system's list, and ones whose address is on a
// bridge or a macvlan over its card, with a MAC of its own. Real programs on PCs of a test LAN (network
// namespaces on a bridge): each slave has a real host of its own, which knows
// the slave's address but not its MAC yet. In each case the host's terminal row gets the MAC of
// the card that reaches it and never the placeholder, the hall's opening wakes that card, the
// configuration backup carries the card's address, and a restore of that backup, pushed by a
// management client, is taken. A slave whose card is up from the start does all that as always,
// with one hello. All run side by side, in real time (about 2 minutes).
#include "fake_master.h"
#include "framecodec.h"
#include "hall_box_fixture.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"

#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using hallbox::QuorvanePc;
using hallbox::wakePacket;

namespace {

constexpr int kOwnByte = 1;
constexpr quint32 kHello = 0x30010001;
constexpr quint32 kUpdateBaseConfig = 0x30020002;
constexpr quint16 kWakePort = 45676;
const QString kPlaceholderMac = QStringLiteral("aa:bb:cc:dd:ee:ff");

// The hello goes within the link's slowest retry (45 s) of the card coming up; the rest follows
// within what a loaded machine needs.
constexpr qint64 kHelloWithinMs = 75000;
constexpr qint64 kStepWithinMs = 30000;

struct Row
{
    const char* name;
    PcCards::Start card;
    int cardAfterMs;  // when the card comes up or gets its address, after the slave's start
    bool otherCardFirst;
    // The address on a bridge over the card, with a MAC of its own: the card, its port, wakes.
    bool bridged;
    // The address on a macvlan over the card, with a MAC of its own: the card beneath wakes.
    bool macvlan;
};

const QString kBridgeMac = QStringLiteral("02:00:00:00:00:22");

const Row kRows[] = {
    {"card up from the start", PcCards::Up, 0, false, false, false},
    {"card up 6 s after the start", PcCards::Down, 6000, false, false, false},
    {"card up 60 s after the start", PcCards::Down, 60000, false, false, false},
    {"address 10 s after the start", PcCards::UpWithoutAddress, 10000, false, false, false},
    {"a second card first in the list", PcCards::Up, 0, true, false, false},
    {"the address on a bridge over the card", PcCards::Up, 0, false, true, false},
    {"the address on a macvlan over the card", PcCards::Up, 0, false, false, true},
};

// What a management client does to restore a terminal's backup: it sends the base settings back
// as the terminal's base configuration. True once the host has answered.
bool sendBaseConfig(const QString& host, const protobuf_Data::Base_Config& base)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(host), 7123);
    if (!socket.waitForConnected(10000))
        return false;
    socket.write(FrameCodec::requestFrame(FrameCodec::kNoSession, kUpdateBaseConfig, 1, MessageIo::toBytes(base)));
    return socket.waitForBytesWritten(10000) && socket.waitForReadyRead(20000);
}

enum class Step { CardDown, Hello, Opening, Restore, Done };

struct Scene
{
    Row row;
    int slaveByte = 0;
    int hostByte = 0;
    int slavePc = -1;
    int hostPc = -1;
    std::unique_ptr<QuorvanePc> slave;
    std::unique_ptr<QuorvanePc> host;
    QString cardMac;
    QString otherCardMac;
    Step step = Step::CardDown;
    qint64 stepSince = 0;
    qint64 cardAt = 0;
    qint64 helloAfterCardMs = 0;
    int hellosAtHost = 0;
    QStringList macsSeen;
    protobuf_Data::Base_Config backup;
    QByteArray storedHello;
    QString restoredUrl;
    QString failure;

    QString slaveAddress() const { return HallNetwork::address(slaveByte); }
    QString hostAddress() const { return HallNetwork::address(hostByte); }
    bool done() const { return step == Step::Done; }
};

}  // namespace

class TestSlaveLateNetwork : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    std::vector<std::unique_ptr<Scene>> m_scenes;
    QElapsedTimer m_clock;
    std::unique_ptr<hallbox::Device> m_wake;

    void fail(Scene& scene, const QString& why)
    {
        scene.failure = why;
        scene.step = Step::Done;
    }

    void next(Scene& scene, Step step)
    {
        scene.step = step;
        scene.stepSince = m_clock.elapsed();
    }

    bool overdue(const Scene& scene, qint64 bound) const { return m_clock.elapsed() - scene.stepSince > bound; }

    // Moves the scene on as far as it can now.
    void advance(Scene& scene)
    {
        switch (scene.step) {
        case Step::CardDown:
            if (m_clock.elapsed() < scene.row.cardAfterMs)
                return;
            if (scene.row.card == PcCards::Down && !m_network.bringCardUp(scene.slavePc))
                return fail(scene, QStringLiteral("the card did not come up"));
            if (scene.row.card == PcCards::UpWithoutAddress
                && !m_network.addCardAddresses(scene.slavePc, {scene.slaveAddress()}))
                return fail(scene, QStringLiteral("the card got no address"));
            scene.cardAt = m_clock.elapsed();
            return next(scene, Step::Hello);
        case Step::Hello: {
            // The hello and the backup it is answered with; every MAC the row held meanwhile.
            const QVariantList row = scene.host->firstRow(
                QStringLiteral("select mac, proto_multimedia_control, config_backup from T_Terminal where ipv4_adress='%1'")
                    .arg(scene.slaveAddress()));
            const QString mac = row.value(0).toString();
            if (!mac.isEmpty() && !scene.macsSeen.contains(mac))
                scene.macsSeen << mac;
            const QByteArray backup = row.value(2).toByteArray();
            // The host's log line of the hello may reach this test after its row does.
            const int hellos = scene.host->count(QStringLiteral("终端名称是："));
            if (mac.isEmpty() || backup.isEmpty() || hellos == 0) {
                if (overdue(scene, kHelloWithinMs))
                    fail(scene, QStringLiteral("no hello and backup at the host %1 ms after the card came up")
                                    .arg(m_clock.elapsed() - scene.cardAt));
                return;
            }
            scene.helloAfterCardMs = m_clock.elapsed() - scene.cardAt;
            scene.storedHello = row.value(1).toByteArray();
            scene.hellosAtHost = hellos;
            protobuf_Data::Config_Upload upload;
            if (!MessageIo::parse(upload, backup))
                return fail(scene, QStringLiteral("the backup does not parse"));
            scene.backup = upload.tm_config();
            // The hall opens: its Wake-on-LAN names the MAC the hello gave.
            QUdpSocket panel;
            panel.writeDatagram("OPKG0101##", QHostAddress(scene.hostAddress()), 6123);
            return next(scene, Step::Opening);
        }
        case Step::Opening: {
            if (m_wake->data.contains(wakePacket(scene.cardMac))) {
                // A management client restores the backup with a new web address; the slave's
                // next hello finds the restore pending.
                protobuf_Data::Base_Config base = scene.backup;
                scene.restoredUrl = QStringLiteral("http://restored.example/%1").arg(scene.slaveByte);
                base.set_html5_url(scene.restoredUrl.toStdString());
                if (!sendBaseConfig(scene.hostAddress(), base))
                    return fail(scene, QStringLiteral("the host did not take the base configuration"));
                QUdpSocket panel;
                panel.writeDatagram(mmcm(kHello), QHostAddress(scene.slaveAddress()), 6123);
                return next(scene, Step::Restore);
            }
            if (overdue(scene, kStepWithinMs))
                fail(scene, QStringLiteral("the opening woke no %1").arg(scene.cardMac));
            return;
        }
        case Step::Restore: {
            const QVariantList row =
                scene.slave->firstRow(QStringLiteral("select config_value1 from T_Config where config_name='HTML5_URL'"));
            if (row.value(0).toString() == scene.restoredUrl)
                return next(scene, Step::Done);
            if (overdue(scene, kStepWithinMs))
                fail(scene, QStringLiteral("the restore was not taken: %1").arg(row.value(0).toString()));
            return;
        }
        case Step::Done:
            return;
        }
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
            scene->slaveByte = 60 + index;
            scene->hostByte = 80 + index;
            ++index;
            PcCards cards;
            cards.eth0 = row.card;
            if (row.otherCardFirst)
                cards.otherCardAddress = QStringLiteral("192.0.2.%1").arg(scene->slaveByte);
            if (row.bridged)
                cards.bridgeMac = kBridgeMac;
            cards.macvlan = row.macvlan;
            scene->slavePc = m_network.addPc({scene->slaveAddress()}, &error, cards);
            QVERIFY2(scene->slavePc >= 0, qPrintable(error));
            scene->hostPc = m_network.addPc({scene->hostAddress()}, &error);
            QVERIFY2(scene->hostPc >= 0, qPrintable(error));
            scene->cardMac = m_network.cardMac(scene->slavePc, QStringLiteral("eth0"));
            QVERIFY(!scene->cardMac.isEmpty());
            if (row.otherCardFirst) {
                scene->otherCardMac = m_network.cardMac(scene->slavePc, QStringLiteral("wlan0"));
                QVERIFY(!scene->otherCardMac.isEmpty() && scene->otherCardMac != scene->cardMac);
            }
            if (row.macvlan) {
                scene->otherCardMac = m_network.cardMac(scene->slavePc, QStringLiteral("mv0"));
                QVERIFY(!scene->otherCardMac.isEmpty() && scene->otherCardMac != scene->cardMac);
            }

            scene->host = std::make_unique<QuorvanePc>(QStringLiteral("host %1").arg(row.name));
            QVERIFY2(scene->host->install(m_network, scene->hostPc, &error), qPrintable(error));
            QVERIFY2(scene->host->sql({QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                                       QuorvanePc::terminal(QStringLiteral("slave"), scene->slaveByte, QString())},
                                      &error),
                     qPrintable(error));
            scene->slave = std::make_unique<QuorvanePc>(QStringLiteral("slave %1").arg(row.name));
            QVERIFY2(scene->slave->install(m_network, scene->slavePc, &error), qPrintable(error));
            const QString master = QuorvanePc::textSetting(QStringLiteral("center_control_Ipv4"), scene->hostAddress());
            QVERIFY2(scene->slave->sql({master}, &error), qPrintable(error));
            m_scenes.push_back(std::move(scene));
        }
    }

    void cleanupTestCase()
    {
        for (auto& scene : m_scenes) {
            scene->slave->stop();
            scene->host->stop();
        }
        m_scenes.clear();
    }

    void helloNamesTheCardThatReachesTheHost()
    {
        m_clock.start();
        m_wake = std::make_unique<hallbox::Device>(kWakePort, m_clock);
        QVERIFY(m_wake->isBound());
        QString error;
        for (auto& scene : m_scenes) {
            QVERIFY2(scene->host->start(&error), qPrintable(error));
            QVERIFY2(scene->host->waitForOutput(QStringLiteral("主机模式"), 60000), qPrintable(scene->host->output()));
        }
        m_clock.restart();
        for (auto& scene : m_scenes) {
            QVERIFY2(scene->slave->start(&error), qPrintable(error));
            scene->stepSince = m_clock.elapsed();
        }
        const auto allDone = [this] {
            for (const auto& scene : m_scenes) {
                if (!scene->done())
                    return false;
            }
            return true;
        };
        while (!allDone()) {
            for (auto& scene : m_scenes)
                advance(*scene);
            QTest::qWait(100);
        }

        QStringList failures;
        for (const auto& scene : m_scenes) {
            if (!scene->failure.isEmpty())
                failures << QString::fromLatin1(scene->row.name) + QStringLiteral(": ") + scene->failure;
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
        for (const auto& scene : m_scenes) {
            const QString name = QString::fromLatin1(scene->row.name);
            QCOMPARE(scene->macsSeen, QStringList{scene->cardMac});
            QCOMPARE(scene->backup.ipv4(), QHostAddress(scene->slaveAddress()).toIPv4Address());
            // The host keeps the first hello as it came: the card's MAC and address.
            protobuf_Data::Request_sn hello;
            QVERIFY(MessageIo::parse(hello, scene->storedHello));
            QCOMPARE(QString::fromStdString(hello.device_id()), scene->cardMac);
            QCOMPARE(QString::fromStdString(hello.ip_address()), scene->slaveAddress());
            // One hello before the opening; a second only when a loaded machine answered the
            // first after the link's wait.
            const int unanswered = scene->slave->count(QStringLiteral("中控主机尚未回复上线请求"));
            QVERIFY2(scene->hellosAtHost >= 1 && scene->hellosAtHost <= 1 + unanswered,
                     qPrintable(name + QStringLiteral(": %1 hellos").arg(scene->hellosAtHost)));
            if (scene->row.card == PcCards::Up)
                QVERIFY2(scene->slave->count(QStringLiteral("无法连接中控主机")) == 0, qPrintable(name));
            // The card taken is logged once (the start's and the hello's are the same card); a
            // second card first in the list is the start's, and is logged too.
            const int cardLines = scene->slave->count(QStringLiteral("本机网卡是"));
            QVERIFY2(cardLines == (scene->row.otherCardFirst ? 2 : 1),
                     qPrintable(name + QStringLiteral(": %1 card lines").arg(cardLines)));
            qInfo().noquote() << name << QStringLiteral(": hello %1 ms after the card came up").arg(scene->helloAfterCardMs);
        }
        // No opening woke the placeholder, nor a second card, nor a bridge, nor a macvlan.
        QVERIFY(!m_wake->data.contains(wakePacket(kPlaceholderMac)));
        QVERIFY(!m_wake->data.contains(wakePacket(kBridgeMac)));
        for (const auto& scene : m_scenes) {
            if (!scene->otherCardMac.isEmpty())
                QVERIFY(!m_wake->data.contains(wakePacket(scene->otherCardMac)));
        }
    }
};

int main(int argc, char** argv)
{
    // The side-by-side scenes run longer than QtTest's default bound on one test function.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "420000");
    QCoreApplication app(argc, argv);
    TestSlaveLateNetwork test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_slave_late_network.moc"
