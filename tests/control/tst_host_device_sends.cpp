// A host's sends to the hall's devices in real time: the real program in host mode on PCs of the
// hall's LAN, two hosts side by side; this test's namespace plays the panel and the devices.
//
// One host plays a schedule, loaded by its start's opening. Its first point also sends to a TCP
// device across the hall's router, which forwards nothing: the connect waits its full 30 s and
// then fails, once. Meanwhile the later points go on time and an operation a panel asks for is
// carried out at once.
//
// The other opens the hall with a list whose first row has two serial commands (a pty pair as
// the line) and the same two by TCP, then rows to other TCP devices: the serial commands 1 s
// apart, the row's TCP and the next rows after the last one's 1 s; two rows to one device in
// their order; a device that takes the connection and never reads costs its own command nothing
// (it goes, and succeeds, as a small command does) and the row after it nothing at all.
#include "hall_box_fixture.h"
#include "packet_drop.h"
#include "pty_pair.h"
#include "timed_log.h"

#include <QSerialPort>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using hallbox::QuorvanePc;

namespace {

constexpr int kOwnByte = 1;
constexpr int kScheduleHostByte = 2;
constexpr int kRouterByte = 3;
constexpr int kListHostByte = 4;
const QString kSilentNetwork = QStringLiteral("10.88.0.0/24");
const QString kSilentDevice = QStringLiteral("10.88.0.9");
constexpr quint16 kSilentPort = 46202;
constexpr quint16 kPointPort = 46201;
constexpr quint16 kLocalPort = 47201;
constexpr quint16 kSerialTcpPort = 46211;
constexpr quint16 kTwoRowsPort = 46212;
constexpr quint16 kDeafPort = 46213;
constexpr quint16 kAfterDeafPort = 46214;

const QString kSent = QStringLiteral("发送指令关所有电源成功！");
const QString kNotSent = QStringLiteral("发送指令关所有电源失败！");
const QByteArray kOpened = QByteArrayLiteral("OPENED");
const QByteArray kPanelDone = QByteArrayLiteral("PANEL-OP");
const QByteArray kSerialOne = QByteArrayLiteral("SER-ONE");
const QByteArray kSerialTwo = QByteArrayLiteral("SER-TWO");
const QByteArray kRowA = QByteArrayLiteral("ROW-A");
const QByteArray kRowB = QByteArrayLiteral("ROW-B");
const QByteArray kDeafCommand = QByteArrayLiteral("DEAF-CMD");
const QByteArray kAfterDeaf = QByteArrayLiteral("AFTER-DEAF");

// A device's connect limit, and what a loaded machine may add to it.
constexpr qint64 kConnectLimitMs = 30000;
constexpr qint64 kConnectSlackMs = 10000;
// A schedule point goes within this of when it is due, counted from the opening's own datagram
// (the schedule loads just after it).
constexpr qint64 kOnTimeMs = 1500;
// A panel's operation is carried out within this of its datagram.
constexpr qint64 kPanelMs = 1000;
// The serial spacing is 1 s; a reading of the line may come a little late or early on a loaded
// machine.
constexpr qint64 kSpacingLowMs = 700;
constexpr qint64 kSpacingHighMs = 2500;
// "At once" for a command whose row comes right after another's.
constexpr qint64 kAtOnceMs = 1000;

QString forwardRow(int sn, const QString& name, int bits, const QString& columns, const QStringList& values)
{
    return QStringLiteral("insert into T_Forward(sn, forward_name, function_number, %1) values(%2, '%3', %4, '%5')")
        .arg(columns)
        .arg(sn)
        .arg(name)
        .arg(bits)
        .arg(values.join(QStringLiteral("', '")));
}

// One schedule entry: flags♀address♀port♀command; flags 0x1 UDP, 0x2 TCP.
QString pointEntry(int flags, const QString& address, quint16 port, const QByteArray& command)
{
    const QChar field(0x2640);
    return QString::number(flags) + field + address + field + QString::number(port) + field
           + QString::fromLatin1(command);
}

// A point of schedule 1, its interval counted from the point before.
QString pointRow(int sn, int intervalMs, const QStringList& entries)
{
    return QStringLiteral("insert into T_Point_Timer(sn, timer_sn, timer_interval, ip_cmd_array) values(%1, 1, %2, '%3')")
        .arg(sn)
        .arg(intervalMs)
        .arg(entries.join(QChar(0x2642)));
}

QString joined(const QList<QByteArray>& data)
{
    QStringList texts;
    for (const QByteArray& datagram : data)
        texts << QString::fromLatin1(datagram);
    return texts.join(QStringLiteral(", "));
}

// A TCP device in this test's namespace: each connection with the time it was accepted, the time
// its first bytes came and its bytes.
class TcpDevice
{
public:
    struct Connection
    {
        qint64 acceptedAt = -1;
        qint64 firstByteAt = -1;
        QByteArray bytes;
    };

