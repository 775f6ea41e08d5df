// The UDP command server's code table against the running server on port 6123: each code's
// operation row (or none) and its action, seen where it lands: the settings, the fake internet
// server, the far end of a serial line, the modules connected to TCP 5000 and the catalogue.
//
// Datagrams are handled one at a time, so after each case a marker datagram ("SOAD0104##",
// which the catalogue turns into a datagram to Lumivar's port) shows that everything before it
// has been handled, including the work it queued for the main thread.
#include "captured_log.h"
#include "fake_internet_server.h"
#include "framecodec.h"
#include "hall_control.h"
#include "helper_message_push.h"
#include "helper_serial.h"
#include "helper_sql.h"
#include "m_switch.h"
#include "powercontrol.h"
#include "pty_pair.h"
#include "schedule_fixture.h"
#include "sysenvironment.h"
#include "tcp_server.h"
#include "timer_point.h"
#include "udp_server.h"

#include <QDateTime>
#include <QSerialPort>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using schedulefixture::UdpSink;

namespace {

constexpr quint16 kModulePort = 47003;      // switch 3's module connects from this port
constexpr quint16 kOtherModulePort = 47005;  // a module that belongs to no configured switch
constexpr quint16 kScheduleSinkPort = 47010;
constexpr quint32 kLogin = 0x50010001;
const QByteArray kMarker = QByteArrayLiteral("SOAD0104##");

struct LogRow
{
    QString userName;
    QString tag;
    QString tip;
    QString code;
    qint64 time;
};

quint32 codeOf(const char* text)
{
    return quint32(uchar(text[0])) << 24 | quint32(uchar(text[1])) << 16 | quint32(uchar(text[2])) << 8
           | quint32(uchar(text[3]));
}

}  // namespace

