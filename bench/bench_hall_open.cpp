// Opening a hall of 1,000 terminals on a fast card: the time from the opening command sent to the
// UDP command server until the last of the 1,000 Wake-on-LAN packets has arrived, against a bare
// loop in the same run that sends the same 1,000 packets with a QUdpSocket from the host's
// namespace over the same bridge. The server's extra work is its operation row, one copy of the
// terminal map, the card look-up and a log line per terminal.
//
// The host is this process's namespace, its card hall0 (a veth) on a bridge with an address of a
// /22 that holds every terminal; one catcher PC on the bridge takes every packet sent to the
// network's broadcast. The open-hall list is empty and there is no schedule. Needs root inside a
// private network namespace:
//
//   tests/netns-run.sh build-rel/bench/bench_hall_open [rounds, default 40] 2>/dev/null

#include "bench_rounds.h"
#include "datagram_tap.h"
#include "hall_control.h"
#include "hall_network.h"
#include "helper_sql.h"
#include "m_terminal.h"
#include "run_command.h"
#include "sysenvironment.h"
#include "udp_server.h"
#include "wake_drain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 1000;
const QString kHostAddress = QStringLiteral("10.77.0.1");
const QString kCatcherAddress = QStringLiteral("10.77.3.254");
const QString kHallBroadcast = QStringLiteral("10.77.3.255");
const QString kOpenedLine = QStringLiteral("展馆开启完毕");

// 10.77.0.2 to 10.77.3.251, all inside 10.77.0.0/22.
QString terminalAddress(int i)
{
    return QStringLiteral("10.77.%1.%2").arg(i / 250).arg(2 + i % 250);
}

QString terminalMac(int i)
{
    return QStringLiteral("02:00:00:77:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
}

// The host's card on the hall's bridge (its far end a port of the bridge), up, on the /22.
bool addHallCard()
{
    return runCommand({"ip", "link", "add", "hall0", "type", "veth", "peer", "name", "hall0p"})
           && runCommand({"ip", "link", "set", "hall0p", "master", HallNetwork::kBridge, "up"})
           && runCommand({"ip", "address", "add", kHostAddress + QStringLiteral("/22"), "dev", "hall0"})
           && runCommand({"ip", "link", "set", "hall0", "up"});
}

bool hallCardIsLive()
{
    return QNetworkInterface::interfaceFromName(QStringLiteral("hall0")).flags().testFlag(QNetworkInterface::IsRunning);
}

// Counts the opening's log lines; every line still goes to the handler before it, so the
// server's logging costs what it costs in service.
class OpenedLines
{
public:
    OpenedLines() : m_previous(qInstallMessageHandler(&OpenedLines::handle)) { s_self = this; }
    ~OpenedLines()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }

    int count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }


private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        OpenedLines* self = s_self;
        if (!self)
            return;
        if (self->m_previous)
            self->m_previous(type, context, text);
        if (text.contains(kOpenedLine)) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            ++self->m_count;
        }
    }

    static OpenedLines* s_self;
    QtMessageHandler m_previous;
    mutable std::mutex m_mutex;
    int m_count = 0;
};

OpenedLines* OpenedLines::s_self = nullptr;

// Runs this thread's event loop until done() or the seconds are up: the host may send from it.
bool serveUntil(const std::function<bool()>& done, int seconds)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    poll.start(1);
    if (!done())
        loop.exec();
    return done();
}

// Catches Wake-on-LAN packets on one socket inside the catcher's namespace, tells the terminals
// apart by their packet and notes when each terminal's packet of the round has arrived. Packets
// that are no terminal's, or a terminal's second one in a round, are counted as strays.
class Catcher
{
public:
    explicit Catcher(const QHash<QByteArray, int>& terminalOfPacket) : m_terminalOfPacket(terminalOfPacket) {}

    bool open(const HallNetwork& network, int pc)
    {
        return m_tap.open(network, pc, WakeDrain::kPort,
                          [this](const QByteArray& packet, Clock::time_point arrived) { take(packet, arrived); });
    }

    // A new round: every terminal's packet is awaited anew.
    void expectRound()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.assign(size_t(m_terminalOfPacket.size()), false);
        m_received = 0;
        m_done = false;
    }

    // True, with the arrival time of the round's last awaited packet, once it has come.
    bool isDone(Clock::time_point* last) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done)
            *last = m_last;
        return m_done;
    }

    int strays() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strays;
    }

