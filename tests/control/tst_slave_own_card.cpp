// The requests that name this PC (the hello, the configuration upload, the restores, the media
// lists and downloads) name the card that carries the link's connection to the master, as it is
// when they go. Here this PC has two cards, and the first in the system's list is not the one
// the master is reached through: a PC with Wi-Fi beside Ethernet, or a virtual bridge. Also an
// address on a bridge (the port's MAC wakes the PC) and on a macvlan (the card's beneath it), a
// master on this PC reached through loopback, and a card swapped while the connection lives on.
#include "captured_log.h"
#include "link_fixture.h"
#include "local_card.h"

#include <QtTest>

using namespace slavefixture;

namespace {

const QString kFirstCard = QStringLiteral("wlan0");
const QString kFirstAddress = QStringLiteral("192.0.2.7");
const QString kHallCard = QStringLiteral("eth0");
const QString kHallAddress = QStringLiteral("198.51.100.5");
const QString kPlaceholderMac = QStringLiteral("aa:bb:cc:dd:ee:ff");
// A bridge over the PC's card with a MAC of its own, as systemd's persistent MAC policy gives one.
const QString kBridge = QStringLiteral("br0");
const QString kBridgeMac = QStringLiteral("02:00:00:00:00:22");
const QString kBridgeAddress = QStringLiteral("203.0.113.2");
const QString kPort = QStringLiteral("eth2");
// A macvlan over a card, given the PC's address by a container or virtual machine tool.
const QString kMacvlan = QStringLiteral("mv0");
const QString kMacvlanAddress = QStringLiteral("198.18.0.2");
// The kernel tells a card's link coming or going within a second or so; a loaded machine later.
constexpr int kCarrierMs = 20000;
constexpr quint16 kMasterPort = Helper_Message_Push_Slave::kMasterPort;

quint32 number(const QString& address)
{
    return QHostAddress(address).toIPv4Address();
}

// The MAC of the first card that is up, running and not loopback, in the system's order.
QString firstRunningCardMac()
{
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning)
            && !(flags & QNetworkInterface::IsLoopBack) && !nic.hardwareAddress().isEmpty())
            return nic.hardwareAddress().toLower();
    }
    return QString();
}

}  // namespace

