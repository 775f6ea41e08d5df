// Forward commands through Vesk_Button::sendForwardCommand, on real transports: datagrams to a
// loopback receiver, TCP to a loopback listener or through a port-5000 connection, and serial
// bytes at the far end of a pseudo-terminal pair.
#include "device_commands.h"
#include "device_sender.h"
#include "helper_serial.h"
#include "m_forward.h"
#include "pty_pair.h"
#include "schedule_fixture.h"
#include "serial_arrivals.h"
#include "sysenvironment.h"
#include "tcp_server.h"
#include "vesk_button.h"

#include <QNetworkDatagram>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Calls a hook on every log line, in the thread that writes it.
class LogProbe
{
public:
    explicit LogProbe(std::function<void(const QString&)> hook) : m_hook(std::move(hook))
    {
        s_probe = this;
        m_previous = qInstallMessageHandler(&LogProbe::handler);
    }
    ~LogProbe()
    {
        qInstallMessageHandler(m_previous);
        s_probe = nullptr;
    }
    LogProbe(const LogProbe&) = delete;
    LogProbe& operator=(const LogProbe&) = delete;

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (s_probe)
            s_probe->m_hook(message);
    }
    static inline LogProbe* s_probe = nullptr;
    std::function<void(const QString&)> m_hook;
    QtMessageHandler m_previous = nullptr;
};

using schedulefixture::datagramsOf;
using schedulefixture::waitForDatagrams;

}  // namespace