    TcpDevice(quint16 port, const QElapsedTimer& clock) : m_clock(clock)
    {
        m_server.listen(QHostAddress::AnyIPv4, port);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                const int index = connections.size();
                connections.append({m_clock.elapsed(), -1, QByteArray()});
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, index] {
                    Connection& connection = connections[index];
                    if (connection.firstByteAt < 0)
                        connection.firstByteAt = m_clock.elapsed();
                    connection.bytes += socket->readAll();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool isListening() const { return m_server.isListening(); }

    // Every byte, the connections taken in the order their first bytes came.
    QByteArray bytes() const
    {
        QList<Connection> sorted = connections;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Connection& a, const Connection& b) { return a.firstByteAt < b.firstByteAt; });
        QByteArray all;
        for (const Connection& connection : qAsConst(sorted))
            all += connection.bytes;
        return all;
    }

    // Every byte, the connections taken in the order they were accepted.
    QByteArray bytesInAcceptOrder() const
    {
        QByteArray all;
        for (const Connection& connection : connections)
            all += connection.bytes;
        return all;
    }

    // When the first bytes came on any connection; -1 before any did.
    qint64 firstByteAt() const
    {
        qint64 first = -1;
        for (const Connection& connection : connections) {
            if (connection.firstByteAt >= 0 && (first < 0 || connection.firstByteAt < first))
                first = connection.firstByteAt;
        }
        return first;
    }

    QList<Connection> connections;

private:
    const QElapsedTimer& m_clock;
    QTcpServer m_server;
};

// A device that takes each connection and never reads from it: what comes stays in its socket.
class DeafDevice
{
public:
    DeafDevice(quint16 port, const QElapsedTimer& clock) : m_clock(clock)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (m_listener < 0 || ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
            || ::listen(m_listener, 16) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            int fd = -1;
            while ((fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                m_connections.push_back(fd);
                acceptedAt << m_clock.elapsed();
            }
        });
    }

    ~DeafDevice()
    {
        m_notifier.reset();
        for (int fd : m_connections)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool isListening() const { return m_notifier != nullptr; }

    // The bytes waiting unread in each connection.
    QList<int> unread() const
    {
        QList<int> counts;
        for (int fd : m_connections) {
            int count = -1;
            ::ioctl(fd, FIONREAD, &count);
            counts << count;
        }
        return counts;
    }

    QList<qint64> acceptedAt;

private:
    const QElapsedTimer& m_clock;
    int m_listener = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<int> m_connections;
};

// The device's end of the serial line: what came, in chunks with the time each was read.
class SerialDevice
{
public:
    SerialDevice(const QString& port, const QElapsedTimer& clock) : m_port(port), m_clock(clock)
    {
        QObject::connect(&m_port, &QSerialPort::readyRead, [this] {
            bytes += m_port.readAll();
            m_chunkEnds << bytes.size();
            m_chunkTimes << m_clock.elapsed();
        });
    }

    bool open() { return m_port.open(QIODevice::ReadWrite); }

    // When the line first held all of `text`; -1 when it never did.
    qint64 timeOf(const QByteArray& text) const
    {
        const int at = bytes.indexOf(text);
        if (at < 0)
            return -1;
        for (int i = 0; i < m_chunkEnds.size(); ++i) {
            if (m_chunkEnds.at(i) >= at + text.size())
                return m_chunkTimes.at(i);
        }
        return -1;
    }

    QByteArray bytes;

private:
    QSerialPort m_port;
    const QElapsedTimer& m_clock;
    QList<int> m_chunkEnds;
    QList<qint64> m_chunkTimes;
};

// What a scenario got wrong, one line each, with its figures.
class Faults
{
public:
    void expect(bool ok, const QString& what)
    {
        if (!ok)
            lines << what;
    }