class TestUdpServer : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    SysEnvironment* m_env = nullptr;
    std::unique_ptr<HallControl> m_control;
    RecordingPower m_power;
    FakeInternetServer m_internet;
    Udp_Server* m_server = nullptr;
    PtyPair m_serial;
    std::unique_ptr<QSerialPort> m_device;
    std::unique_ptr<UdpSink> m_lumivar;
    QTcpSocket m_module;
    QTcpSocket m_otherModule;
    QUdpSocket m_sender;
    QList<QByteArray> m_beforeMarker;

    void send(const QByteArray& datagram)
    {
        m_sender.writeDatagram(datagram, QHostAddress::LocalHost, Udp_Server::kPort);
    }

    // Sends the marker and waits for it; what reached Lumivar's port before it is kept in
    // m_beforeMarker.
    bool settle()
    {
        send(kMarker);
        m_beforeMarker.clear();
        for (int i = 0; i < 100; ++i) {
            if (!m_lumivar->socket().hasPendingDatagrams())
                m_lumivar->socket().waitForReadyRead(100);
            while (m_lumivar->socket().hasPendingDatagrams()) {
                const QByteArray data = m_lumivar->socket().receiveDatagram().data();
                if (data == kMarker) {
                    // The main thread's work queued before the marker's command has run.
                    QCoreApplication::processEvents();
                    return true;
                }
                m_beforeMarker << data;
            }
            QCoreApplication::processEvents();
        }
        return false;
    }

    static int lastSn()
    {
        QSqlQuery query = Helper_Sql::instance()->newQuery();
        query.exec(QStringLiteral("select max(sn) from T_Log"));
        return query.next() ? query.value(0).toInt() : 0;
    }

    static QList<LogRow> rowsAfter(int sn)
    {
        QList<LogRow> rows;
        QSqlQuery query = Helper_Sql::instance()->newQuery();
        query.prepare(QStringLiteral("select user_name, operator_name, tip_message, message_code, operator_time "
                                     "from T_Log where sn > :sn order by sn"));
        query.bindValue(QStringLiteral(":sn"), sn);
        query.exec();
        while (query.next())
            rows << LogRow{query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                           query.value(3).toString(), query.value(4).toLongLong()};
        return rows;
    }

    // Frame types the fake internet server got from index on, up to and including a Login that
    // this test sends through the link last (every frame before it is in by then).
    QList<quint32> framesFrom(int index)
    {
        Helper_Message_Push* link = Helper_Message_Push::instance();
        const quint32 probeSeq = link->seq();
        link->Login();
        const auto probeArrived = [&] {
            for (int i = index; i < m_internet.requests.size(); ++i) {
                if (m_internet.requests.at(i).type == kLogin && m_internet.requests.at(i).seq == probeSeq)
                    return true;
            }
            return false;
        };
        if (!QTest::qWaitFor(probeArrived, 10000))
            return {0xFFFFFFFF};
        QList<quint32> types;
        for (int i = index; i < m_internet.requests.size(); ++i)
            types << m_internet.requests.at(i).type;
        return types;
    }

    // Reads until the bytes end with `until`; the main thread's event loop runs meanwhile, as the
    // serial port and the TCP 5000 connections are written from there.
    static QByteArray readUntil(QIODevice& device, const QByteArray& until)
    {
        QByteArray data;
        const bool complete = QTest::qWaitFor(
            [&] {
                data += device.readAll();
                return data.endsWith(until);
            },
            10000);
        Q_UNUSED(complete)  // the caller compares what came
        return data;
    }

    void setFunctionBit(int bit, bool on)
    {
        const int word = m_env->getFunction_Number();
        m_env->setFunction_Number(on ? word | bit : word & ~bit);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Helper_Serial::setCommandGapMs(0);
        PowerControl::install(&m_power);
        QString error;
        QVERIFY2(m_serial.start(&error), qPrintable(error));
        m_device = std::make_unique<QSerialPort>(m_serial.far());
        QVERIFY2(m_device->open(QIODevice::ReadWrite), qPrintable(m_device->errorString()));

        // Switches 1 to 4: switch 3's module is connected, switch 4's is not.
        Helper_Sql::setAppDir(m_dir.path());
        for (int i = 1; i <= 4; ++i) {
            M_Switch item;
            item.setSwitchName(QStringLiteral("switch %1").arg(i));
            item.setIpComAddress(QStringLiteral("127.0.0.1"));
            item.setPortBaudrate(i == 3 ? kModulePort : 47000 + i);
            item.setCmdOpen(QStringLiteral("A1b2C%1").arg(i));
            item.setCmdClose(QStringLiteral("0F0e0D%1").arg(i));
            QVERIFY(Helper_Sql::instance()->insertSwitch(&item));
        }
        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        QCOMPARE(m_env->switchesSnapshot().size(), 4);
        m_control = std::make_unique<HallControl>(m_env);
        m_env->Refresh_button();
        m_env->setUser_Name(QStringLiteral("operator"));
        m_env->setSerial_Port(m_serial.near());
        m_env->setSoftware_ID(QStringLiteral("SW-1"));

        m_lumivar = std::make_unique<UdpSink>(16123);
        QVERIFY(m_lumivar->isBound());
        QVERIFY(m_internet.listen());

        // Bit 0 is clear: the link is made but not started.
        m_server = Udp_Server::instance();
        Udp_Server::Timings timings;
        timings.closeCheckInterval = 200;
        timings.closeListPause = 50;
        timings.powerOffDelay = 50;
        m_server->setTimings(timings);
        m_server->start();
        QTRY_VERIFY(m_server->isBound());

        Tcp_Server::instance()->startListening();
        QTRY_VERIFY(Tcp_Server::instance()->isListening());
        QVERIFY(m_module.bind(QHostAddress::LocalHost, kModulePort));
        QVERIFY(m_otherModule.bind(QHostAddress::LocalHost, kOtherModulePort));
        m_module.connectToHost(QHostAddress::LocalHost, Tcp_Server::kPort);
        m_otherModule.connectToHost(QHostAddress::LocalHost, Tcp_Server::kPort);
        QTRY_COMPARE(Tcp_Server::instance()->clientCount(), 2);
        QVERIFY(settle());
    }

    void cleanupTestCase()
    {
        m_server->stopServing(10000);
        QVERIFY(m_server->isFinished());
        PowerControl::install(nullptr);
        Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs);
    }

    // Up to four bytes: nothing at all, not even the line that names a datagram.
    void shortDatagramsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::newRow("1 byte") << QByteArray("O");
        QTest::newRow("2 bytes") << QByteArray("OP");
        QTest::newRow("3 bytes") << QByteArray("OPK");
        QTest::newRow("OPKG alone") << QByteArray("OPKG");
        QTest::newRow("RFCC alone") << QByteArray("RFCC");
        QTest::newRow("schedule code alone") << QByteArray::fromHex("1A2C5001");
    }

    void shortDatagramsAreIgnored()
    {
        QFETCH(QByteArray, datagram);
        setFunctionBit(Udp_Server::kScheduleBit, true);
        const int sn = lastSn();
        QStringList lines;
        {
            CapturedLog capture;
            send(datagram);
            QVERIFY(settle());
            lines = capture.taken();
        }
        setFunctionBit(Udp_Server::kScheduleBit, false);
        QCOMPARE(rowsAfter(sn).size(), 0);
        // Only the marker was named.
        QCOMPARE(lines.filter(QStringLiteral("接收到UDP指令长度是")).size(), 1);
        QVERIFY(lines.filter(QStringLiteral("展馆开启完毕")).isEmpty());
        QVERIFY(m_env->scheduleTimers()->isEmpty());
    }

    // The operation row of every code: tag and text exactly, code 100, the user name and the time.
    void operationRows_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("tip");
        QTest::newRow("BKCC") << QByteArray("BKCC0101##") << "Udp_Server:0x424B4343" << "接收到上传中控主机配置信息指令！";
        QTest::newRow("BKSW") << QByteArray("BKSW0101##") << "Udp_Server:0x424B5357" << "接收到上传智能开关数据指令！";
        QTest::newRow("BKTM") << QByteArray("BKTM0101##") << "Udp_Server:0x424B544D" << "接收到上传智能终端配置信息指令！";
        QTest::newRow("INLI") << QByteArray("INLI0101##") << "Udp_Server: 0x494E4C49" << "接收到互联网系统登录指令！";
        QTest::newRow("OPBG") << QByteArray("OPBG0101##") << "Udp_Server: 0x4F504247" << "接收到一键闭馆指令！";
        QTest::newRow("OPKG") << QByteArray("OPKG0101##") << "Udp_Server 0x4F504B47" << "接收到一键开馆指令！";
        QTest::newRow("OPKG, other bytes") << QByteArray("OPKG\x00\xFF", 6) << "Udp_Server 0x4F504B47" << "接收到一键开馆指令！";
        QTest::newRow("RFCC") << QByteArray("RFCC0101##") << "Udp_Server:0x52464343" << "接收到刷新配置指令！";
        QTest::newRow("RSCC") << QByteArray("RSCC0101##") << "Udp_Server:0x52534343" << "接收到下载中控主机配置信息指令！";
        QTest::newRow("RSSW") << QByteArray("RSSW0101##") << "Udp_Server:0x52535357" << "接收到下载智能开关配置数据指令！";
        QTest::newRow("RSTM") << QByteArray("RSTM0101##") << "Udp_Server:0x5253544D" << "接收到下载智能终端配置数据指令！";
        QTest::newRow("Send") << QByteArray("Send000000") << "Udp_Server:0x1a2c4010" << "接收到转发Fennwick智能开关指令！";
        QTest::newRow("fens") << QByteArray("fens##3") << "" << "";
        QTest::newRow("fenx") << QByteArray("fenx##3##") << "" << "";
        QTest::newRow("schedule code") << QByteArray::fromHex("1A2C500100") << "" << "";
        QTest::newRow("catalogue code") << QByteArray("SOSU0205##") << "" << "";
        QTest::newRow("unknown code") << QByteArray("ZZZZ0101##") << "" << "";
        QTest::newRow("lower-case code") << QByteArray("rfcc0101##") << "" << "";
    }

    void operationRows()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, tag);
        QFETCH(QString, tip);
        const int sn = lastSn();
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        send(datagram);
        QVERIFY(settle());
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const QList<LogRow> rows = rowsAfter(sn);
        if (tag.isEmpty()) {
            QCOMPARE(rows.size(), 0);
            return;
        }
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().tag, tag);
        QCOMPARE(rows.first().tip, tip);
        QCOMPARE(rows.first().code, QStringLiteral("100"));
        QCOMPARE(rows.first().userName, m_env->getUser_Name());
        QVERIFY(rows.first().time >= before && rows.first().time <= after);
    }

    // A close tells the start's opening, on the server's own thread, as it is taken; nothing else
    // tells it. The close itself still writes its row.
    void onlyACloseIsAnnounced_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("announced");
        QTest::newRow("OPBG") << QByteArray("OPBG0101##") << true;
        QTest::newRow("OPBG, other bytes") << QByteArray("OPBG\x00\xFF", 6) << true;
        QTest::newRow("OPKG") << QByteArray("OPKG0101##") << false;
        QTest::newRow("lower-case opbg") << QByteArray("opbg0101##") << false;
        QTest::newRow("RFCC") << QByteArray("RFCC0101##") << false;
        QTest::newRow("OPBG alone") << QByteArray("OPBG") << false;
    }

    void onlyACloseIsAnnounced()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, announced);
        const int sn = lastSn();
        std::atomic<int> onServerThread{0};
        const QMetaObject::Connection connection = connect(
            m_server, &Udp_Server::hallCloseTaken, this,
            [&] { onServerThread += QThread::currentThread() == m_server ? 1 : 0; }, Qt::DirectConnection);
        QSignalSpy spy(m_server, &Udp_Server::hallCloseTaken);
        send(datagram);
        QVERIFY(settle());
        disconnect(connection);
        QCOMPARE(spy.count(), announced ? 1 : 0);
        QCOMPARE(onServerThread.load(), announced ? 1 : 0);
        if (announced)
            QCOMPARE(rowsAfter(sn).size(), 1);
    }

    // The start's opening sent just before a close reached it arrives behind the close: dropped,
    // with no row. An operator's opening after the close still opens the hall.
    void startOpeningOvertakenByAClose()
    {
        QUdpSocket opening;
        QVERIFY(opening.bind(QHostAddress(QHostAddress::LocalHost), 0));
        m_server->setStartOpeningPort(opening.localPort());
        const int sn = lastSn();
        CapturedLog capture;
        send(QByteArrayLiteral("OPBG0101##"));
        opening.writeDatagram(QByteArrayLiteral("OPKG0101##"), QHostAddress::LocalHost, Udp_Server::kPort);
        QVERIFY(settle());
        QCOMPARE(capture.holding(QStringLiteral("启动时的开馆指令在闭馆指令之后到达，不再执行")).size(), 1);
        QCOMPARE(capture.holding(QStringLiteral("准备打开所有电源开关")).size(), 0);
        QList<LogRow> rows = rowsAfter(sn);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().tip, QStringLiteral("接收到一键闭馆指令！"));

        send(QByteArrayLiteral("OPKG0101##"));
        QVERIFY(settle());
        QCOMPARE(capture.holding(QStringLiteral("准备打开所有电源开关")).size(), 1);
        rows = rowsAfter(sn);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.last().tip, QStringLiteral("接收到一键开馆指令！"));
        m_server->setStartOpeningPort(0);
    }

    // RFCC, BKCC and INLI read the settings again after their own row: a user name changed in the
    // database behind the program's back shows in the next row.
    void reloads_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("reloads");
        QTest::newRow("RFCC") << QByteArray("RFCC0101##") << true;
        QTest::newRow("BKCC") << QByteArray("BKCC0101##") << true;
        QTest::newRow("INLI") << QByteArray("INLI0101##") << true;
        QTest::newRow("BKSW") << QByteArray("BKSW0101##") << false;
        QTest::newRow("RSCC") << QByteArray("RSCC0101##") << false;
    }

    void reloads()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, reloads);
        const QString old = m_env->getUser_Name();
        const QString changed = QStringLiteral("changed ") + QString::fromLatin1(QTest::currentDataTag());
        QVERIFY(Helper_Sql::instance()->updateConfig(QStringLiteral("User_Name"), changed.toUtf8(), changed, 0));
        const int sn = lastSn();
        send(datagram);
        send("BKSW0101##");
        QVERIFY(settle());
        const QList<LogRow> rows = rowsAfter(sn);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).userName, old);
        QCOMPARE(rows.at(1).userName, reloads ? changed : old);
        m_env->loadConfig();
    }

    // Login goes out only while the link's socket is open: first with the link not started.
    void loginNeedsAnOpenSocket()
    {
        send("INLI0101##");
        QVERIFY(settle());
        QCOMPARE(m_internet.connections, 0);

        Helper_Message_Push* link = Helper_Message_Push::instance();
        link->startLink();
        QTRY_COMPARE(m_internet.requestsOfType(kLogin).size(), 1);
        const int index = m_internet.requests.size();
        send("INLI0101##");
        QVERIFY(settle());
        QCOMPARE(framesFrom(index), (QList<quint32>{kLogin, kLogin}));
    }

    // Uploads and downloads go to the internet server only while the link holds a session.
    void internetLink_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("session");
        QTest::addColumn<quint32>("frame");
        const struct
        {
            const char* code;
            quint32 frame;
        } rows[] = {{"BKCC", 0x50030001}, {"BKTM", 0x50030002}, {"BKSW", 0x50030003},
                    {"RSCC", 0x50031001}, {"RSTM", 0x50031002}, {"RSSW", 0x50031003}};
        for (const auto& row : rows) {
            const QByteArray datagram = QByteArray(row.code) + "0101##";
            QTest::addRow("%s, session", row.code) << datagram << true << row.frame;
            QTest::addRow("%s, no session", row.code) << datagram << false << quint32(0);
        }
        QTest::newRow("INLI, session") << QByteArray("INLI0101##") << true << kLogin;
        QTest::newRow("INLI, no session") << QByteArray("INLI0101##") << false << kLogin;
    }

    void internetLink()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, session);
        QFETCH(quint32, frame);
        Helper_Message_Push* link = Helper_Message_Push::instance();
        QVERIFY(link->isOpen());
        if (session)
            link->setSessionId(1, 2);
        else
            link->setSessionId(quint32(FrameCodec::kNoSession), quint32(FrameCodec::kNoSession >> 32));
        const int index = m_internet.requests.size();
        send(datagram);
        QVERIFY(settle());
        QList<quint32> expected;
        if (frame)
            expected << frame;
        expected << kLogin;
        QCOMPARE(framesFrom(index), expected);
    }

    // "Send" and the Switch_485 code word hand their first ten bytes to the command serial port,
    // only with bit 0x100. A later forward with the bit set shows that nothing came before it.
    void serialForward_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("bit");
        QTest::addColumn<quint32>("switch485");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QByteArray>("written");
        const quint32 send = codeOf("Send");
        const QString fennwick = QStringLiteral("接收到转发Fennwick智能开关指令！");
        const QString serial = QStringLiteral("接收到转串口智能开关指令！");
        QTest::newRow("ten of more") << QByteArray("Send0123456789") << true << send << fennwick << QByteArray("Send012345");
        QTest::newRow("binary bytes") << QByteArray("Send\x00\x01\xFE\xFF\x00\x10xyz", 13) << true << send << fennwick
                                      << QByteArray("Send\x00\x01\xFE\xFF\x00\x10", 10);
        QTest::newRow("shorter than ten") << QByteArray("Send12") << true << send << fennwick << QByteArray("Send12");
        QTest::newRow("bit clear") << QByteArray("Send0123456789") << false << send << fennwick << QByteArray();
        QTest::newRow("Switch_485 word") << QByteArray("S4850123456789") << true << codeOf("S485") << serial
                                         << QByteArray("S485012345");
        QTest::newRow("Send beside another word") << QByteArray("Send0123456789") << true << codeOf("S485") << fennwick
                                                  << QByteArray("Send012345");
        QTest::newRow("Switch_485 word, bit clear") << QByteArray("S4850123456789") << false << codeOf("S485") << serial
                                                    << QByteArray();
    }

    void serialForward()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, bit);
        QFETCH(quint32, switch485);
        QFETCH(QString, tip);
        QFETCH(QByteArray, written);
        m_device->clear();
        m_env->setSwitch_485(switch485);
        setFunctionBit(0x100, bit);
        const int sn = lastSn();
        send(datagram);
        QVERIFY(settle());
        const QList<LogRow> rows = rowsAfter(sn);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().tag, QStringLiteral("Udp_Server:0x1a2c4010"));
        QCOMPARE(rows.first().tip, tip);

        // The bytes are read before the probe: opening the port again for the probe drops what
        // the line has not passed on yet.
        if (!written.isEmpty())
            QCOMPARE(readUntil(*m_device, written), written);
        m_env->setSwitch_485(codeOf("Send"));
        setFunctionBit(0x100, true);
        send("Send-probe");
        QCOMPARE(readUntil(*m_device, "Send-probe"), QByteArray("Send-probe"));
        setFunctionBit(0x100, false);
    }

    // fens/fenx: the switch's command, from hex text, to every module connected to TCP 5000 when
    // the switch's own module is among them; never a row. A later "fens##3" shows that nothing
    // came before it.
    void smartSwitch_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray on = QByteArray::fromHex("A1B2C3");
        QTest::newRow("fens##3") << QByteArray("fens##3") << on;
        QTest::newRow("fens##3##") << QByteArray("fens##3##") << on;
        QTest::newRow("fens##3##and more") << QByteArray("fens##3##and more") << on;
        // Switch 3's close command has an odd digit at the end, which is dropped.
        QTest::newRow("fenx##3") << QByteArray("fenx##3") << QByteArray::fromHex("0F0E0D");
        QTest::newRow("module offline") << QByteArray("fens##4") << QByteArray();
        QTest::newRow("unknown sn") << QByteArray("fens##9") << QByteArray();
        QTest::newRow("sn no number") << QByteArray("fens##x3") << QByteArray();
        QTest::newRow("no sn") << QByteArray("fens3") << QByteArray();
        QTest::newRow("empty sn") << QByteArray("fenx####") << QByteArray();
    }

    void smartSwitch()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QByteArray, bytes);
        // Whatever earlier cases sent is read first.
        const QByteArray probe = QByteArray::fromHex("A1B2C3");
        send("fens##3");
        readUntil(m_module, probe);
        readUntil(m_otherModule, probe);

        const int sn = lastSn();
        send(datagram);
        QVERIFY(settle());
        QCOMPARE(rowsAfter(sn).size(), 0);
        send("fens##3");
        QCOMPARE(readUntil(m_module, bytes + probe), bytes + probe);
        QCOMPARE(readUntil(m_otherModule, bytes + probe), bytes + probe);
    }

    // Any other datagram runs its catalogue operation: Lumivar is asked to turn the volume down,
    // and "OPOF0101##" powers the PC off.
    void catalogueCommands()
    {
        send("SOSU0205##");
        QVERIFY(settle());
        QCOMPARE(m_beforeMarker, QList<QByteArray>{"SOSU0205##"});

        m_power.clear();
        send("OPOF0101##");
        QVERIFY(settle());
        QCOMPARE(m_power.calls(), QStringList{QStringLiteral("powerOff")});
        m_power.clear();
    }

    // The schedule code loads the schedule only with bit 3 set.
    void scheduleCode()
    {
        UdpSink device(kScheduleSinkPort);
        QVERIFY(device.isBound());
        QVERIFY(schedulefixture::storeTimers(
            {{1, true, {{1, 20, schedulefixture::entry(1, QStringLiteral("127.0.0.1"), kScheduleSinkPort, "due")}}}}));
        const QByteArray code = QByteArray::fromHex("1A2C500123");

        setFunctionBit(Udp_Server::kScheduleBit, false);
        send(code);
        QVERIFY(settle());
        QVERIFY(m_env->scheduleTimers()->isEmpty());

        setFunctionBit(Udp_Server::kScheduleBit, true);
        send(code);
        QVERIFY(settle());
        QCOMPARE(m_env->scheduleTimers()->size(), 1);
        QTRY_VERIFY(device.socket().hasPendingDatagrams());
        QCOMPARE(device.drain(), QList<QByteArray>{"due"});
        setFunctionBit(Udp_Server::kScheduleBit, false);
    }

    // Should the thread's event loop end, the thread starts again with a new socket.
    void threadRestartsWhenItsLoopEnds()
    {
        QSignalSpy finished(m_server, &QThread::finished);
        m_server->quit();
        QTRY_COMPARE(finished.count(), 1);
        QTRY_VERIFY(m_server->isBound());
        QVERIFY(m_server->isRunning());
        const int sn = lastSn();
        send("RFCC0101##");
        QVERIFY(settle());
        QCOMPARE(rowsAfter(sn).size(), 1);
    }

    void hexToCommand_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("either case") << "0A1b" << QByteArray::fromHex("0A1B");
        QTest::newRow("not hex") << "GZ" << QByteArray(1, '\0');
        QTest::newRow("odd last digit") << "ABC" << QByteArray::fromHex("AB");
        QTest::newRow("empty") << "" << QByteArray();
    }

    void hexToCommand()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(Udp_Server::hexToCommand(text), bytes);
    }

    void wakeOnLanPacket_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QByteArray>("address");
        QTest::newRow("mixed case") << "00:1a:2B:3c:4D:5e" << QByteArray::fromHex("001A2B3C4D5E");
        QTest::newRow("longer groups") << "001:a2:b3:c4:d5:e6f" << QByteArray::fromHex("00A2B3C4D5E6");
        QTest::newRow("not hex") << "zz:11:22:33:44:55" << QByteArray::fromHex("001122334455");
        QTest::newRow("five groups") << "00:11:22:33:44" << QByteArray();
        QTest::newRow("seven groups") << "00:11:22:33:44:55:66" << QByteArray();
        QTest::newRow("one-digit group") << "0:11:22:33:44:55" << QByteArray();
        QTest::newRow("dashes") << "00-11-22-33-44-55" << QByteArray();
        QTest::newRow("empty") << "" << QByteArray();
    }

    void wakeOnLanPacket()
    {
        QFETCH(QString, mac);
        QFETCH(QByteArray, address);
        const QByteArray packet = Udp_Server::wakeOnLanPacket(mac);
        if (address.isEmpty()) {
            QVERIFY(packet.isEmpty());
            return;
        }
        QCOMPARE(packet.size(), 102);
        QCOMPARE(packet.left(6), QByteArray(6, char(0xFF)));
        QCOMPARE(packet.mid(6), address.repeated(16));
    }
};

QTEST_GUILESS_MAIN(TestUdpServer)
#include "tst_udp_server.moc"
