// Wake-on-LAN of a large hall: 400 terminals on a /22, woken by an opening taken on the host's
// own UDP 6123. This test's namespace is the host, with its card hall0 (a veth) on the hall's
// bridge; one PC on the bridge catches every packet with the address it came from. A card paced
// to 1 Mbit/s fills the send buffer long before the last packet, and every packet still goes
// out; a second card of the host on the same network (Wi-Fi beside the cable) leaves each packet
// going once, out of the card the host's routes choose.
#include "captured_log.h"
#include "hall_control.h"
#include "hall_network.h"
#include "hall_runs_fixture.h"
#include "helper_sql.h"
#include "m_terminal.h"
#include "run_command.h"
#include "sysenvironment.h"
#include "udp_server.h"
#include "wake_drain.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/socket.h>

namespace {

constexpr int kTerminals = 400;
const QString kHostAddress = QStringLiteral("10.77.0.1");
const QString kWifiAddress = QStringLiteral("10.77.0.2");
const QString kCatcherAddress = QStringLiteral("10.77.0.250");
const QString kHallBroadcast = QStringLiteral("10.77.3.255");
const QString kFailureLine = QStringLiteral("网络唤醒智能终端失败");
const QString kOpenedLine = QStringLiteral("展馆开启完毕");
const QByteArray kMarker = QByteArrayLiteral("MARKER");

QString terminalAddress(int i)
{
    return QStringLiteral("10.77.%1.%2").arg(1 + i / 200).arg(10 + i % 200);
}

QString terminalMac(int i)
{
    return QStringLiteral("02:00:00:77:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
}

// The word after `key` in `ip route get` output ("dev", "src").
QString routeWord(const QString& destination, const QString& key)
{
    QString output;
    if (!runCommand({"ip", "route", "get", destination}, &output))
        return QString();
    const QStringList words = output.simplified().split(QLatin1Char(' '));
    const int at = int(words.indexOf(key));
    return at >= 0 && at + 1 < words.size() ? words.at(at + 1) : QString();
}

bool isLive(const QString& card)
{
    return QNetworkInterface::interfaceFromName(card).flags().testFlag(QNetworkInterface::IsRunning);
}

}  // namespace

class TestHallWake : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    HallNetwork m_network;
    SysEnvironment* m_env = nullptr;
    std::unique_ptr<HallControl> m_control;
    Udp_Server* m_server = nullptr;
    QUdpSocket m_catcher;  // inside the catcher PC
    QList<QByteArray> m_packets;
    QList<QHostAddress> m_senders;
    int m_markers = 0;
    QSet<QByteArray> m_expected;

    // A card of this namespace on the hall's bridge (its far end a port of the bridge), up.
    static bool addHallCard(const QString& name, const QString& address)
    {
        const QString port = name + QLatin1Char('p');
        return runCommand({"ip", "link", "add", name, "type", "veth", "peer", "name", port})
               && runCommand({"ip", "link", "set", port, "master", HallNetwork::kBridge, "up"})
               && runCommand({"ip", "address", "add", address + QStringLiteral("/22"), "dev", name})
               && runCommand({"ip", "link", "set", name, "up"});
    }

    // One opening, its packets kept in m_packets; false when it did not end in time. Once it has
    // logged its end, a marker goes out of each of the host's cards on the hall's network: it
    // queues behind every packet of the opening on that card, so when all markers are in, so is
    // every packet.
    bool open(QStringList* lines)
    {
        m_packets.clear();
        m_senders.clear();
        m_markers = 0;
        CapturedLog log;
        hallruns::sendToOwnPort("OPKG0101##");
        if (!QTest::qWaitFor([&] { return !log.holding(kOpenedLine).isEmpty(); }, 60000))
            return false;
        *lines = log.taken();
        QUdpSocket marker;
        marker.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
        int cards = 0;
        for (const char* card : {"hall0", "wifi0"}) {
            if (!isLive(QLatin1String(card)))
                continue;
            QNetworkDatagram datagram(kMarker, QHostAddress(kHallBroadcast), WakeDrain::kPort);
            datagram.setInterfaceIndex(uint(QNetworkInterface::interfaceIndexFromName(QLatin1String(card))));
            if (marker.writeDatagram(datagram) != kMarker.size())
                return false;
            ++cards;
        }
        return QTest::qWaitFor([&] { return m_markers == cards; }, 30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_network.create(QString(), &error), qPrintable(error));
        QVERIFY(addHallCard(QStringLiteral("hall0"), kHostAddress));
        const int catcher = m_network.addPcWithCards({{QStringLiteral("eth0"), QString(), {kCatcherAddress + "/22"}}}, &error);
        QVERIFY2(catcher >= 0, qPrintable(error));
        bool bound = false;
        QVERIFY(m_network.insidePc(catcher, [&] { bound = m_catcher.bind(QHostAddress::AnyIPv4, WakeDrain::kPort); }));
        QVERIFY(bound);
        // Room for every packet of an opening at once: none is lost here.
        const int bytes = 8 << 20;
        QVERIFY(::setsockopt(int(m_catcher.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0);
        connect(&m_catcher, &QUdpSocket::readyRead, this, [this] {
            while (m_catcher.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_catcher.receiveDatagram();
                if (datagram.data() == kMarker) {
                    ++m_markers;
                    continue;
                }
                m_packets << datagram.data();
                m_senders << datagram.senderAddress();
            }
        });
        QTRY_VERIFY(isLive(QStringLiteral("hall0")));

        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0));
        for (int i = 0; i < kTerminals; ++i) {
            M_Terminal row;
            row.setTerminalName(QStringLiteral("T%1").arg(i));
            row.setMac(terminalMac(i));
            row.setIpv4Adress(terminalAddress(i));
            QVERIFY(sql->insertTerminal(&row));
            m_expected.insert(Udp_Server::wakeOnLanPacket(terminalMac(i)));
        }
        // A terminal without an address: its packet goes to every network of the host.
        M_Terminal unaddressed;
        unaddressed.setTerminalName(QStringLiteral("NoAddress"));
        unaddressed.setMac(terminalMac(kTerminals));
        QVERIFY(sql->insertTerminal(&unaddressed));
        m_expected.insert(Udp_Server::wakeOnLanPacket(terminalMac(kTerminals)));

        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        QCOMPARE(m_env->terminalsSnapshot().size(), kTerminals);
        m_control = std::make_unique<HallControl>(m_env);
        m_env->Refresh_button();
        m_server = hallruns::startServers(Udp_Server::Timings());
        QVERIFY(m_server);
    }