class TestSlaveOwnCard : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;
    QString m_hallMac;
    QString m_firstMac;

    // The payload of the master's last request of that type.
    QByteArray lastPayload(quint32 type) const
    {
        for (int i = m_run.master->requests.size() - 1; i >= 0; --i) {
            if (m_run.master->requests.at(i).type == type)
                return m_run.master->requests.at(i).payload;
        }
        return QByteArray();
    }

    bool waitForRequest(quint32 type, int count = 1)
    {
        return QTest::qWaitFor([&] { return m_run.master->types().count(type) >= count; }, 20000);
    }

    // A master answering everything at that address, and the link's start: its hello and, no
    // update pending, the upload that follows it.
    bool startWithMaster(const QHostAddress& address)
    {
        m_run.master = std::make_unique<FakeMaster>();
        if (!m_run.master->listen(kMasterPort, address))
            return false;
        m_run.master->setRule(answerAll(0));
        m_run.startLink();
        return waitForRequest(H) && waitForRequest(U);
    }

    // The master's last hello; an empty one when it does not parse.
    protobuf_Data::Request_sn lastHello() const
    {
        protobuf_Data::Request_sn hello;
        if (!MessageIo::parse(hello, lastPayload(H)))
            hello.Clear();
        return hello;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(localcard::add(kFirstCard, kFirstAddress));
        QVERIFY(localcard::add(kHallCard, kHallAddress));
        m_firstMac = localcard::mac(kFirstCard);
        m_hallMac = localcard::mac(kHallCard);
        QVERIFY(!m_hallMac.isEmpty() && m_hallMac != m_firstMac);
        // The PC's first address is the other card's.
        QCOMPARE(SysEnvironment::localIpv4(), kFirstAddress);
        QVERIFY(m_run.slave.start());
        m_run.slave.env->setCenter_control_Ipv4(kHallAddress);
    }

    void cleanupTestCase()
    {
        m_run.stopAll();
        m_run.slave.stop();
    }

    void cardMac_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("card");
        QTest::newRow("the hall card's address") << kHallAddress << kHallCard;
        QTest::newRow("the other card's address") << kFirstAddress << kFirstCard;
        QTest::newRow("loopback: the first running card") << QStringLiteral("127.0.0.1") << QString();
        QTest::newRow("an address no card holds: the first running card") << QStringLiteral("203.0.113.9") << QString();
        QTest::newRow("no address: the first running card") << QString() << QString();
    }

    void cardMac()
    {
        QFETCH(QString, address);
        QFETCH(QString, card);
        const QString expected = card.isEmpty() ? firstRunningCardMac() : localcard::mac(card);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(SysEnvironment::cardMac(QHostAddress(address)), expected);
        const OwnCard own = OwnCard::forAddress(QHostAddress(address));
        QCOMPARE(own.mac, expected);
        QCOMPARE(own.address(), address);
        QCOMPARE(own.ipv4, QHostAddress(address).toIPv4Address());
    }

    // The address sits on a bridge over the PC's card (a PC that bridges it for a virtual machine
    // or a container): the MAC that wakes the PC is the port's while the port is up with its link,
    // and the bridge's own when no port is.
    void bridgeCard_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("portMac");
        QTest::newRow("the port up with its link: the port's") << QStringLiteral("live") << true;
        QTest::newRow("the port's link gone: the bridge's own") << QStringLiteral("link gone") << false;
        QTest::newRow("the port down: the bridge's own") << QStringLiteral("down") << false;
        QTest::newRow("no port: the bridge's own") << QString() << false;
    }

    void bridgeCard()
    {
        QFETCH(QString, port);
        QFETCH(bool, portMac);
        QVERIFY(localcard::addBridge(kBridge, kBridgeMac, kBridgeAddress));
        const auto removeBridge = qScopeGuard([] {
            localcard::remove(kPort);
            localcard::remove(kBridge);
        });
        if (!port.isEmpty()) {
            QVERIFY(localcard::add(kPort));
            QVERIFY(localcard::setPortOf(kPort, kBridge));
            if (port == QLatin1String("link gone"))
                QVERIFY(localcard::setUp(kPort + QLatin1Char('p'), false));
            else if (port == QLatin1String("down"))
                QVERIFY(localcard::setUp(kPort, false));
        }
        const QString expected = portMac ? localcard::mac(kPort) : kBridgeMac;
        QVERIFY(!expected.isEmpty());
        // The kernel tells a carrier's change with a delay.
        QTRY_COMPARE_WITH_TIMEOUT(SysEnvironment::cardMac(QHostAddress(kBridgeAddress)), expected, kCarrierMs);
        const OwnCard own = OwnCard::forConnection(QHostAddress(kBridgeAddress));
        QCOMPARE(own.mac, expected);
        QCOMPARE(own.address(), kBridgeAddress);
    }

    // The card a look-up takes is logged once, and again each time it changes.
    void theCardTakenIsLoggedWhenItChanges()
    {
        QVERIFY(localcard::addBridge(kBridge, kBridgeMac, kBridgeAddress));
        QVERIFY(localcard::add(kPort));
        const auto removeBridge = qScopeGuard([] {
            localcard::remove(kPort);
            localcard::remove(kBridge);
        });
        QVERIFY(localcard::setPortOf(kPort, kBridge));
        const QString portMac = localcard::mac(kPort);
        CapturedLog log;
        const auto lookUp = [](int times) {
            QString mac;
            for (int i = 0; i < times; ++i)
                mac = SysEnvironment::cardMac(QHostAddress(kBridgeAddress));
            return mac;
        };
        // Until the port's link is up, the bridge's own MAC may be taken first.
        QTRY_COMPARE_WITH_TIMEOUT(lookUp(3), portMac, kCarrierMs);
        QCOMPARE(log.holding(portMac).size(), 1);
        QVERIFY2(log.holding(portMac).first().contains(kPort) && log.holding(portMac).first().contains(kBridge),
                 qPrintable(log.holding(portMac).first()));
        const int bridgeLines = log.holding(kBridgeMac).size();
        QVERIFY(localcard::setUp(kPort, false));
        QTRY_COMPARE_WITH_TIMEOUT(lookUp(3), kBridgeMac, kCarrierMs);
        QCOMPARE(log.holding(kBridgeMac).size(), bridgeLines + 1);
        QVERIFY(localcard::setUp(kPort, true));
        QTRY_COMPARE_WITH_TIMEOUT(lookUp(3), portMac, kCarrierMs);
        QCOMPARE(log.holding(portMac).size(), 2);
        QCOMPARE(log.holding(kBridgeMac).size(), bridgeLines + 1);
    }

    // The address sits on a macvlan, over the card or over a bridge over it: the MAC that wakes
    // the PC, and the one the hello names, is that of the card beneath (the bridge's port).
    void macvlanCard_data()
    {
        QTest::addColumn<bool>("overBridge");
        QTest::newRow("a macvlan over the hall card: the card's") << false;
        QTest::newRow("a macvlan over a bridge over a card: the port's") << true;
    }

    void macvlanCard()
    {
        QFETCH(bool, overBridge);
        const auto removeCards = qScopeGuard([] {
            localcard::remove(kMacvlan);
            localcard::remove(kPort);
            localcard::remove(kBridge);
        });
        CapturedLog log;
        QString expected = m_hallMac;
        if (overBridge) {
            QVERIFY(localcard::addBridge(kBridge, kBridgeMac));
            QVERIFY(localcard::add(kPort));
            QVERIFY(localcard::setPortOf(kPort, kBridge));
            expected = localcard::mac(kPort);
        }
        const QString beneath = overBridge ? kBridge : kHallCard;
        QVERIFY(localcard::addOn(kMacvlan, beneath, QStringLiteral("macvlan"), kMacvlanAddress));
        QVERIFY(!expected.isEmpty() && localcard::mac(kMacvlan) != expected);
        // The kernel tells a port's carrier with a delay.
        QTRY_COMPARE_WITH_TIMEOUT(SysEnvironment::cardMac(QHostAddress(kMacvlanAddress)), expected, kCarrierMs);

        m_run.slave.env->setCenter_control_Ipv4(kMacvlanAddress);
        const auto backToTheHall = qScopeGuard([this] { m_run.slave.env->setCenter_control_Ipv4(kHallAddress); });
        QVERIFY(startWithMaster(QHostAddress(kMacvlanAddress)));
        const protobuf_Data::Request_sn hello = lastHello();
        QCOMPARE(QString::fromStdString(hello.device_id()), expected);
        QCOMPARE(QString::fromStdString(hello.ip_address()), kMacvlanAddress);
        m_run.stopAll();
        // One line names the macvlan, the card beneath and its MAC, however often it was looked up.
        const QStringList lines = log.holding(expected);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(kMacvlan) && lines.first().contains(beneath), qPrintable(lines.first()));
    }

    // Made while the link is not connected, a hello names the PC's first card; it goes from the
    // hall card, and so do the requests that follow it.
    void requestsNameTheCardTheyGoFrom()
    {
        QVERIFY(startWithMaster(QHostAddress(kHallAddress)));
        protobuf_Data::Request_sn hello = lastHello();
        QCOMPARE(QString::fromStdString(hello.device_id()), m_hallMac);
        QCOMPARE(QString::fromStdString(hello.ip_address()), kHallAddress);
        protobuf_Data::Config_Upload upload;
        QVERIFY(MessageIo::parse(upload, lastPayload(U)));
        QCOMPARE(upload.tm_config().ipv4(), number(kHallAddress));

        // A hello made now, as the hello command makes it, names the first card until it goes.
        BaseMessage2* again = SlaveRequests::create(H, m_run.link);
        QVERIFY(MessageIo::parse(hello, payloadOf(again->requestFrame())));
        QCOMPARE(QString::fromStdString(hello.device_id()), m_firstMac);
        QCOMPARE(QString::fromStdString(hello.ip_address()), kFirstAddress);
        const quint32 sequence = again->requestSeq();
        m_run.link->Append(again);
        BaseMessage2* list = SlaveRequests::create(V, m_run.link);
        m_run.link->Append(list);
        m_run.link->Append(SlaveRequests::create(F, m_run.link));
        Msg_File_Download* download = SlaveMedia::newDownload(SlaveMedia::Kind::Video, m_run.link);
        download->buildRequest(QStringLiteral("a.mp4"), QByteArray(32, 'a'));
        m_run.link->Append(download);
        QVERIFY(waitForRequest(H, 2));
        QVERIFY(waitForRequest(SlaveRequests::kVideoDownload));

        QVERIFY(MessageIo::parse(hello, lastPayload(H)));
        QCOMPARE(QString::fromStdString(hello.device_id()), m_hallMac);
        QCOMPARE(QString::fromStdString(hello.ip_address()), kHallAddress);
        // Made anew for the card, it keeps its sequence number.
        QCOMPARE(m_run.master->requests.at(m_run.master->types().lastIndexOf(H)).seq, sequence);
        protobuf_Data::Video_Update videoList;
        QVERIFY(MessageIo::parse(videoList, lastPayload(V)));
        QCOMPARE(videoList.ipv4(), number(kHallAddress));
        protobuf_Data::Forward_Control_Update forwards;
        QVERIFY(MessageIo::parse(forwards, lastPayload(F)));
        QCOMPARE(forwards.ipv4(), number(kHallAddress));
        protobuf_Data::Video_File_Download file;
        QVERIFY(MessageIo::parse(file, lastPayload(SlaveRequests::kVideoDownload)));
        QCOMPARE(file.ipv4(), number(kHallAddress));
        QCOMPARE(file.file_name(), std::string("a.mp4"));
        QCOMPARE(file.file_md5(), std::string(32, 'a'));
        m_run.stopAll();
    }

    // The base restore takes the master's settings only when they name the address the request
    // went from.
    void baseRestoreComparesWithTheAddressItWentFrom_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("taken");
        QTest::newRow("the hall card's address") << kHallAddress << true;
        QTest::newRow("the PC's first address") << kFirstAddress << false;
        QTest::newRow("none") << QString() << false;
    }

    void baseRestoreComparesWithTheAddressItWentFrom()
    {
        QFETCH(QString, named);
        QFETCH(bool, taken);
        const QString url = QStringLiteral("http://restored.example/%1").arg(QTest::currentDataTag());
        m_run.master = std::make_unique<FakeMaster>();
        QVERIFY(m_run.master->listen(kMasterPort, QHostAddress(kHallAddress)));
        m_run.master->setRule([named, url](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == B) {
                protobuf_Data::Base_Config base;
                base.set_ipv4(named.isEmpty() ? 0 : QHostAddress(named).toIPv4Address());
                base.set_center_control_ipv4(kHallAddress.toStdString());
                base.set_html5_url(url.toStdString());
                answer.payload = bytes(base);
            }
            return answer;
        });
        const QString before = m_run.slave.env->getHTML5_URL();
        m_run.startLink();
        m_run.link->Append(SlaveRequests::create(B, m_run.link));
        QVERIFY(QTest::qWaitFor([&] { return m_run.finished.contains(qMakePair(B, int(Helper_Message_Push_Slave::ReplyRead))); },
                                20000));
        QCOMPARE(m_run.slave.env->getHTML5_URL(), taken ? url : before);
        m_run.stopAll();
    }

    // The master is this PC, reached through loopback, which is no card's: the requests carry
    // the PC's own address (its first) and the first running card's MAC.
    void overLoopbackThePcsOwnAddress()
    {
        m_run.slave.env->setCenter_control_Ipv4(QStringLiteral("127.0.0.1"));
        const auto backToTheHall = qScopeGuard([this] { m_run.slave.env->setCenter_control_Ipv4(kHallAddress); });
        QVERIFY(startWithMaster(QHostAddress::LocalHost));
        m_run.link->Append(SlaveRequests::create(V, m_run.link));
        QVERIFY(waitForRequest(V));

        const protobuf_Data::Request_sn hello = lastHello();
        QCOMPARE(QString::fromStdString(hello.ip_address()), kFirstAddress);
        QCOMPARE(QString::fromStdString(hello.device_id()), firstRunningCardMac());
        protobuf_Data::Config_Upload upload;
        QVERIFY(MessageIo::parse(upload, lastPayload(U)));
        QCOMPARE(upload.tm_config().ipv4(), number(kFirstAddress));
        protobuf_Data::Video_Update videoList;
        QVERIFY(MessageIo::parse(videoList, lastPayload(V)));
        QCOMPARE(videoList.ipv4(), number(kFirstAddress));
        m_run.stopAll();
    }

    // The hall address moves to another card while the link's connection to the master lives on
    // (a card swapped): the next hello, the hello command's, names the new card.
    void aCardSwappedUnderALiveConnection()
    {
        const QString newCard = QStringLiteral("eth1");
        QVERIFY(startWithMaster(QHostAddress(kHallAddress)));
        QCOMPARE(QString::fromStdString(lastHello().device_id()), m_hallMac);

        QVERIFY(localcard::add(newCard));
        const QString newMac = localcard::mac(newCard);
        CapturedLog log;
        bool moved = false;
        const auto putBack = qScopeGuard([&] {
            if (moved)
                localcard::moveAddress(kHallAddress, newCard, kHallCard);
            localcard::remove(newCard);
        });
        moved = localcard::moveAddress(kHallAddress, kHallCard, newCard);
        QVERIFY(moved);
        m_run.command(H);
        QVERIFY(waitForRequest(H, 2));
        QVERIFY(waitForRequest(U, 2));

        const protobuf_Data::Request_sn hello = lastHello();
        QCOMPARE(QString::fromStdString(hello.device_id()), newMac);
        QCOMPARE(QString::fromStdString(hello.ip_address()), kHallAddress);
        // The card taken changed: one line, for the hello and the upload after it.
        QCOMPARE(log.holding(newMac).size(), 1);
        // On the connection the first hello went on.
        const QList<quint32> types = m_run.master->types();
        QCOMPARE(m_run.master->requests.at(types.lastIndexOf(H)).connection,
                 m_run.master->requests.at(types.indexOf(H)).connection);
        m_run.stopAll();
    }

    // Cards whose link is gone (cables out), then cards switched off: no network address counts,
    // and a request names the placeholder MAC unless its card can be told by its address.
    void noCardRunning_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("links gone") << QStringLiteral("p");
        QTest::newRow("cards down") << QString();
    }

    void noCardRunning()
    {
        QFETCH(QString, suffix);
        for (const QString& card : {kFirstCard, kHallCard})
            QVERIFY(localcard::setUp(card + suffix, false));
        QTRY_VERIFY(!SysEnvironment::hasNetworkAddress());
        QCOMPARE(SysEnvironment::localIpv4(), QStringLiteral("127.0.0.1"));
        QCOMPARE(SysEnvironment::cardMac(QHostAddress(kHallAddress)), m_hallMac);
        QCOMPARE(SysEnvironment::cardMac(QHostAddress()), kPlaceholderMac);
        QCOMPARE(SysEnvironment::hostMac(), kPlaceholderMac);
        for (const QString& card : {kFirstCard, kHallCard})
            QVERIFY(localcard::setUp(card + suffix, true));
        QTRY_VERIFY(SysEnvironment::hasNetworkAddress());
    }
};

QTEST_GUILESS_MAIN(TestSlaveOwnCard)
#include "tst_slave_own_card.moc"