private:
    void take(const QByteArray& packet, Clock::time_point arrived)
    {
        const int terminal = m_terminalOfPacket.value(packet, -1);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (terminal < 0 || m_done || m_seen.at(size_t(terminal))) {
            ++m_strays;
            return;
        }
        m_seen[size_t(terminal)] = true;
        if (++m_received == int(m_seen.size())) {
            m_last = arrived;
            m_done = true;
        }
    }

    const QHash<QByteArray, int>& m_terminalOfPacket;
    mutable std::mutex m_mutex;
    std::vector<bool> m_seen;
    int m_received = 0;
    int m_strays = 0;
    bool m_done = true;
    Clock::time_point m_last;
    // Last, so that its thread has ended before the counts go.
    DatagramTap m_tap;
};

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 40;

    HallNetwork network;
    QString error;
    if (!network.create(QString(), &error)) {
        std::fprintf(stdout, "network: %s\n", qPrintable(error));
        return 1;
    }
    if (!addHallCard())
        return 1;
    const int catcherPc = network.addPcWithCards({{QStringLiteral("eth0"), QString(), {kCatcherAddress + "/22"}}}, &error);
    if (catcherPc < 0) {
        std::fprintf(stdout, "network: %s\n", qPrintable(error));
        return 1;
    }
    for (int waited = 0; !hallCardIsLive(); waited += 10) {
        if (waited > 10000) {
            std::fprintf(stdout, "network: hall0 did not come up\n");
            return 1;
        }
        QThread::msleep(10);
    }

    QHash<QByteArray, int> terminalOfPacket;
    std::vector<QByteArray> packets;
    for (int i = 0; i < kTerminals; ++i) {
        packets.push_back(Udp_Server::wakeOnLanPacket(terminalMac(i)));
        terminalOfPacket.insert(packets.back(), i);
    }

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();
    sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0);
    // No internet link and no schedule: the opening is its Wake-on-LAN burst.
    sql->updateConfig(QStringLiteral("Function_Number"), "0", QStringLiteral("0"), 0);
    sql->runInTransaction([&] {
        for (int i = 0; i < kTerminals; ++i) {
            M_Terminal row;
            row.setTerminalName(QStringLiteral("T%1").arg(i));
            row.setMac(terminalMac(i));
            row.setIpv4Adress(terminalAddress(i));
            if (!sql->insertTerminal(&row))
                return false;
        }
        return true;
    });
    SysEnvironment* env = SysEnvironment::instance();
    env->init(dir.path());
    HallControl control(env);
    if (env->terminalsSnapshot().size() != kTerminals) {
        std::fprintf(stdout, "terminal map holds %d terminals\n", env->terminalsSnapshot().size());
        return 1;
    }

    OpenedLines opened;
    Udp_Server* server = Udp_Server::instance();
    server->setTimings(Udp_Server::Timings());
    server->start();
    while (!server->isBound())
        QThread::msleep(10);

    Catcher catcher(terminalOfPacket);
    if (!catcher.open(network, catcherPc)) {
        std::fprintf(stdout, "catcher: cannot bind\n");
        return 1;
    }

    QUdpSocket panel;
    QUdpSocket bare;
    const QHostAddress broadcast(kHallBroadcast);

    // A round ends once every packet has arrived and the server has logged the opening's end
    // (after its last packet went): nothing of it is left to be taken for the next round's.
    auto openThroughServer = [&](double* result) {
        const int openings = opened.count();
        catcher.expectRound();
        const Clock::time_point start = Clock::now();
        panel.writeDatagram("OPKG0101##", QHostAddress::LocalHost, Udp_Server::kPort);
        Clock::time_point last;
        if (!serveUntil([&] { return catcher.isDone(&last); }, 10) || !serveUntil([&] { return opened.count() > openings; }, 60))
            return false;
        *result = benchrounds::ms(last - start);
        return true;
    };
    auto bareLoop = [&](double* result) {
        catcher.expectRound();
        const Clock::time_point start = Clock::now();
        for (const QByteArray& packet : packets) {
            if (bare.writeDatagram(packet, broadcast, WakeDrain::kPort) != packet.size())
                return false;
        }
        Clock::time_point last;
        if (!serveUntil([&] { return catcher.isDone(&last); }, 10))
            return false;
        *result = benchrounds::ms(last - start);
        return true;
    };

    // The first round of each warms the caches and the database; not counted.
    // Between rounds the server's log lines and queued work settle.
    benchrounds::Figures figures;
    const bool complete = benchrounds::run(rounds, openThroughServer, bareLoop, [] { QCoreApplication::processEvents(); },
                                           "packet", &figures);
    server->stopServing(10000);
    if (!complete)
        return 1;
    if (catcher.strays() > 0) {
        std::fprintf(stdout, "%d packets beyond one per terminal and round\n", catcher.strays());
        return 1;
    }

    const QByteArray title = QStringLiteral("opening a hall of %1 terminals, %2 rounds").arg(kTerminals).arg(rounds).toUtf8();
    benchrounds::print(title.constData(), "OPKG to the last wake packet", figures);
    return 0;
}