    void cleanupTestCase()
    {
        m_server->stopServing(10000);
        QVERIFY(m_server->isFinished());
    }

    // The card is paced to 1 Mbit/s: an opening's packets fill the socket's send buffer many
    // times over. Every terminal's packet goes out, each once, and no failure is logged; twice,
    // as each opening wakes the hall anew.
    void aSlowCardWakesEveryTerminal()
    {
        QVERIFY(runCommand({"tc", "qdisc", "add", "dev", "hall0", "root", "tbf", "rate", "1mbit", "burst", "1600", "latency",
                     "400ms"}));
        for (int opening = 1; opening <= 2; ++opening) {
            QStringList lines;
            QVERIFY(open(&lines));
            QCOMPARE(lines.filter(kFailureLine), QStringList());
            QCOMPARE(m_packets.size(), m_expected.size());
            QCOMPARE(QSet<QByteArray>(m_packets.cbegin(), m_packets.cend()), m_expected);
        }
        QVERIFY(runCommand({"tc", "qdisc", "del", "dev", "hall0", "root"}));
    }

    // Two cards of the host on the hall's network: each packet goes once, out of the card the
    // routes use for the network, whichever of the two that is.
    void twoCardsOnOneNetworkSendOncePerTerminal_data()
    {
        QTest::addColumn<bool>("swapRoutes");
        QTest::newRow("the routes as the cards came") << false;
        QTest::newRow("the routes prefer the other card") << true;
    }

    void twoCardsOnOneNetworkSendOncePerTerminal()
    {
        QFETCH(bool, swapRoutes);
        if (!isLive(QStringLiteral("wifi0"))) {
            QVERIFY(addHallCard(QStringLiteral("wifi0"), kWifiAddress));
            QTRY_VERIFY(isLive(QStringLiteral("wifi0")));
        }
        if (swapRoutes) {
            // The card the routes use now gets a worse route: the other one takes over.
            const QString card = routeWord(terminalAddress(0), QStringLiteral("dev"));
            const QString source = card == QLatin1String("hall0") ? kHostAddress : kWifiAddress;
            QVERIFY(runCommand({"ip", "route", "del", "10.77.0.0/22", "dev", card}));
            QVERIFY(runCommand({"ip", "route", "add", "10.77.0.0/22", "dev", card, "src", source, "metric", "500"}));
            QVERIFY(routeWord(terminalAddress(0), QStringLiteral("dev")) != card);
        }
        const QHostAddress routed(routeWord(terminalAddress(0), QStringLiteral("src")));
        QVERIFY(routed == QHostAddress(kHostAddress) || routed == QHostAddress(kWifiAddress));

        QStringList lines;
        QVERIFY(open(&lines));
        QCOMPARE(lines.filter(kFailureLine), QStringList());
        QCOMPARE(m_packets.size(), m_expected.size());
        QCOMPARE(QSet<QByteArray>(m_packets.cbegin(), m_packets.cend()), m_expected);
        QCOMPARE(QSet<QHostAddress>(m_senders.cbegin(), m_senders.cend()), QSet<QHostAddress>{routed});
        QCOMPARE(lines.filter(QStringLiteral("发往 ") + kHallBroadcast).size(), m_expected.size());
    }
};

QTEST_GUILESS_MAIN(TestHallWake)
#include "tst_hall_wake.moc"
