// Heartbeat throughput, connections served and large-frame latency of the framed message server,
// each against a bare QTcpServer in the same process that takes frames with the same reader and
// answers heartbeats with no application logic (no logging, no terminal lookup, no wheel). Both
// servers run on the main thread's event loop; the load comes from separate threads over plain
// blocking sockets.
//
//   bench_messagepush [seconds per measurement, default 1.5] [rounds, default 3]
//
// Per-frame diagnostic lines go to stderr as in the running host; redirect it, or silence them
// with QT_LOGGING_RULES="qv.messaging.frames.debug=false".

#include "bare_frame_server.h"
#include "bench_sockets.h"
#include "epolleventdispatcher.h"
#include "framecodec.h"
#include "helper_sql.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace benchsockets;

constexpr quint16 kServerPort = 47123;
constexpr quint16 kBaselinePort = 47124;
constexpr int kHeartbeatReplySize = FrameCodec::kReplyOverhead + 8;

// ---- the baseline: heartbeats answered, nothing else ----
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

// ---- the load ----
using Clock = std::chrono::steady_clock;

QByteArray heartbeat(quint32 seq, int payload = 0)
{
    return FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq,
                                    QByteArray(payload, 'p'));
}

// Each connection keeps `window` requests outstanding; every reply read is replaced by a new
// request. Returns replies per second.
double run(quint16 port, int connections, int window, double seconds)
{
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(connectTo(port));
    const QByteArray one = heartbeat(1);
    std::vector<char> pending(size_t(kHeartbeatReplySize) * size_t(window) * 4);
    std::vector<size_t> partial(fds.size(), 0);
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back(pollfd{fd, POLLIN, 0});
    QByteArray burst;
    for (int i = 0; i < window; ++i)
        burst += one;
    for (int fd : fds)
        sendAll(fd, burst.constData(), size_t(burst.size()));

    long long answered = 0;
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (::poll(polls.data(), polls.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            const ssize_t n = ::recv(fds[i], pending.data(), pending.size(), 0);
            if (n <= 0) {
                std::fprintf(stderr, "connection closed\n");
                std::exit(1);
            }
            partial[i] += size_t(n);
            const size_t replies = partial[i] / kHeartbeatReplySize;
            partial[i] %= kHeartbeatReplySize;
            if (replies == 0)
                continue;
            answered += (long long)replies;
            QByteArray next;
            for (size_t r = 0; r < replies; ++r)
                next += one;
            sendAll(fds[i], next.constData(), size_t(next.size()));
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        ::close(fd);
    return double(answered) / elapsed;
}

// Each of `clients` threads, from its own address, connects, sends one heartbeat, reads its
// reply and closes, again and again. Returns connections served per second.
double churn(quint16 port, int clients, double seconds)
{
    const QByteArray one = heartbeat(1);
    std::atomic<long long> served{0};
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            char reply[kHeartbeatReplySize];
            long long mine = 0;
            while (Clock::now() < end) {
                const int fd = connectTo(port, quint32(10 + t));
                sendAll(fd, one.constData(), size_t(one.size()));
                readExactly(fd, reply, sizeof reply);
                ::close(fd);
                ++mine;
            }
            served += mine;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return double(served.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from the first byte of a 64 MiB heartbeat, written 64 KiB at a time, to its reply.
double bigFrame(quint16 port, const QByteArray& frame)
{
    const int fd = connectTo(port);
    const Clock::time_point start = Clock::now();
    for (int at = 0; at < frame.size(); at += 64 * 1024)
        sendAll(fd, frame.constData() + at, size_t(std::min(64 * 1024, frame.size() - at)));
    char reply[kHeartbeatReplySize];
    readExactly(fd, reply, sizeof reply);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return elapsed;
}

void load(double seconds, int rounds)
{
    struct Scenario
    {
        const char* name;
        int connections;
        int window;
    };
    const Scenario scenarios[] = {
        {"1 connection, strict request/reply", 1, 1},
        {"16 connections, strict request/reply", 16, 1},
        {"1 connection, 32 requests in flight", 1, 32},
    };
    std::printf("%-40s %14s %14s %7s\n", "heartbeats per second", "server", "baseline", "ratio");
    for (const Scenario& s : scenarios) {
        std::vector<double> server, baseline, ratios;
        run(kServerPort, s.connections, s.window, 0.2);  // warm-up
        run(kBaselinePort, s.connections, s.window, 0.2);
        for (int r = 0; r < rounds; ++r) {
            server.push_back(run(kServerPort, s.connections, s.window, seconds));
            baseline.push_back(run(kBaselinePort, s.connections, s.window, seconds));
            ratios.push_back(server.back() / baseline.back());
        }
        std::printf("%-40s %14.0f %14.0f %7.2f\n", s.name, median(server), median(baseline), median(ratios));
    }

    std::printf("%-40s %14s %14s %7s\n", "connections served per second", "server", "baseline", "ratio");
    for (int clients : {1, 8}) {
        std::vector<double> server, baseline, ratios;
        churn(kServerPort, clients, 0.2);  // warm-up
        churn(kBaselinePort, clients, 0.2);
        for (int r = 0; r < rounds; ++r) {
            server.push_back(churn(kServerPort, clients, seconds));
            baseline.push_back(churn(kBaselinePort, clients, seconds));
            ratios.push_back(server.back() / baseline.back());
        }
        const QByteArray name =
            QStringLiteral("%1 client(s): connect, heartbeat, close").arg(clients).toUtf8();
        std::printf("%-40s %14.0f %14.0f %7.2f\n", name.constData(), median(server), median(baseline),
                    median(ratios));
    }

    const QByteArray frame = heartbeat(7, 64 << 20);
    std::vector<double> server, baseline, ratios;
    bigFrame(kServerPort, frame);
    bigFrame(kBaselinePort, frame);
    for (int r = 0; r < rounds; ++r) {
        server.push_back(bigFrame(kServerPort, frame));
        baseline.push_back(bigFrame(kBaselinePort, frame));
        ratios.push_back(baseline.back() / server.back());
    }
    std::printf("%-40s %12.1fms %12.1fms %7.2f\n", "64 MiB frame in 64 KiB writes, to reply",
                median(server) * 1000, median(baseline) * 1000, median(ratios));
    std::printf("(ratio: server speed / baseline speed; medians of %d rounds)\n", rounds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    // The event loop the host runs on.
    EpollEventDispatcher::installForApplication();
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

    std::thread driver([seconds, rounds] {
        load(seconds, rounds);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int result = app.exec();
    driver.join();
    return result;
}
