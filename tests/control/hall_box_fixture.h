#pragma once

// A hall in a box, for the real-time scenarios: the real program runs on PCs that are network
// namespaces on one bridge (tests/support/hall_network.h); this test's own namespace joins the
// LAN as the control panel and the devices. Each Quorvane gets its own copy of the program, data
// folder and TMPDIR (the single-instance key) and its own logind stand-in on a private system bus
// reached by a socket path.
#include "datagram_device.h"
#include "fake_terminal.h"
#include "hall_network.h"
#include "private_system_bus.h"
#include "program_copy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace hallbox {

constexpr int kPanel = 1;  // this test's own address: panel and devices
constexpr int kHost = 2;
const QString kHallHost = HallNetwork::address(kHost);

// One Quorvane in a PC of the hall.
class QuorvanePc
{
public:
    explicit QuorvanePc(const QString& name) : m_name(name) {}

    ~QuorvanePc() { stop(); }

    // Copies the program and lets it make and seed its database with a first start inside the
    // PC (a new database starts as a slave), so the test changes only what its scenario needs.
    bool install(const HallNetwork& network, int pc, QString* error)
    {
        m_network = &network;
        m_pc = pc;
        m_program = m_dir.path() + QStringLiteral("/quorvane");
        if (!programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), m_program))
            return fail(error, QStringLiteral("cannot copy the program"));
        if (!launch(PrivateSystemBus::deadAddress()) || !waitForOutput(QStringLiteral("中控从机模式运行"), 60000))
            return fail(error, QStringLiteral("first start failed: ") + QString::fromUtf8(m_output));
        if (!stop())
            return fail(error, QStringLiteral("first start did not end cleanly: ") + QString::fromUtf8(m_output));
        m_output.clear();
        return true;
    }

    // Statements on the program's database, while the program is not running.
    bool sql(const QStringList& statements, QString* error)
    {
        const QString connection = QStringLiteral("hallbox-") + m_name;
        bool ok = true;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(m_dir.path() + QStringLiteral("/db/Center_Control.db"));
            ok = db.open();
            for (const QString& statement : statements) {
                if (!ok)
                    break;
                QSqlQuery query(db);
                ok = query.exec(statement);
                if (!ok && error)
                    *error = statement + QStringLiteral(": ") + query.lastError().text();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

    // The first row of a query on the program's database; it may run meanwhile (a reader gets in
    // beside the WAL's writer). Empty when there is no such row or the query fails.
    QVariantList firstRow(const QString& statement)
    {
        const QString connection = QStringLiteral("hallbox-read-") + m_name;
        QVariantList values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(m_dir.path() + QStringLiteral("/db/Center_Control.db"));
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_READONLY"));
            QSqlQuery query(db);
            if (db.open() && query.exec(statement) && query.next()) {
                for (int i = 0; i < query.record().count(); ++i)
                    values << query.value(i);
            }
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return values;
    }

    static QString setting(const QString& key, qint64 number)
    {
        return QStringLiteral("update T_Config set config_value0='%2', config_value1='%2', config_value2=%2 "
                              "where config_name='%1'")
            .arg(key)
            .arg(number);
    }

    // A text setting, such as an address or a path.
    static QString textSetting(const QString& key, const QString& value)
    {
        return QStringLiteral("update T_Config set config_value0='%2', config_value1='%2' where config_name='%1'")
            .arg(key, value);
    }

    // A terminal row as a management client stores it: its address as text and as a number.
    static QString terminal(const QString& name, int lastByte, const QString& mac)
    {
        const QString address = HallNetwork::address(lastByte);
        return QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) values('%1', '%2', '%3', %4)")
            .arg(name, mac, address)
            .arg(QHostAddress(address).toIPv4Address());
    }

    // A forward row that sends one datagram; bits 0x20 (open-hall) or 0x40 (close-hall) say when.
    static QString datagramRow(const QString& name, int when, int lastByte, quint16 port, const QString& text)
    {
        return QStringLiteral("insert into T_Forward(forward_name, function_number, udp_address, udp_port, "
                              "forward_cmd) values('%1', %2, '%3', %4, '%5')")
            .arg(name)
            .arg(when | 0x10)
            .arg(HallNetwork::address(lastByte))
            .arg(port)
            .arg(text);
    }

    // Starts the program inside its PC, with its own logind stand-in (started here unless
    // startBus() did so already).
    bool start(QString* error)
    {
        if (!startBus(error))
            return false;
        if (!launch(m_bus.address()))
            return fail(error, QStringLiteral("the program did not start"));
        return true;
    }

    // The logind stand-in alone, ahead of start(): it takes a while, which a test that starts
    // several programs at one moment spends beforehand.
    bool startBus(QString* error)
    {
        QString reason;
        if (!m_busStarted && !m_bus.start(&reason))
            return fail(error, reason);
        m_busStarted = true;
        return true;
    }

    bool stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return true;
        m_process->terminate();
        const bool ended = m_process->waitForFinished(30000);
        m_output += m_process->readAll();
        const bool clean = ended && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
        // A sanitizer's report stands at the end, and a test's failure message keeps only its
        // first kilobyte: the end is shown here.
        if (!clean)
            qWarning().noquote() << QStringLiteral("%1 did not end cleanly; the end of what it printed:\n").arg(m_name)
                                        + QString::fromUtf8(m_output.right(20000));
        return clean;
    }

    // Asks the program to end and returns at once; isRunning() tells when it has.
    void terminate()
    {
        if (m_process)
            m_process->terminate();
    }

    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }

    // The program's own process (nsenter replaces itself with it); 0 when it is not running.
    qint64 processId() const { return m_process ? m_process->processId() : 0; }

    // Once it has ended: whether it ended cleanly; then starts it again on the same logind
    // stand-in, its output added to what it printed before.
    bool relaunch(QString* error)
    {
        output();
        if (m_process->exitStatus() != QProcess::NormalExit || m_process->exitCode() != 0)
            return fail(error, QStringLiteral("the program did not end cleanly"));
        return launch(m_bus.address()) || fail(error, QStringLiteral("the program did not start again"));
    }

    // Added to the program's environment from its next start on.
    void setEnvironment(const QString& name, const QString& value) { m_environment.insert(name, value); }

    // From its next start on, the program sees the file at the system's path (/etc/hosts, say):
    // it runs in a mount namespace of its own with the file bound over that path, so the
    // machine's own file is never touched.
    void bindOver(const QString& file, const QString& systemPath) { m_binds << file << systemPath; }

    bool waitForOutput(const QString& text, int timeoutMs)
    {
        return programcopy::waitForOutput(m_process.get(), text, &m_output, timeoutMs);
    }

    QString output()
    {
        if (m_process)
            m_output += m_process->readAll();
        return QString::fromUtf8(m_output);
    }

    int count(const QString& text) { return output().count(text); }

    // "PowerOff [false]" and the like, for every call of that method the stand-in got.
    QStringList powerCalls(const QString& method = QStringLiteral("PowerOff")) const
    {
        return m_bus.callTexts(method);
    }