class TestForwardCommands : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    PtyPair m_line;
    QUdpSocket m_udp;
    QTcpServer m_tcp;

    std::unique_ptr<M_Forward> record(int bits, const QStringList& commands)
    {
        auto f = std::make_unique<M_Forward>();
        f->setFunctionNumber(bits);
        f->setUdpAddress(QStringLiteral("127.0.0.1"));
        f->setUdpPort(m_udp.localPort());
        f->setTcpAddress(QStringLiteral("127.0.0.1"));
        f->setTcpPort(m_tcp.serverPort());
        const std::array<void (M_Forward::*)(const QString&), 6> setters = {
            &M_Forward::setForwardCmd,  &M_Forward::setForwardCmd2, &M_Forward::setForwardCmd3,
            &M_Forward::setForwardCmd4, &M_Forward::setForwardCmd5, &M_Forward::setForwardCmd6};
        for (int i = 0; i < commands.size() && i < 6; ++i)
            (f.get()->*setters[size_t(i)])(commands.at(i));
        return f;
    }

    // Everything that arrived on the test listener's connections, once `count` bytes have (or 5 s
    // have passed). The event loop runs meanwhile: the sender connects and writes from it.
    QByteArray tcpReceived(int count)
    {
        QByteArray bytes;
        std::vector<std::unique_ptr<QTcpSocket>> connections;
        (void)QTest::qWaitFor(
            [&] {
                while (QTcpSocket* connection = m_tcp.nextPendingConnection())
                    connections.emplace_back(connection);
                for (const auto& connection : connections)
                    bytes += connection->readAll();
                return bytes.size() >= count;
            },
            5000);
        return bytes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_line.start(&error), qPrintable(error));
        SysEnvironment::instance()->init(m_dir.path());
        SysEnvironment::instance()->setSerial_Port(m_line.near());
        QVERIFY(m_udp.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QVERIFY(m_tcp.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    }

    void cleanupTestCase() { Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs); }

    // Serial commands go without their gap unless a case keeps one.
    void init()
    {
        Helper_Serial::setCommandGapMs(0);
        datagramsOf(&m_udp);
    }

    void hexAndPlainPayloads_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QByteArray>>("datagrams");
        const int hexUdp = M_Forward::HexCommands | M_Forward::Udp;
        QTest::newRow("a00101a2") << hexUdp << "a00101a2" << QList<QByteArray>{QByteArray("\xa0\x01\x01\xa2", 4)};
        QTest::newRow("blank counts as 0, odd digit dropped") << hexUdp << "a0 01" << QList<QByteArray>{QByteArray("\xa0\x00", 2)};
        QTest::newRow("mixed case") << hexUdp << "0A1b" << QList<QByteArray>{QByteArray("\x0a\x1b", 2)};
        QTest::newRow("no hex digits") << hexUdp << "GZ" << QList<QByteArray>{QByteArray("\x00", 1)};
        QTest::newRow("odd length") << hexUdp << "ABC" << QList<QByteArray>{QByteArray("\xab", 1)};
        QTest::newRow("empty: nothing sent") << hexUdp << "" << QList<QByteArray>{};
        QTest::newRow("plain text as Latin-1") << int(M_Forward::Udp) << QStringLiteral("ON\u00e9")
                                               << QList<QByteArray>{QByteArray("ON\xe9", 3)};
    }

    void hexAndPlainPayloads()
    {
        QFETCH(int, bits);
        QFETCH(QString, text);
        QFETCH(QList<QByteArray>, datagrams);
        if (bits & M_Forward::HexCommands)
            QCOMPARE(hexToBytes(text), datagrams.value(0));
        auto f = record(bits, {text});
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(f.get());
        QCOMPARE(waitForDatagrams(&m_udp, datagrams.size()), datagrams);
        QVERIFY(!m_udp.waitForReadyRead(100));
    }

    void emptyCommandsAreSkipped()
    {
        auto f = record(M_Forward::Udp, {QStringLiteral("one"), QString(), QStringLiteral("three"), QString(),
                                         QString(), QStringLiteral("six")});
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(f.get());
        QCOMPARE(waitForDatagrams(&m_udp, 3), (QList<QByteArray>{"one", "three", "six"}));
    }

    // Serial first (each command pushed out before its gap), then TCP, then UDP: nothing of the
    // network commands begins before the serial commands and their gaps are over.
    void transportsGoSerialThenTcpThenUdp()
    {
        const int gapMs = 300;
        Helper_Serial::setCommandGapMs(gapMs);
        SerialArrivals line(m_line.far());
        QVERIFY(line.isOpen());
        // Whether the port's send, its commands written and their gaps over, was done when each
        // network part began: asked of the port, as the device may read the line late.
        Helper_Serial* port = Helper_Serial::port(m_line.near(), Helper_Serial::kBaud);
        const auto serial = [port] {
            return port->queuedSends() == 0 ? QStringLiteral(" after serial") : QStringLiteral(" during serial");
        };
        QStringList order;
        QObject listening;
        connect(&m_tcp, &QTcpServer::newConnection, &listening, [&] { order << QStringLiteral("tcp") + serial(); });
        connect(&m_udp, &QUdpSocket::readyRead, &listening, [&] { order << QStringLiteral("udp") + serial(); });
        LogProbe probe([&](const QString& text) {
            if (text.startsWith(QStringLiteral("发送指令关所有电源")))
                order << text;
        });
        auto f = record(M_Forward::Serial | M_Forward::Tcp | M_Forward::Udp, {QStringLiteral("AB"), QStringLiteral("CD")});
        const qint64 handedAt = line.elapsed();
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(f.get());
        QCOMPARE(tcpReceived(4), QByteArray("ABCD"));
        QCOMPARE(waitForDatagrams(&m_udp, 2), (QList<QByteArray>{"AB", "CD"}));
        QTRY_COMPARE(order.filter(QStringLiteral("发送指令关所有电源")), QStringList{QStringLiteral("发送指令关所有电源成功！")});
        const QStringList network = order.filter(QStringLiteral(" serial"));
        QVERIFY2(network.contains(QStringLiteral("tcp after serial")) && network.contains(QStringLiteral("udp after serial"))
                     && network.filter(QStringLiteral(" after serial")) == network,
                 qPrintable(order.join(QLatin1Char('|'))));
        QTRY_COMPARE(line.bytes(), QByteArray("ABCD"));
        // The first command enters the line after the hand-over, the second a gap after it: read
        // however late, the second is in a gap after the hand-over at the least (less a
        // millisecond of the clock's rounding).
        const qint64 second = line.timeOfBytes(4) - handedAt;
        QVERIFY2(second >= gapMs - 1, qPrintable(QString::number(second)));
    }

    // A module connected to port 5000 from the configured address and port is written to
    // through that connection; any other port gets a connection of its own.
    void reusesTheModulesOwnConnection()
    {
        Tcp_Server* server = Tcp_Server::instance();
        server->startListening();
        QTRY_VERIFY(server->isListening());
        QTcpSocket module;
        QVERIFY(module.bind(QHostAddress(QStringLiteral("127.0.0.1")), 40010));
        module.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), Tcp_Server::kPort);
        QVERIFY(module.waitForConnected(5000));
        QTRY_VERIFY(server->hasClient(Tcp_Server::clientKey(QStringLiteral("127.0.0.1"), 40010)));

        auto viaModule = record(M_Forward::Tcp | M_Forward::HexCommands, {QStringLiteral("a00101a2"), QStringLiteral("0b")});
        viaModule->setTcpPort(40010);
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(viaModule.get());
        QTRY_COMPARE(module.bytesAvailable(), qint64(5));
        QCOMPARE(module.readAll(), QByteArray("\xa0\x01\x01\xa2\x0b", 5));
        QVERIFY(!m_tcp.hasPendingConnections());

        auto own = record(M_Forward::Tcp, {QStringLiteral("PLAIN")});
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(own.get());
        QCOMPARE(tcpReceived(5), QByteArray("PLAIN"));
        QVERIFY(!module.waitForReadyRead(200));
    }

    void refusedDeviceIsLoggedAndTheCallReturns()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        const quint16 port = closed.serverPort();
        closed.close();
        auto f = record(M_Forward::Tcp | M_Forward::Udp, {QStringLiteral("X")});
        f->setTcpPort(port);
        QStringList lines;
        // A refusal is tried again within the connect's limit: a short one, to see it end.
        DeviceSender::instance()->setTcpLimits(1500, DeviceSender::kOwnWriteTimeoutMs);
        DeviceSender::instance()->setConnectPacing(300, DeviceSender::kConnectRoundMs);
        const auto restore = qScopeGuard([] {
            DeviceSender::instance()->setTcpLimits(DeviceSender::kConnectTimeoutMs, DeviceSender::kOwnWriteTimeoutMs);
            DeviceSender::instance()->setConnectPacing(DeviceSender::kConnectRetryMs, DeviceSender::kConnectRoundMs);
        });
        QElapsedTimer timer;
        timer.start();
        LogProbe probe([&](const QString& line) { lines << line; });
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(f.get());
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY(lines.contains(QStringLiteral("发送指令关所有电源失败！")));
        QVERIFY2(timer.elapsed() >= 1400, qPrintable(QString::number(timer.elapsed())));
        // The next transport still runs.
        QCOMPARE(waitForDatagrams(&m_udp, 1), QList<QByteArray>{"X"});
    }

    // With the whole gap: the device gets the second command a second after the first went, and
    // the call returns at once: the gap is the port's spacing, kept on a timer. A device that reads
    // the first command late sees a shorter gap between its reads; the bytes cannot enter the
    // line before they are handed over, so the times are taken from the hand-over.
    void serialCommandsAreASecondApart()
    {
        const int gapMs = Helper_Serial::kCommandGapMs;
        Helper_Serial::setCommandGapMs(gapMs);
        SerialArrivals line(m_line.far());
        QVERIFY(line.isOpen());
        auto f = record(M_Forward::Serial, {QStringLiteral("FIRST"), QStringLiteral("SECOND")});
        const qint64 handedAt = line.elapsed();
        Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommand(f.get());
        const qint64 returned = line.elapsed() - handedAt;
        // The port closes after the second command's gap.
        Helper_Serial* port = Helper_Serial::port(m_line.near(), Helper_Serial::kBaud);
        QTRY_VERIFY_WITH_TIMEOUT(port->queuedSends() == 0, 5000);
        const qint64 closed = line.elapsed() - handedAt;
        QVERIFY2(closed >= 2 * gapMs - 1, qPrintable(QString::number(closed)));
        QTRY_COMPARE(line.bytes(), QByteArray("FIRSTSECOND"));

        const qint64 first = line.timeOfBytes(5) - handedAt;
        const qint64 second = line.timeOfBytes(11) - handedAt;
        // At least the gap (less the clock's rounding); not two of them.
        QVERIFY2(second >= gapMs - 1 && second < 1800, qPrintable(QString::number(second)));
        // The first goes at once, not after a gap of its own.
        QVERIFY2(first < gapMs, qPrintable(QString::number(first)));
        QVERIFY2(returned < 500, qPrintable(QString::number(returned)));
    }
};

QTEST_GUILESS_MAIN(TestForwardCommands)
#include "tst_forward_commands.moc"
