// Closing a hall of 200 terminals: the time from the close command sent to the UDP command
// server until the last of the 200 shutdown datagrams has arrived, against a bare loop in the
// same run that sends the same 200 datagrams with a QUdpSocket from the host's namespace over
// the same bridge. The server's extra work is its operation row, one copy of the terminal map and
// a log line per terminal.
//
// The host is this process's namespace on a bridge; one receiver namespace holds the 200
// terminals' addresses. Needs root inside a private network namespace:
//
//   tests/netns-run.sh build-rel/bench/bench_hall_close [rounds, default 40] 2>/dev/null

#include "bench_rounds.h"
#include "datagram_tap.h"
#include "hall_control.h"
#include "hall_network.h"
#include "helper_sql.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "udp_server.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 200;
constexpr int kFirstTerminal = 10;  // 198.51.100.10 to .209

// Counts shutdown datagrams that come to the receiver's namespace and notes when the expected
// number has arrived.
class Receiver
{
public:
    bool open(const HallNetwork& network, int pc)
    {
        return m_tap.open(network, pc, Udp_Server::kPort,
                          [this](const QByteArray&, Clock::time_point arrived) { take(arrived); });
    }

    void expect(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected = count;
        m_received = 0;
        m_done = false;
    }

    // The arrival time of the last expected datagram; false after 10 s.
    bool wait(Clock::time_point* last)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_doneChanged.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; }))
            return false;
        *last = m_last;
        return true;
    }

private:
    void take(Clock::time_point arrived)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_received == m_expected) {
            m_last = arrived;
            m_done = true;
            m_doneChanged.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_doneChanged;
    int m_expected = 0;
    int m_received = 0;
    bool m_done = false;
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
    QStringList addresses;
    for (int i = 0; i < kTerminals; ++i)
        addresses << HallNetwork::address(kFirstTerminal + i);
    if (!network.create(HallNetwork::address(1), &error)) {
        std::fprintf(stdout, "network: %s\n", qPrintable(error));
        return 1;
    }
    const int receiverPc = network.addPc(addresses, &error);
    if (receiverPc < 0) {
        std::fprintf(stdout, "network: %s\n", qPrintable(error));
        return 1;
    }

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();
    sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0);
    sql->runInTransaction([&] {
        for (int i = 0; i < kTerminals; ++i) {
            M_Terminal row;
            row.setTerminalName(QStringLiteral("T%1").arg(i));
            row.setMac(QStringLiteral("02:00:00:00:%1:%2").arg(i / 100, 2, 10, QLatin1Char('0')).arg(i % 100, 2, 10, QLatin1Char('0')));
            row.setIpv4Adress(addresses.at(i));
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

    Udp_Server* server = Udp_Server::instance();
    Udp_Server::Timings timings;
    timings.closeCheckInterval = 3600 * 1000;  // no check during the run
    server->setTimings(timings);
    server->start();
    while (!server->isBound())
        QThread::msleep(10);

    Receiver receiver;
    if (!receiver.open(network, receiverPc)) {
        std::fprintf(stdout, "receiver: cannot bind\n");
        return 1;
    }

    QUdpSocket panel;
    QUdpSocket bare;
    std::vector<QHostAddress> targets;
    for (const QString& address : addresses)
        targets.emplace_back(address);
    const QByteArray shutdown = Udp_Server::kShutdownDatagram;

    auto closeThroughServer = [&](double* result) {
        receiver.expect(kTerminals);
        const Clock::time_point start = Clock::now();
        panel.writeDatagram("OPBG0101##", QHostAddress::LocalHost, Udp_Server::kPort);
        Clock::time_point last;
        if (!receiver.wait(&last))
            return false;
        *result = benchrounds::ms(last - start);
        return true;
    };
    auto bareLoop = [&](double* result) {
        receiver.expect(kTerminals);
        const Clock::time_point start = Clock::now();
        for (const QHostAddress& target : targets)
            bare.writeDatagram(shutdown, target, Udp_Server::kPort);
        Clock::time_point last;
        if (!receiver.wait(&last))
            return false;
        *result = benchrounds::ms(last - start);
        return true;
    };

    // The first round of each fills the neighbour table; not counted.
    // Between rounds the server's log lines and queued work settle.
    benchrounds::Figures figures;
    const bool complete = benchrounds::run(rounds, closeThroughServer, bareLoop, [] { QCoreApplication::processEvents(); },
                                           "datagram", &figures);
    server->stopServing(10000);
    if (!complete)
        return 1;

    const QByteArray title = QStringLiteral("closing a hall of %1 terminals, %2 rounds").arg(kTerminals).arg(rounds).toUtf8();
    benchrounds::print(title.constData(), "OPBG to the last OPOF (server)", figures);
    return 0;
}