private:
    bool launch(const QString& busAddress)
    {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_dir.path());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
        for (auto it = m_environment.constBegin(); it != m_environment.constEnd(); ++it)
            env.insert(it.key(), it.value());
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->setWorkingDirectory(QDir::rootPath());
        if (m_binds.isEmpty()) {
            m_process->start(QStringLiteral("nsenter"), m_network->inPc(m_pc, m_program));
        } else {
            // Each shell and nsenter replaces itself, so the process is the program's own and
            // terminate() reaches it. A system path that does not exist (a minimal root has no
            // /etc/hosts) is made in a writable layer of this mount namespace laid over its
            // folder: the system's own folder is never written to.
            const QString bindThenEnter = QStringLiteral(
                "layered=\nwhile [ \"$1\" != -- ]; do\n"
                "  if [ ! -e \"$2\" ]; then\n"
                "    folder=$(dirname \"$2\")\n"
                "    case \" $layered \" in *\" $folder \"*) ;; *)\n"
                "      layer=$(mktemp -d) && mkdir \"$layer/upper\" \"$layer/work\" || exit 1\n"
                "      mount -t overlay overlay -o \"lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work\" \"$folder\" || exit 1\n"
                "      layered=\"$layered $folder\" ;;\n"
                "    esac\n"
                "    : > \"$2\" || exit 1\n"
                "  fi\n"
                "  mount --bind \"$1\" \"$2\" || exit 1; shift 2\n"
                "done; shift; exec nsenter \"$@\"");
            m_process->start(QStringLiteral("unshare"),
                             QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                         QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), bindThenEnter,
                                         QStringLiteral("sh")}
                                 + m_binds + QStringList{QStringLiteral("--")} + m_network->inPc(m_pc, m_program));
        }
        return m_process->waitForStarted(10000);
    }

    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    QString m_name;
    QTemporaryDir m_dir;
    const HallNetwork* m_network = nullptr;
    int m_pc = -1;
    QString m_program;
    PrivateSystemBus m_bus;
    bool m_busStarted = false;
    QMap<QString, QString> m_environment;
    // Pairs: a file, the system's path it is bound over.
    QStringList m_binds;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

