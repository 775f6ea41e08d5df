// A flood of reload, schedule, switch and close datagrams on the UDP command thread while the
// main thread plays a schedule, runs close checks every 20 ms, flips terminals online and offline
// and writes settings: nothing may crash or race (the sanitizers watch), and every operation row
// must be stored.
#include "hall_control.h"
#include "helper_serial.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "powercontrol.h"
#include "schedule_fixture.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_server.h"
#include "udp_server.h"

#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using schedulefixture::UdpSink;

namespace {

constexpr quint16 kModulePort = 47101;
constexpr quint16 kScheduleSinkPort = 47102;
constexpr quint16 kCloseListPort = 47103;
constexpr int kRounds = 40;
constexpr int kTerminals = 8;

int rowCount()
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.exec(QStringLiteral("select count(*) from T_Log"));
    return query.next() ? query.value(0).toInt() : -1;
}

}  // namespace

class TestUdpStress : public QObject
{
    Q_OBJECT
private slots:
    void floodWhileTheMainThreadWorks()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        RecordingPower power;
        PowerControl::install(&power);
        Helper_Serial::setCommandGapMs(0);

        // Terminals on loopback addresses (their shutdown datagrams come back to this server as
        // catalogue commands), a switch whose module is connected, a close-hall row, a schedule.
        Helper_Sql::setAppDir(dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0));
        for (int i = 0; i < kTerminals; ++i) {
            M_Terminal row;
            row.setTerminalName(QStringLiteral("T%1").arg(i));
            row.setMac(QStringLiteral("02:00:00:00:00:%1").arg(i, 2, 10, QLatin1Char('0')));
            row.setIpv4Adress(QStringLiteral("127.0.0.%1").arg(i + 2));
            QVERIFY(sql->insertTerminal(&row));
        }
        M_Switch item;
        item.setIpComAddress(QStringLiteral("127.0.0.1"));
        item.setPortBaudrate(kModulePort);
        item.setCmdOpen(QStringLiteral("A1B2"));
        item.setCmdClose(QStringLiteral("C3D4"));
        QVERIFY(sql->insertSwitch(&item));
        M_Forward close;
        close.setFunctionNumber(M_Forward::BeforeClosing | M_Forward::Udp);
        close.setUdpAddress(QStringLiteral("127.0.0.1"));
        close.setUdpPort(kCloseListPort);
        close.setForwardCmd(QStringLiteral("CLOSE-HALL"));
        QVERIFY(sql->insertForward(&close));
        QList<schedulefixture::PointRow> points;
        for (int sn = 1; sn <= 20; ++sn)
            points << schedulefixture::PointRow{
                sn, 5, schedulefixture::entry(1, QStringLiteral("127.0.0.1"), kScheduleSinkPort, "5044")};
        QVERIFY(schedulefixture::storeTimers({{1, true, points}}));

        SysEnvironment* env = SysEnvironment::instance();
        env->init(dir.path());
        HallControl control(env);
        env->Refresh_button();
        env->setFunction_Number(Udp_Server::kScheduleBit | 0x200);

        UdpSink scheduleSink(kScheduleSinkPort);
        UdpSink closeList(kCloseListPort);
        int scheduled = 0;
        int closeLists = 0;
        connect(&scheduleSink.socket(), &QUdpSocket::readyRead, this, [&] {
            while (scheduleSink.socket().hasPendingDatagrams())
                scheduled += scheduleSink.socket().receiveDatagram().isValid() ? 1 : 0;
        });
        connect(&closeList.socket(), &QUdpSocket::readyRead, this, [&] {
            while (closeList.socket().hasPendingDatagrams())
                closeLists += closeList.socket().receiveDatagram().isValid() ? 1 : 0;
        });

        Udp_Server* server = Udp_Server::instance();
        server->setTimings({20, 10, 10});
        server->start();
        QTRY_VERIFY(server->isBound());
        Tcp_Server::instance()->startListening();
        QTRY_VERIFY(Tcp_Server::instance()->isListening());
        QTcpSocket module;
        QVERIFY(module.bind(QHostAddress::LocalHost, kModulePort));
        module.connectToHost(QHostAddress::LocalHost, Tcp_Server::kPort);
        QTRY_COMPARE(Tcp_Server::instance()->clientCount(), 1);
        connect(&module, &QTcpSocket::readyRead, this, [&] { module.readAll(); });

        // The main thread's own work: terminals going online and offline as the message server
        // flips them, and settings written.
        int flips = 0;
        QTimer busy;
        connect(&busy, &QTimer::timeout, this, [&] {
            ++flips;
            Tcp_MessagePush_Server::setTerminalOnline(QHostAddress(QStringLiteral("127.0.0.%1").arg(flips % kTerminals + 2)).toIPv4Address(),
                                                      flips % 3 != 0);
            env->setUser_Name(QStringLiteral("operator %1").arg(flips % 5));
        });
        busy.start(2);

        // Each round: rows for RFCC, BKSW, INLI, OPKG, OPBG and Send; none for the others. The
        // opening comes before the close: a round's close run finishes, or the next round's
        // opening ends it, and the last round's finishes.
        const QList<QByteArray> round = {"RFCC0101##", QByteArray::fromHex("1A2C500100"), "fens##1", "BKSW0101##",
                                         "fenx##1##",  "INLI0101##", "OPKG0101##",  "BKCC0101##",
                                         "OPBG0101##", "Send000000", "RSTM0101##", "SOAD0104##"};
        const int rowsPerRound = 8;
        const int before = rowCount();
        QUdpSocket sender;
        for (int i = 0; i < kRounds; ++i) {
            for (const QByteArray& datagram : round)
                sender.writeDatagram(datagram, QHostAddress::LocalHost, Udp_Server::kPort);
            // One round at a time, so the socket's buffer never drops a datagram.
            QTRY_COMPARE_WITH_TIMEOUT(rowCount() - before, (i + 1) * rowsPerRound, 30000);
        }
        busy.stop();
        QTRY_VERIFY_WITH_TIMEOUT(closeLists > 0, 10000);
        QVERIFY(scheduled > 0);
        // The power-off goes once the close list's last command has ended, which on a busy
        // machine may be a while after its first datagram arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!power.calls().isEmpty(), 30000);
        QCOMPARE(rowCount() - before, kRounds * rowsPerRound);

        server->stopServing(10000);
        QVERIFY(server->isFinished());
        PowerControl::install(nullptr);
        Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs);
    }
};

QTEST_GUILESS_MAIN(TestUdpStress)
#include "tst_udp_stress.moc"
