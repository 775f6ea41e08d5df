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
//
// A third host and a slave keep each device's order: an operation with a serial and a TCP command
// to a device, then one with only a TCP command to it 0.3 s later, reach it in that order; so do
// a slave's close list (by OPOF0101##) and an operation given a second after it. The third host
// also presses ten operations at each of three devices, one behind 5 % loss, one behind 20 % and
// one whose link is down for the first 20 s: nothing arrives twice or out of order, what the lossy
// links carry all arrives, and of the paused device's presses the later ones end the earlier ones
// once it does not answer, and its last press arrives.
#include "device_sends_fixture.h"
#include "hall_box_fixture.h"
#include "packet_drop.h"
#include "pty_pair.h"
#include "timed_log.h"

#include <QSerialPort>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using devicesends::Faults;
using devicesends::forwardRow;
using hallbox::QuorvanePc;

namespace {

constexpr int kOwnByte = 1;
constexpr int kScheduleHostByte = 2;
constexpr int kRouterByte = 3;
constexpr int kListHostByte = 4;
constexpr int kOrderHostByte = 5;
constexpr int kSlaveByte = 6;
const QString kSilentDevice = QStringLiteral("10.88.0.9");
constexpr quint16 kSilentPort = 46202;
constexpr quint16 kPointPort = 46201;
constexpr quint16 kLocalPort = 47201;
constexpr quint16 kSerialTcpPort = 46211;
constexpr quint16 kTwoRowsPort = 46212;
constexpr quint16 kDeafPort = 46213;
constexpr quint16 kAfterDeafPort = 46214;
constexpr quint16 kOrderPort = 46221;
constexpr quint16 kSlaveDevicePort = 46222;
constexpr quint16 kLoss5Port = 46223;
constexpr quint16 kLoss20Port = 46224;
constexpr quint16 kPausePort = 46225;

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
const QByteArray kOpA = QByteArrayLiteral("OP-A");
const QByteArray kOpB = QByteArrayLiteral("OP-B");
const QByteArray kSlaveClose = QByteArrayLiteral("SL-CLOSE-1SL-CLOSE-2");
const QByteArray kSlaveOp = QByteArrayLiteral("SL-OP");
const QString kSlaveMode = QStringLiteral("中控从机模式运行");
const QString kHostMode = QStringLiteral("主机模式");
// A device's commands that later requests ended: the device and how many.
const QRegularExpression kSupersededLine(QStringLiteral("设备(\\S+)有新的指令，此前未发出的(\\d+)条指令不再发送"));

// Operations A and B: the gap between them, and between one pair and the next (A's serial
// command and its 1 s spacing are long over by then).
constexpr qint64 kPairGapMs = 300;
constexpr qint64 kPairEveryMs = 4000;
constexpr int kPairs = 3;
// Presses at the lossy and the paused devices: how many and how far apart; how long the link is down.
constexpr int kPresses = 10;
constexpr qint64 kPressEveryMs = 2000;
constexpr qint64 kPauseMs = 20000;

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

QString joinedTimes(const QList<qint64>& times)
{
    QStringList texts;
    for (qint64 at : times)
        texts << QString::number(at);
    return texts.join(QStringLiteral(", "));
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

    // The host whose devices must keep their order, and the slave.
    int m_orderPc = -1;
    std::unique_ptr<QuorvanePc> m_orderHost;
    std::unique_ptr<TimedLog> m_orderLog;
    PtyPair m_orderLine;
    std::unique_ptr<SerialDevice> m_orderSerial;
    std::unique_ptr<TcpDevice> m_orderDevice;
    std::unique_ptr<TcpDevice> m_loss5Device;
    std::unique_ptr<TcpDevice> m_loss20Device;
    std::unique_ptr<TcpDevice> m_pauseDevice;
    std::unique_ptr<QuorvanePc> m_slave;
    PtyPair m_slaveLine;
    std::unique_ptr<SerialDevice> m_slaveSerial;
    std::unique_ptr<TcpDevice> m_slaveDevice;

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

    // The operation code of the forward row at this place (0 first) of a host's catalogue.
    static QByteArray operationCode(int position)
    {
        return QByteArrayLiteral("FORW") + QByteArray::number(position, 16).rightJustified(4, '0') + "##";
    }

    // The commands a device got, one per connection that brought bytes, in the order it took them.
    static QList<QByteArray> inAcceptOrder(const TcpDevice& device)
    {
        QList<QByteArray> got;
        for (const TcpDevice::Connection& connection : device.connections) {
            if (!connection.bytes.isEmpty())
                got << connection.bytes;
        }
        return got;
    }

    // The order host's press rows: ten to each of the lossy and the paused devices, after A and B.
    static QByteArray pressCommand(quint16 port, int press)
    {
        return QByteArrayLiteral("P") + QByteArray::number(port) + '-' + QByteArray::number(press).rightJustified(2, '0');
    }
    static int pressPosition(int device, int press) { return 2 + device * kPresses + press; }

    // Runs the steps, each at its time (ms from now), with the event loop going between them.
    static void runSteps(const QList<QPair<qint64, std::function<void()>>>& steps)
    {
        QElapsedTimer since;
        since.start();
        for (const auto& step : steps) {
            const qint64 wait = step.first - since.elapsed();
            if (wait > 0)
                QTest::qWait(int(wait));
            step.second();
        }
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        m_schedulePc = m_network.addPc({HallNetwork::address(kScheduleHostByte)}, &error);
        QVERIFY2(m_schedulePc >= 0, qPrintable(error));
        QVERIFY2(devicesends::addSilentRouter(m_network, HallNetwork::address(kRouterByte), &error) >= 0,
                 qPrintable(error));
        m_listPc = m_network.addPc({HallNetwork::address(kListHostByte)}, &error);
        QVERIFY2(m_listPc >= 0, qPrintable(error));
        QVERIFY(devicesends::routeSilentNetwork(m_network, m_schedulePc, HallNetwork::address(kRouterByte)));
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

        m_orderPc = m_network.addPc({HallNetwork::address(kOrderHostByte)}, &error);
        QVERIFY2(m_orderPc >= 0, qPrintable(error));
        const int slavePc = m_network.addPc({HallNetwork::address(kSlaveByte)}, &error);
        QVERIFY2(slavePc >= 0, qPrintable(error));
        QVERIFY2(m_orderLine.start(&error) && m_slaveLine.start(&error), qPrintable(error));
        m_orderSerial = std::make_unique<SerialDevice>(m_orderLine.far(), m_clock);
        m_slaveSerial = std::make_unique<SerialDevice>(m_slaveLine.far(), m_clock);
        QVERIFY(m_orderSerial->open() && m_slaveSerial->open());
        m_orderDevice = std::make_unique<TcpDevice>(kOrderPort, m_clock);
        m_slaveDevice = std::make_unique<TcpDevice>(kSlaveDevicePort, m_clock);
        m_loss5Device = std::make_unique<TcpDevice>(kLoss5Port, m_clock);
        m_loss20Device = std::make_unique<TcpDevice>(kLoss20Port, m_clock);
        m_pauseDevice = std::make_unique<TcpDevice>(kPausePort, m_clock);
        QVERIFY(m_orderDevice->isListening() && m_slaveDevice->isListening() && m_loss5Device->isListening()
                && m_loss20Device->isListening() && m_pauseDevice->isListening());

        m_orderHost = std::make_unique<QuorvanePc>(QStringLiteral("order"));
        QVERIFY2(m_orderHost->install(m_network, m_orderPc, &error), qPrintable(error));
        QStringList orderRows = {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                                 QuorvanePc::textSetting(QStringLiteral("Serial_Port"), m_orderLine.near()),
                                 QStringLiteral("delete from T_Forward"),
                                 forwardRow(1, QStringLiteral("A: serial and TCP"), 0x4 | 0x8, tcp,
                                            {own, QString::number(kOrderPort), kOpA}),
                                 forwardRow(2, QStringLiteral("B: TCP"), 0x8, tcp, {own, QString::number(kOrderPort), kOpB})};
        const QList<quint16> pressPorts = {kLoss5Port, kLoss20Port, kPausePort};
        for (int device = 0; device < pressPorts.size(); ++device) {
            for (int press = 0; press < kPresses; ++press)
                orderRows << forwardRow(pressPosition(device, press) + 1, QStringLiteral("press %1 %2").arg(device).arg(press),
                                        0x8, tcp,
                                        {own, QString::number(pressPorts.at(device)),
                                         QString::fromLatin1(pressCommand(pressPorts.at(device), press))});
        }
        QVERIFY2(m_orderHost->sql(orderRows, &error), qPrintable(error));

        // A new database starts as a slave: it stays one.
        m_slave = std::make_unique<QuorvanePc>(QStringLiteral("slave"));
        QVERIFY2(m_slave->install(m_network, slavePc, &error), qPrintable(error));
        QVERIFY2(m_slave->sql({QuorvanePc::textSetting(QStringLiteral("Serial_Port"), m_slaveLine.near()),
                               QStringLiteral("delete from T_Forward"),
                               forwardRow(1, QStringLiteral("close: serial and TCP"), 0x4 | 0x8 | 0x40,
                                          QStringLiteral("tcp_address, tcp_port, forward_cmd, forward_cmd2"),
                                          {own, QString::number(kSlaveDevicePort), "SL-CLOSE-1", "SL-CLOSE-2"}),
                               forwardRow(2, QStringLiteral("operation"), 0x8, tcp,
                                          {own, QString::number(kSlaveDevicePort), kSlaveOp})},
                              &error),
                 qPrintable(error));

        QVERIFY2(m_scheduleHost->startBus(&error) && m_listHost->startBus(&error) && m_orderHost->startBus(&error)
                     && m_slave->startBus(&error),
                 qPrintable(error));
        m_clock.start();
        QVERIFY2(m_scheduleHost->start(&error) && m_listHost->start(&error) && m_orderHost->start(&error)
                     && m_slave->start(&error),
                 qPrintable(error));
        m_scheduleLog = std::make_unique<TimedLog>(*m_scheduleHost, m_clock);
        m_listLog = std::make_unique<TimedLog>(*m_listHost, m_clock);
        m_orderLog = std::make_unique<TimedLog>(*m_orderHost, m_clock);
        connect(&m_driver, &QTimer::timeout, this, [this] { drive(); });
        m_driver.start(10);
    }

    void cleanupTestCase()
    {
        m_driver.stop();
        if (m_scheduleHost)
            QVERIFY2(m_scheduleHost->stop(), "did not end cleanly; the end of its output is above");
        if (m_listHost)
            QVERIFY2(m_listHost->stop(), "did not end cleanly; the end of its output is above");
        if (m_orderHost)
            QVERIFY2(m_orderHost->stop(), "did not end cleanly; the end of its output is above");
        if (m_slave)
            m_slave->stop();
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

    // A device hears its commands in the order they were handed over, whatever serial commands
    // their rows have: A (serial, then TCP) before B (TCP) pressed 0.3 s after it, three times;
    // a slave's close list before an operation given a second after it.
    void eachDeviceKeepsTheOrderItsCommandsWereGiven()
    {
        QVERIFY2(QTest::qWaitFor([&] { return m_orderHost->count(kHostMode) > 0; }, 60000), qPrintable(m_orderHost->output()));
        QVERIFY2(QTest::qWaitFor([&] { return m_slave->count(kSlaveMode) > 0; }, 60000), qPrintable(m_slave->output()));
        const QString orderHost = HallNetwork::address(kOrderHostByte);
        const QString slave = HallNetwork::address(kSlaveByte);
        QList<QPair<qint64, std::function<void()>>> steps;
        QList<qint64> sentA;
        QList<qint64> sentB;
        qint64 closeSentAt = -1;
        qint64 operationSentAt = -1;
        for (int pair = 0; pair < kPairs; ++pair) {
            steps.append({pair * kPairEveryMs, [&] {
                              sentA << m_clock.elapsed();
                              QVERIFY(hallbox::sendFromPanel(operationCode(0), kOrderHostByte));
                          }});
            steps.append({pair * kPairEveryMs + kPairGapMs, [&] {
                              sentB << m_clock.elapsed();
                              QVERIFY(hallbox::sendFromPanel(operationCode(1), kOrderHostByte));
                          }});
        }
        // The slave's close list: its row's two serial commands take a second and more before
        // its TCP command's turn; the operation comes in that second.
        steps.append({0, [&] {
                          closeSentAt = m_clock.elapsed();
                          QVERIFY(hallbox::sendFromPanel(QByteArrayLiteral("OPOF0101##"), kSlaveByte));
                      }});
        std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        steps.append({1000, [&] {
                          operationSentAt = m_clock.elapsed();
                          QVERIFY(hallbox::sendFromPanel(operationCode(1), kSlaveByte));
                      }});
        std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        runSteps(steps);

        const int expected = 2 * kPairs;
        (void)QTest::qWaitFor([&] { return inAcceptOrder(*m_orderDevice).size() >= expected && inAcceptOrder(*m_slaveDevice).size() >= 2; },
                        30000);
        // A command sent twice would be in by now.
        QTest::qWait(2000);

        Faults faults;
        QList<QByteArray> pairs;
        for (int pair = 0; pair < kPairs; ++pair)
            pairs << kOpA << kOpB;
        const QList<QByteArray> got = inAcceptOrder(*m_orderDevice);
        faults.expect(got == pairs, QStringLiteral("the device of A and B got [%1], expected [%2]").arg(joined(got), joined(pairs)));
        const QList<QByteArray> slaveGot = inAcceptOrder(*m_slaveDevice);
        faults.expect(slaveGot == QList<QByteArray>{kSlaveClose, kSlaveOp},
                      QStringLiteral("the slave's device got [%1], expected its close list's command first").arg(joined(slaveGot)));
        faults.expect(m_orderSerial->bytes == kOpA.repeated(kPairs),
                      QStringLiteral("the host's serial line got '%1'").arg(QString::fromLatin1(m_orderSerial->bytes)));

        QStringList times;
        for (const TcpDevice::Connection& connection : qAsConst(m_orderDevice->connections))
            times << QStringLiteral("%1 at %2 ms").arg(QString::fromLatin1(connection.bytes)).arg(connection.acceptedAt);
        QStringList slaveTimes;
        for (const TcpDevice::Connection& connection : qAsConst(m_slaveDevice->connections))
            slaveTimes << QStringLiteral("%1 at %2 ms").arg(QString::fromLatin1(connection.bytes)).arg(connection.acceptedAt);
        qInfo().noquote() << QStringLiteral("A sent at %1 ms, B at %2 ms; the device took %3. The slave's close at %4 ms, its "
                                            "operation at %5 ms; its device took %6")
                                 .arg(joinedTimes(sentA), joinedTimes(sentB), times.join(QStringLiteral(", ")))
                                 .arg(closeSentAt)
                                 .arg(operationSentAt)
                                 .arg(slaveTimes.join(QStringLiteral(", ")));
        if (!faults.lines.isEmpty())
            qWarning().noquote() << QStringLiteral("the order host printed:\n") + m_orderHost->output()
                                        + QStringLiteral("\nthe slave printed:\n") + m_slave->output();
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    // Ten presses each at a device behind 5 % loss, one behind 20 % and one whose link is down for
    // the first 20 s of them: nothing twice, nothing out of order; all of what goes over the lossy
    // links; of the paused one, what did not arrive failed or a later press ended it, and its last
    // press arrives once the link is back.
    void lossyAndPausedLinksDeliverInOrderOnce()
    {
        QVERIFY2(QTest::qWaitFor([&] { return m_orderHost->count(kHostMode) > 0; }, 60000), qPrintable(m_orderHost->output()));
        QVERIFY(packetdrop::lossyTo(m_network, m_orderPc, {{kLoss5Port, 5}, {kLoss20Port, 20}}));
        const int failedBefore = m_orderLog->count(kNotSent);
        const int sentBefore = m_orderLog->count(kSent);
        QVERIFY(packetdrop::pauseTo(m_network, m_orderPc, kPausePort, true));
        const qint64 pausedAt = m_clock.elapsed();
        QList<QPair<qint64, std::function<void()>>> steps;
        bool resumed = false;
        for (int press = 0; press < kPresses; ++press) {
            steps.append({500 + press * kPressEveryMs, [&, press] {
                              for (int device = 0; device < 3; ++device)
                                  QVERIFY(hallbox::sendFromPanel(operationCode(pressPosition(device, press)), kOrderHostByte));
                          }});
        }
        steps.append({kPauseMs, [&] { resumed = packetdrop::pauseTo(m_network, m_orderPc, kPausePort, false); }});
        std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        runSteps(steps);
        const qint64 resumedAt = m_clock.elapsed();
        QVERIFY(resumed);

        // Every press has ended by then: a connect from the pause waits at most its 30 s.
        const auto ended = [&] {
            return inAcceptOrder(*m_loss5Device).size() == kPresses && inAcceptOrder(*m_loss20Device).size() == kPresses
                   && inAcceptOrder(*m_pauseDevice).size() + m_orderLog->count(kNotSent) - failedBefore >= kPresses;
        };
        (void)QTest::qWaitFor(ended, int(kConnectLimitMs + kConnectSlackMs + 15000));
        // What later presses ended is said once the device answers.
        const auto endedByLater = [&] {
            int count = 0;
            for (const QString& line : m_orderLog->matching(kSupersededLine))
                count += kSupersededLine.match(line).captured(2).toInt();
            return count;
        };
        (void)QTest::qWaitFor([&] {
            return inAcceptOrder(*m_pauseDevice).size() + m_orderLog->count(kNotSent) - failedBefore + endedByLater() >= kPresses;
        }, int(kConnectLimitMs + kConnectSlackMs + 15000));
        QTest::qWait(2000);
        QVERIFY(packetdrop::passAll(m_network, m_orderPc));

        Faults faults;
        const QList<quint16> ports = {kLoss5Port, kLoss20Port, kPausePort};
        const QList<TcpDevice*> devices = {m_loss5Device.get(), m_loss20Device.get(), m_pauseDevice.get()};
        QStringList figures;
        int delivered = 0;
        for (int device = 0; device < 3; ++device) {
            QList<QByteArray> pressed;
            for (int press = 0; press < kPresses; ++press)
                pressed << pressCommand(ports.at(device), press);
            const QList<QByteArray> got = inAcceptOrder(*devices.at(device));
            delivered += got.size();
            // What came is in the order pressed, each once: a subsequence of the presses.
            int at = 0;
            bool inOrder = true;
            for (const QByteArray& command : got) {
                const int found = int(pressed.indexOf(command, at));
                inOrder = inOrder && found >= 0;
                at = found + 1;
            }
            faults.expect(inOrder, QStringLiteral("the device on port %1 got [%2]").arg(ports.at(device)).arg(joined(got)));
            if (device < 2)
                faults.expect(got == pressed, QStringLiteral("the device behind %1 %% loss got %2 of %3 presses: [%4]")
                                                  .arg(device == 0 ? 5 : 20)
                                                  .arg(got.size())
                                                  .arg(kPresses)
                                                  .arg(joined(got)));
            QStringList times;
            for (const TcpDevice::Connection& connection : qAsConst(devices.at(device)->connections))
                times << QStringLiteral("%1 at %2").arg(QString::fromLatin1(connection.bytes)).arg(connection.acceptedAt);
            figures << QStringLiteral("port %1: %2").arg(ports.at(device)).arg(times.join(QStringLiteral(", ")));
        }
        const int failed = m_orderLog->count(kNotSent) - failedBefore;
        const int sent = m_orderLog->count(kSent) - sentBefore;
        // The paused device's last presses came after its link was back: they go.
        faults.expect(inAcceptOrder(*m_pauseDevice).contains(pressCommand(kPausePort, kPresses - 1)),
                      QStringLiteral("the paused device never got the last press"));
        // Each press went, failed with its line, or a later press ended it: counted in one line,
        // for the paused device only.
        const QStringList endLines = m_orderLog->matching(kSupersededLine);
        int superseded = 0;
        for (const QString& line : endLines) {
            const QRegularExpressionMatch match = kSupersededLine.match(line);
            faults.expect(match.captured(1).endsWith(QStringLiteral(":%1").arg(kPausePort)),
                          QStringLiteral("a device on a lossy link had presses ended: %1").arg(line));
            superseded += match.captured(2).toInt();
        }
        faults.expect(endLines.size() <= 1, QStringLiteral("%1 lines ended presses").arg(endLines.size()));
        faults.expect(delivered + failed + superseded == 3 * kPresses,
                      QStringLiteral("%1 presses arrived, %2 failed and %3 were ended by later ones, of %4")
                          .arg(delivered)
                          .arg(failed)
                          .arg(superseded)
                          .arg(3 * kPresses));
        faults.expect(sent == delivered, QStringLiteral("%1 success lines for %2 arrivals").arg(sent).arg(delivered));

        qInfo().noquote() << QStringLiteral("paused from %1 to %2 ms; %3 failed; ").arg(pausedAt).arg(resumedAt).arg(failed)
                                 + figures.join(QStringLiteral("; "));
        if (!faults.lines.isEmpty())
            qWarning().noquote() << QStringLiteral("the order host printed:\n") + m_orderHost->output();
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestHostDeviceSends)
#include "tst_host_device_sends.moc"
