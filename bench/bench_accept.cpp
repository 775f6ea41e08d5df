// How fast the framed message server takes new connections: clients that connect, send one
// heartbeat, read its reply and close, again and again, against a bare QTcpServer in the same
// process that answers heartbeats with no application logic. Both servers run on the main
// thread's event loop; the clients run on their own threads over plain blocking sockets, each
// thread from its own loopback address.
//
//   tests/netns-run.sh build-rel/bench/bench_accept [seconds per measurement, default 1.5] [rounds, default 3] 2>/dev/null

#include "bare_frame_server.h"
#include "bench_sockets.h"
#include "framecodec.h"
#include "helper_sql.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace benchsockets;
using Clock = std::chrono::steady_clock;

constexpr quint16 kServerPort = 47125;
constexpr quint16 kBaselinePort = 47126;
constexpr int kHeartbeatReplySize = FrameCodec::kReplyOverhead + 8;

void answerHeartbeat(QTcpSocket* socket, const FrameCodec::Frame& frame)
{
    if (frame.type != FrameCodec::kHeartbeatType)
        return;
    char time[8];
    qToLittleEndian<qint64>(QDateTime::currentMSecsSinceEpoch(), time);
    QByteArray reply;
    FrameCodec::appendReplyFrame(reply, frame.type, frame.seq, 0, 200, time, 8);
    socket->write(reply);
}

// A connection from 127.0.0.<host> with Nagle off; the benchmark ends when it cannot connect.
int connectFrom(int host, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | quint32(host));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is chosen at connect, where ports in TIME_WAIT can be used again.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Connect, one heartbeat, its reply, close, on each of `clients` threads for `seconds`.
// Returns connections served per second.
double run(quint16 port, int clients, double seconds)
{
    const QByteArray heartbeat =
        FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, 1, QByteArray());
    std::atomic<long long> served{0};
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            char reply[kHeartbeatReplySize];
            long long mine = 0;
            while (Clock::now() < end) {
                const int fd = connectFrom(10 + t, port);
                sendAll(fd, heartbeat.constData(), size_t(heartbeat.size()));
                readExactly(fd, reply, sizeof reply);
                ::close(fd);
                ++mine;
            }
            served += mine;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(served.load()) / elapsed;
}

void load(double seconds, int rounds)
{
    std::printf("%-40s %14s %14s %7s\n", "connections served per second", "server", "baseline", "ratio");
    for (int clients : {1, 8}) {
        std::vector<double> server, baseline, ratios;
        run(kServerPort, clients, 0.2);  // warm-up
        run(kBaselinePort, clients, 0.2);
        for (int r = 0; r < rounds; ++r) {
            server.push_back(run(kServerPort, clients, seconds));
            baseline.push_back(run(kBaselinePort, clients, seconds));
            ratios.push_back(server.back() / baseline.back());
        }
        const QByteArray name = QStringLiteral("%1 client%2, connect/heartbeat/close")
                                    .arg(clients)
                                    .arg(clients == 1 ? QString() : QStringLiteral("s"))
                                    .toUtf8();
        std::printf("%-40s %14.0f %14.0f %7.2f\n", name.constData(), median(server), median(baseline),
                    median(ratios));
    }
    std::printf("(ratio: server speed / baseline speed; medians of %d rounds)\n", rounds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql::instance()->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0);
    SysEnvironment::instance()->init(dir.path());
    Tcp_MessagePush_Server::setPort(kServerPort);
    Tcp_MessagePush_Server::instance();
    BareFrameServer baseline(kBaselinePort, answerHeartbeat);

    std::thread driver([&] {
        load(seconds, rounds);
        QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
    });
    const int result = QCoreApplication::exec();
    driver.join();
    return result;
}