using Device = DatagramDevice;

// The Wake-on-LAN packet for a MAC written "aa:bb:cc:dd:ee:ff", as a terminal's card receives it.
inline QByteArray wakePacket(QString mac)
{
    return QByteArray(6, char(0xFF)) + QByteArray::fromHex(mac.remove(QLatin1Char(':')).toLatin1()).repeated(16);
}

// Samples a stand-in's PowerOff calls every 100 ms, so their times are known to that precision.
class PowerWatch
{
public:
    PowerWatch(QuorvanePc& pc, const QElapsedTimer& clock) : m_pc(pc), m_clock(clock)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const QStringList calls = m_pc.powerCalls();
            while (times.size() < calls.size()) {
                times << m_clock.elapsed();
                texts << calls.at(times.size() - 1);
            }
        });
        m_timer.start(100);
    }

    QStringList texts;
    QList<qint64> times;

private:
    QuorvanePc& m_pc;
    const QElapsedTimer& m_clock;
    QTimer m_timer;
};

// The hall of a scenario: the LAN with this test's namespace as the panel, the host's and the
// slave's PCs with their programs installed, and fake terminals, each in a PC of its own.
class HallBox
{
public:
    static constexpr int kSlave = 20;

    // One fake terminal per entry: its address's last byte, and whether it stays online when
    // told to shut down.
    bool build(const QList<QPair<int, bool>>& terminals, QString* error)
    {
        if (!network.create(HallNetwork::address(kPanel), error))
            return false;
        hostPc = network.addPc({kHallHost}, error);
        slavePc = network.addPc({HallNetwork::address(kSlave)}, error);
        if (hostPc < 0 || slavePc < 0)
            return false;
        for (const auto& wanted : terminals) {
            const int pc = network.addPc({HallNetwork::address(wanted.first)}, error);
            if (pc < 0)
                return false;
            m_terminals.push_back(std::make_unique<FakeTerminal>(network, pc, clock, wanted.second));
            if (!m_terminals.back()->listen())
                return fail(error, QStringLiteral("a terminal cannot listen"));
        }
        return host.install(network, hostPc, error) && slave.install(network, slavePc, error);
    }

    // Starts the clock, the slave and the host; brings the terminals online once the host runs.
    bool start(QString* error)
    {
        clock.start();
        if (!slave.start(error) || !host.start(error))
            return false;
        if (!host.waitForOutput(QStringLiteral("主机模式"), 60000))
            return fail(error, host.output());
        for (auto& terminal : m_terminals)
            terminal->goOnline(QHostAddress(kHallHost));
        const int count = int(m_terminals.size());
        if (!QTest::qWaitFor([&] { return onlineTerminals() == count; }, 30000))
            return fail(error, QStringLiteral("the terminals did not connect"));
        // The host has taken every connection.
        if (!QTest::qWaitFor([&] { return host.count(QStringLiteral("接收到一个新的连接!")) == count; }, 20000))
            return fail(error, host.output());
        return true;
    }

    int onlineTerminals() const
    {
        int online = 0;
        for (const auto& terminal : m_terminals)
            online += terminal->isOnline() ? 1 : 0;
        return online;
    }

    FakeTerminal& terminal(int index) { return *m_terminals.at(size_t(index)); }
    int terminalCount() const { return int(m_terminals.size()); }

    HallNetwork network;
    int hostPc = -1;
    int slavePc = -1;
    QElapsedTimer clock;
    QuorvanePc host{QStringLiteral("host")};
    QuorvanePc slave{QStringLiteral("slave")};

private:
    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    std::vector<std::unique_ptr<FakeTerminal>> m_terminals;
};

inline bool sendFromPanel(const QByteArray& datagram, int lastByte)
{
    QUdpSocket socket;
    return socket.writeDatagram(datagram, QHostAddress(HallNetwork::address(lastByte)), 6123) == datagram.size();
}

// "within [low, high]" with the figure in the message when not.
#define QV_VERIFY_BETWEEN(value, low, high)                                                                     \
    do {                                                                                                       \
        const qint64 v_ = (value);                                                                             \
        QVERIFY2(v_ >= (low) && v_ <= (high),                                                                  \
                 qPrintable(QStringLiteral("%1 = %2, expected %3 to %4").arg(#value).arg(v_).arg(low).arg(high))); \
    } while (false)

}  // namespace hallbox