    void expectWithin(const QString& what, qint64 value, qint64 low, qint64 high)
    {
        expect(value >= low && value <= high,
               QStringLiteral("%1: %2 ms, expected %3 to %4 ms").arg(what).arg(value).arg(low).arg(high));
    }

    QStringList lines;
};

}  // namespace

class TestHostDeviceSends : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    QElapsedTimer m_clock;
    QTimer m_driver;

    // The host with the schedule, and what it sends to.
    int m_schedulePc = -1;
    std::unique_ptr<QuorvanePc> m_scheduleHost;
    std::unique_ptr<TimedLog> m_scheduleLog;
    std::unique_ptr<DatagramDevice> m_pointDevice;
    std::unique_ptr<DatagramDevice> m_scheduleLocal;
    qint64 m_panelSentAt = -1;

    // The host with the list, and what it sends to.
    int m_listPc = -1;
    std::unique_ptr<QuorvanePc> m_listHost;
    std::unique_ptr<TimedLog> m_listLog;
    PtyPair m_serialLine;
    std::unique_ptr<SerialDevice> m_serialDevice;
    std::unique_ptr<TcpDevice> m_serialTcpDevice;
    std::unique_ptr<TcpDevice> m_twoRowsDevice;
    std::unique_ptr<DeafDevice> m_deafDevice;
    std::unique_ptr<TcpDevice> m_afterDeafDevice;

    static qint64 timeOf(const DatagramDevice& device, const QByteArray& datagram)
    {
        const int at = int(device.data.indexOf(datagram));
        return at < 0 ? -1 : device.times.at(at);
    }

    // A panel asks for the operation of the host's first forward row a second after the first
    // point went, while that point's connect waits.
    void drive()
    {
        const qint64 first = timeOf(*m_pointDevice, "P1");
        if (m_panelSentAt >= 0 || first < 0 || m_clock.elapsed() < first + 1000)
            return;
        m_panelSentAt = m_clock.elapsed();
        hallbox::sendFromPanel(QByteArrayLiteral("FORW0000##"), kScheduleHostByte);
    }

    int listConnections() const
    {
        return m_serialTcpDevice->connections.size() + m_twoRowsDevice->connections.size()
               + m_deafDevice->acceptedAt.size() + m_afterDeafDevice->connections.size();
    }

    bool listIsIn() const
    {
        return m_serialDevice->bytes.size() >= kSerialOne.size() + kSerialTwo.size()
               && m_serialTcpDevice->bytes().size() >= kSerialOne.size() + kSerialTwo.size()
               && m_twoRowsDevice->bytes().size() >= kRowA.size() + kRowB.size() && !m_deafDevice->acceptedAt.isEmpty()
               && m_afterDeafDevice->bytes().size() >= kAfterDeaf.size();
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        m_schedulePc = m_network.addPc({HallNetwork::address(kScheduleHostByte)}, &error);
        QVERIFY2(m_schedulePc >= 0, qPrintable(error));
        const int router = m_network.addPc({HallNetwork::address(kRouterByte)}, &error);
        QVERIFY2(router >= 0, qPrintable(error));
        m_listPc = m_network.addPc({HallNetwork::address(kListHostByte)}, &error);
        QVERIFY2(m_listPc >= 0, qPrintable(error));

        // The hall's router takes the device's network and forwards nothing of it, without a word
        // back: a connect waits for its full limit.
        QVERIFY(packetdrop::nft(m_network, router,
                                "add table inet qvrouter\n"
                                "add chain inet qvrouter forward { type filter hook forward priority 0; policy drop; }\n"));
        QCOMPARE(QProcess::execute(QStringLiteral("nsenter"),
                                   m_network.inPc(m_schedulePc, QStringLiteral("ip"),
                                                  {QStringLiteral("route"), QStringLiteral("add"), kSilentNetwork,
                                                   QStringLiteral("via"), HallNetwork::address(kRouterByte)})),
                 0);
        // Nothing answers there, not even a refusal.
        int polled = -1;
        QVERIFY(m_network.insidePc(m_schedulePc, [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(kSilentPort);
            ::inet_pton(AF_INET, kSilentDevice.toLatin1().constData(), &peer.sin_addr);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0
                && errno == EINPROGRESS) {
                pollfd ready{fd, POLLOUT, 0};
                polled = ::poll(&ready, 1, 1500);
            }
            if (fd >= 0)
                ::close(fd);
        }));
        QCOMPARE(polled, 0);

        m_pointDevice = std::make_unique<DatagramDevice>(kPointPort, m_clock);
        m_scheduleLocal = std::make_unique<DatagramDevice>(kLocalPort, m_clock, &m_network, m_schedulePc);
        QVERIFY(m_pointDevice->isBound() && m_scheduleLocal->isBound());
        m_scheduleHost = std::make_unique<QuorvanePc>(QStringLiteral("schedule"));
        QVERIFY2(m_scheduleHost->install(m_network, m_schedulePc, &error), qPrintable(error));
        const QString own = HallNetwork::address(kOwnByte);
        const QString local = QStringLiteral("127.0.0.1");
        const QString udp = QStringLiteral("udp_address, udp_port, forward_cmd");
        QVERIFY2(m_scheduleHost->sql(
                     {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                      // Each opening loads the schedule.
                      QuorvanePc::setting(QStringLiteral("Function_Number"), 0x8), QStringLiteral("delete from T_Forward"),
                      QStringLiteral("delete from T_Timer_Control"), QStringLiteral("delete from T_Point_Timer"),
                      // The panel's operation is FORW0000##; the opening's own datagram marks when it went.
                      forwardRow(1, QStringLiteral("panel"), 0x10, udp, {local, QString::number(kLocalPort), kPanelDone}),
                      forwardRow(2, QStringLiteral("opened"), 0x10 | 0x20, udp,
                                 {local, QString::number(kLocalPort), kOpened}),
                      QStringLiteral("insert into T_Timer_Control(sn, timer_name, is_exec_start_time) values(1, 'day', 1)"),
                      pointRow(1, 2000,
                               {pointEntry(0x1, own, kPointPort, "P1"), pointEntry(0x2, kSilentDevice, kSilentPort, "SILENT")}),
                      pointRow(2, 5000, {pointEntry(0x1, own, kPointPort, "P2")}),
                      pointRow(3, 5000, {pointEntry(0x1, own, kPointPort, "P3")})},
                     &error),
                 qPrintable(error));

        QVERIFY2(m_serialLine.start(&error), qPrintable(error));
        m_serialDevice = std::make_unique<SerialDevice>(m_serialLine.far(), m_clock);
        QVERIFY(m_serialDevice->open());
        m_serialTcpDevice = std::make_unique<TcpDevice>(kSerialTcpPort, m_clock);
        m_twoRowsDevice = std::make_unique<TcpDevice>(kTwoRowsPort, m_clock);
        m_deafDevice = std::make_unique<DeafDevice>(kDeafPort, m_clock);
        m_afterDeafDevice = std::make_unique<TcpDevice>(kAfterDeafPort, m_clock);
        QVERIFY(m_serialTcpDevice->isListening() && m_twoRowsDevice->isListening() && m_deafDevice->isListening()
                && m_afterDeafDevice->isListening());
        m_listHost = std::make_unique<QuorvanePc>(QStringLiteral("list"));
        QVERIFY2(m_listHost->install(m_network, m_listPc, &error), qPrintable(error));
        const QString tcp = QStringLiteral("tcp_address, tcp_port, forward_cmd");
        QVERIFY2(m_listHost->sql(
                     {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                      QuorvanePc::textSetting(QStringLiteral("Serial_Port"), m_serialLine.near()),
                      QStringLiteral("delete from T_Forward"),
                      forwardRow(1, QStringLiteral("serial then tcp"), 0x4 | 0x8 | 0x20,
                                 QStringLiteral("tcp_address, tcp_port, forward_cmd, forward_cmd2"),
                                 {own, QString::number(kSerialTcpPort), kSerialOne, kSerialTwo}),
                      forwardRow(2, QStringLiteral("first to one device"), 0x8 | 0x20, tcp,
                                 {own, QString::number(kTwoRowsPort), kRowA}),
                      forwardRow(3, QStringLiteral("second to that device"), 0x8 | 0x20, tcp,
                                 {own, QString::number(kTwoRowsPort), kRowB}),
                      forwardRow(4, QStringLiteral("deaf"), 0x8 | 0x20, tcp, {own, QString::number(kDeafPort), kDeafCommand}),
                      forwardRow(5, QStringLiteral("after the deaf one"), 0x8 | 0x20, tcp,
                                 {own, QString::number(kAfterDeafPort), kAfterDeaf})},
                     &error),
                 qPrintable(error));

        QVERIFY2(m_scheduleHost->startBus(&error) && m_listHost->startBus(&error), qPrintable(error));
        m_clock.start();
        QVERIFY2(m_scheduleHost->start(&error) && m_listHost->start(&error), qPrintable(error));
        m_scheduleLog = std::make_unique<TimedLog>(*m_scheduleHost, m_clock);
        m_listLog = std::make_unique<TimedLog>(*m_listHost, m_clock);
        connect(&m_driver, &QTimer::timeout, this, [this] { drive(); });
        m_driver.start(10);
    }

    void cleanupTestCase()
    {
        m_driver.stop();
        if (m_scheduleHost)
            QVERIFY2(m_scheduleHost->stop(), qPrintable(m_scheduleHost->output()));
        if (m_listHost)
            QVERIFY2(m_listHost->stop(), qPrintable(m_listHost->output()));
    }

    // The start's opening sends the list once: serial, then TCP, row after row.
    void anOpeningListKeepsItsTimingAndOrder()
    {
        QVERIFY2(QTest::qWaitFor([&] { return listIsIn(); }, 60000), qPrintable(m_listHost->output()));
        // Anything more, a command sent twice, say, would be in by now.
        QTest::qWait(2000);

        Faults faults;
        faults.expect(m_serialDevice->bytes == kSerialOne + kSerialTwo,
                      QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(m_serialDevice->bytes)));
        const qint64 one = m_serialDevice->timeOf(kSerialOne);
        const qint64 two = m_serialDevice->timeOf(kSerialTwo);
        faults.expectWithin(QStringLiteral("the second serial command after the first"), two - one, kSpacingLowMs,
                            kSpacingHighMs);

        // The row's own TCP commands, after its serial ones and their spacing.
        faults.expect(m_serialTcpDevice->bytes() == kSerialOne + kSerialTwo,
                      QStringLiteral("the row's TCP device got '%1'").arg(QString::fromLatin1(m_serialTcpDevice->bytes())));
        faults.expectWithin(QStringLiteral("the row's TCP commands after its last serial one"),
                            m_serialTcpDevice->firstByteAt() - two, kSpacingLowMs, kSpacingHighMs + kAtOnceMs);

        // The next rows start after that spacing too; two rows to one device come in row order: the
        // device takes the second row's connection after the first's. (When the bytes of both are
        // read by this test in one turn of its loop, their times do not tell their order.)
        faults.expect(m_twoRowsDevice->bytesInAcceptOrder() == kRowA + kRowB,
                      QStringLiteral("the device of two rows got its connections in the order '%1'")
                          .arg(QString::fromLatin1(m_twoRowsDevice->bytesInAcceptOrder())));
        faults.expectWithin(QStringLiteral("the next rows after the last serial command"),
                            m_twoRowsDevice->firstByteAt() - two, kSpacingLowMs, kSpacingHighMs + kAtOnceMs);

        // The deaf device took its command unread; the row after it did not wait on it.
        const QList<int> unread = m_deafDevice->unread();
        faults.expect(unread == QList<int>{kDeafCommand.size()},
                      QStringLiteral("the deaf device took %1 connections, the first holding %2 unread bytes")
                          .arg(unread.size())
                          .arg(unread.value(0, -1)));
        faults.expect(m_afterDeafDevice->bytes() == kAfterDeaf,
                      QStringLiteral("the device after the deaf one got '%1'")
                          .arg(QString::fromLatin1(m_afterDeafDevice->bytes())));
        if (!m_deafDevice->acceptedAt.isEmpty())
            faults.expect(m_afterDeafDevice->firstByteAt() - m_deafDevice->acceptedAt.first() <= kAtOnceMs,
                          QStringLiteral("the row after the deaf device's came %1 ms after its connection")
                              .arg(m_afterDeafDevice->firstByteAt() - m_deafDevice->acceptedAt.first()));

        // One line of success per connection of its own, the deaf device's too; no failure.
        faults.expect(m_listLog->count(kSent) == listConnections(),
                      QStringLiteral("%1 success lines for %2 connections").arg(m_listLog->count(kSent)).arg(listConnections()));
        faults.expect(m_listLog->count(kNotSent) == 0, QStringLiteral("%1 failure lines").arg(m_listLog->count(kNotSent)));

        qInfo().noquote() << QStringLiteral("serial at %1 and %2 ms; the row's TCP at %3 ms; the two rows' device at %4 ms; "
                                            "the deaf one at %5 ms; the one after it at %6 ms")
                                 .arg(one)
                                 .arg(two)
                                 .arg(m_serialTcpDevice->firstByteAt())
                                 .arg(m_twoRowsDevice->firstByteAt())
                                 .arg(m_deafDevice->acceptedAt.value(0, -1))
                                 .arg(m_afterDeafDevice->firstByteAt());
        if (!faults.lines.isEmpty())
            qWarning().noquote() << QStringLiteral("the list's host printed:\n") + m_listHost->output();
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    // The first point's connect to the silent device waits its 30 s without holding up the next
    // points or a panel's operation.
    void aSchedulePointWaitingOnASilentDeviceHoldsUpNothing()
    {
        QVERIFY2(QTest::qWaitFor([&] { return timeOf(*m_scheduleLocal, kOpened) >= 0; }, 60000),
                 qPrintable(m_scheduleHost->output()));
        const qint64 opened = timeOf(*m_scheduleLocal, kOpened);
        // Long enough for the connect to end at its limit and for the points to come however late;
        // what has not come by then is told below.
        const bool allIn = QTest::qWaitFor(
            [&] {
                return m_scheduleLog->firstAt(kNotSent) >= 0 && timeOf(*m_pointDevice, "P3") >= 0
                       && timeOf(*m_scheduleLocal, kPanelDone) >= 0;
            },
            int(kConnectLimitMs + 2 * kConnectSlackMs + 12000));

        Faults faults;
        faults.expect(allIn, QStringLiteral("not everything came"));
        faults.expect(m_pointDevice->data == QList<QByteArray>{"P1", "P2", "P3"},
                      QStringLiteral("the device got [%1]").arg(joined(m_pointDevice->data)));
        const qint64 first = timeOf(*m_pointDevice, "P1");
        const qint64 second = timeOf(*m_pointDevice, "P2");
        const qint64 third = timeOf(*m_pointDevice, "P3");
        faults.expectWithin(QStringLiteral("the first point after the opening"), first - opened, 2000 - 300,
                            2000 + kOnTimeMs);
        faults.expectWithin(QStringLiteral("the second point after the opening"), second - opened, 7000 - 300,
                            7000 + kOnTimeMs);
        faults.expectWithin(QStringLiteral("the third point after the opening"), third - opened, 12000 - 300,
                            12000 + kOnTimeMs);

        const qint64 done = timeOf(*m_scheduleLocal, kPanelDone);
        faults.expect(m_panelSentAt >= 0, QStringLiteral("the panel's operation was never sent"));
        faults.expect(done >= 0, QStringLiteral("the panel's operation was never carried out"));
        if (m_panelSentAt >= 0 && done >= 0)
            faults.expectWithin(QStringLiteral("the panel's operation after its datagram"), done - m_panelSentAt, 0,
                                kPanelMs);

        // The connect still waits its full limit, and fails once.
        const qint64 failed = m_scheduleLog->firstAt(kNotSent);
        faults.expect(m_scheduleLog->count(kNotSent) == 1,
                      QStringLiteral("%1 failure lines").arg(m_scheduleLog->count(kNotSent)));
        faults.expect(m_scheduleLog->count(kSent) == 0, QStringLiteral("%1 success lines").arg(m_scheduleLog->count(kSent)));
        if (first >= 0 && failed >= 0)
            faults.expectWithin(QStringLiteral("the failure after the first point"), failed - first, kConnectLimitMs - 1000,
                                kConnectLimitMs + kConnectSlackMs);

        qInfo().noquote() << QStringLiteral("opened at %1 ms; points at %2, %3 and %4 ms; the panel's operation sent at %5 ms, "
                                            "carried out at %6 ms; the failure at %7 ms")
                                 .arg(opened)
                                 .arg(first)
                                 .arg(second)
                                 .arg(third)
                                 .arg(m_panelSentAt)
                                 .arg(done)
                                 .arg(failed);
        if (!faults.lines.isEmpty())
            qWarning().noquote() << QStringLiteral("the schedule's host printed:\n") + m_scheduleHost->output();
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestHostDeviceSends)
#include "tst_host_device_sends.moc"
