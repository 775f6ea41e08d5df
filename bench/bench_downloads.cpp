// A slave's media download: one request on the host's message server, answered by the download
// handler with the file streamed in one reply frame, timed from the request to the reply's last
// byte. Beside it, in the same run, the raw stream: a plain blocking loop that reads the same file
// and sends it unframed on a plain socket, with no event loop, framing or checksum. Both servers
// run as child processes of this program, each fresh for every file size; the client here reads
// with plain blocking sockets and throws the bytes away. The files are sparse, so making them
// costs nothing.
//
//   tests/netns-run.sh build-rel/bench/bench_downloads [MiB ...] [--rounds n] [--concurrent n MiB]
//       [--stuck n] [--small n] 2>/dev/null
//       default sizes 64 256 1024, 5 rounds, 16 concurrent downloads of 256 MiB, 300 stuck clients,
//       20000 small downloads
//
// Per size it prints the medians of both times, the median of the per-round ratios (raw time /
// host time: the host's throughput as a share of the raw stream's; goal at least 0.8), and the
// host's peak resident memory during its first download above its resident memory before it
// (goal under 2 MiB), next to the raw server's peak. Then a fresh host serves the concurrent
// downloads of one file at once, and its peak above idle is printed (goal under 64 MiB). Another
// client on its own connection sends one heartbeat at a time, first with the host idle and then
// while those downloads run; the median, p99 and max of its round trips are printed for both
// (goal while downloading: median within 10 ms, p99 within 50 ms). Last, on another fresh host,
// the same concurrent downloads run without and then beside clients that each asked for the file
// and read nothing (300 by default), and their rates are compared (goal: at least 0.9).
// Then many small files on one connection: 20,000 downloads of a 100-byte file asked for in one
// go (pipelined) while the replies are read, against the raw server answering as many one-byte
// requests on one connection with the file each; the median of the per-round ratios (raw time /
// host time) is printed, with the host's resident memory before and after the rounds.
//
// Child modes (started by the benchmark itself):
//   bench_downloads host <application folder> <port>
//   bench_downloads raw <file> <port>

#include "bench_sockets.h"
#include "epolleventdispatcher.h"
#include "framecodec.h"
#include "helper_sql.h"
#include "hosthandlertable.h"
#include "message_io.h"
#include "process_state.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include "manager_mediashow.pb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <zlib.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace benchsockets;

constexpr quint16 kHostPort = 47127;
constexpr quint16 kRawPort = 47128;
constexpr quint32 kVideoDownload = 0x3001000c;
const char* const kMd5 = "5d41402abc4b2a76b9719d911017c592";

// ---- the children ----

int runHost(const QString& appDir, quint16 port)
{
    Helper_Sql::setAppDir(appDir);
    if (!Helper_Sql::instance()->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0))
        return 1;
    SysEnvironment::instance()->init(appDir);
    if (!HostHandlerTable::install())
        return 1;
    Tcp_MessagePush_Server::setPort(port);
    Tcp_MessagePush_Server::instance();
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// For every byte a client sends, the file unframed: read in 1 MiB pieces and written with
// blocking sends on a plain socket, one client at a time.
int runRaw(const QString& path, quint16 port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    const QByteArray name = QFile::encodeName(path);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            return 1;
        char request;
        while (::recv(fd, &request, 1, 0) == 1) {
            const int file = ::open(name.constData(), O_RDONLY);
            ssize_t got = 0;
            while (file >= 0 && (got = ::read(file, buffer.data(), buffer.size())) > 0)
                sendAll(fd, buffer.data(), size_t(got));
            if (file >= 0)
                ::close(file);
        }
        ::close(fd);
    }
}

// ---- the parent ----

struct Child
{
    QProcess process;

    bool start(const QStringList& arguments)
    {
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QCoreApplication::applicationFilePath(), arguments);
        if (!process.waitForStarted(10000))
            return false;
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(30000))
                return false;
        }
        return process.readLine().trimmed() == "ready";
    }
    ~Child()
    {
        process.kill();
        process.waitForFinished(10000);
    }
        // The peak resident size starts again from the current one.
    bool resetPeak() const
    {
        QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(process.processId()));
        return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    }
    // A line of /proc/<pid>/status in KiB.
    qint64 statusKiB(const char* key) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(key))
                return line.mid(int(std::strlen(key))).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }
    // User and system CPU the child has used, in seconds.
    double cpuSeconds() const { return double(testprocess::cpuMs(process.processId())) / 1000; }
};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<char>& sink()
{
    thread_local std::vector<char> buffer(4 << 20);
    return buffer;
}

// Reads `size` bytes and drops them; with `sum`, their Adler-32 goes there.
void drain(int fd, qint64 size, uLong* sum = nullptr)
{
    std::vector<char>& buffer = sink();
    while (size > 0) {
        const ssize_t got = ::recv(fd, buffer.data(), size_t(std::min<qint64>(size, qint64(buffer.size()))), 0);
        if (got <= 0) {
            std::perror("recv");
            std::exit(1);
        }
        if (sum)
            *sum = adler32(*sum, reinterpret_cast<const Bytef*>(buffer.data()), uInt(got));
        size -= got;
    }
}

// One download from the host: seconds from the request to the reply's last byte. With `verify`,
// the reply's status, length, checksum and tail are checked as well.
double hostDownload(qint64 fileSize, bool verify)
{
    protobuf_Data::Video_File_Download request;
    request.set_file_md5(kMd5);
    request.set_file_name("bench.mp4");
    const QByteArray frame = FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, 1,
                                                      MessageIo::toBytes(request));
    const int fd = connectTo(kHostPort);
    const double start = now();
    sendAll(fd, frame.constData(), size_t(frame.size()));
    char head[18];
    readExactly(fd, head, sizeof head);
    const quint16 status = qFromLittleEndian<quint16>(head + 12);
    const quint32 length = qFromLittleEndian<quint32>(head + 14);
    uLong sum = adler32(0L, Z_NULL, 0);
    drain(fd, length, verify ? &sum : nullptr);
    char tail[12];
    readExactly(fd, tail, sizeof tail);
    const double seconds = now() - start;
    ::close(fd);
    if (verify) {
        const bool ok = status == 200 && length > fileSize && length < fileSize + 64
                        && qFromLittleEndian<quint64>(tail) == sum
                        && qFromLittleEndian<quint32>(tail + 8) == kVideoDownload;
        if (!ok) {
            std::fprintf(stderr, "bad reply: status %u, length %u\n", status, length);
            std::exit(1);
        }
    }
    return seconds;
}

double rawDownload(qint64 fileSize)
{
    const int fd = connectTo(kRawPort);
    const double start = now();
    sendAll(fd, "?", 1);
    drain(fd, fileSize);
    const double seconds = now() - start;
    ::close(fd);
    return seconds;
}

// A sparse file of that size with a patterned first MiB, so a reply that lost its start shows.
bool writeMediaFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(std::min<qint64>(size, 1 << 20)), Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((uint(i) * 2654435761u) >> 13);
    return file.write(block) == block.size() && file.resize(size);
}

// A fresh application folder holding the file, so each host starts as a host does.
bool makeHostFolder(const QString& appDir, qint64 size, QString* media)
{
    *media = appDir + QStringLiteral("/multimedia/video/") + QLatin1String(kMd5);
    return QDir().mkpath(appDir + QStringLiteral("/multimedia/video")) && writeMediaFile(*media, size);
}

// Round trips of heartbeats sent one at a time on one connection, in milliseconds: `rounds` of
// them, or while `running` holds when it is given.
std::vector<double> heartbeatRoundTrips(int fd, int rounds, const std::atomic<bool>* running = nullptr)
{
    std::vector<double> times;
    char reply[FrameCodec::kReplyOverhead + 8];
    for (quint32 seq = 1; running ? running->load() : int(times.size()) < rounds; ++seq) {
        const QByteArray frame =
            FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq, QByteArray());
        const double start = now();
        sendAll(fd, frame.constData(), size_t(frame.size()));
        readExactly(fd, reply, sizeof reply);
        times.push_back((now() - start) * 1e3);
        if (qFromLittleEndian<quint32>(reply + 4) != seq) {
            std::fprintf(stderr, "heartbeat answered out of turn\n");
            std::exit(1);
        }
        // A terminal polls now and then, not back to back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return times;
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

void printRoundTrips(const char* when, const std::vector<double>& times)
{
    std::printf("  heartbeat round trip %-26s median %7.2f ms, p99 %7.2f ms, max %7.2f ms (%zu heartbeats)\n", when,
                median(times), percentile(times, 0.99), *std::max_element(times.begin(), times.end()), times.size());
}

// `count` downloads of the same file at once, each on its own connection, checked: MiB/s in all.
double concurrentRate(int count, qint64 mib)
{
    const double start = now();
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i)
        clients.emplace_back([mib] { hostDownload(mib << 20, true); });
    for (std::thread& client : clients)
        client.join();
    return double(count * mib) / (now() - start);
}

// A client that asks for the file and never reads: its download stalls once the kernel's buffers
// are full. Its receive buffer is small, so that hundreds of them stall soon. The `index`th client
// comes from 127.0.1.(index / 50 + 1): the host takes at most 64 connections from one address.
int stuckDownload(int index)
{
    const int fd = connectTo(kHostPort, 0x000100u + std::uint32_t(index / 50 + 1));
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    protobuf_Data::Video_File_Download request;
    request.set_file_md5(kMd5);
    request.set_file_name("stuck.mp4");
    const QByteArray frame =
        FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, 1, MessageIo::toBytes(request));
    sendAll(fd, frame.constData(), size_t(frame.size()));
    return fd;
}

// A fresh host serving a file of `bytes` bytes from its own application folder; the file's path.
QString startHostWithFileOf(Child& host, const QString& appDir, qint64 bytes)
{
    QString media;
    if (!makeHostFolder(appDir, bytes, &media)) {
        std::fprintf(stderr, "cannot write the media file\n");
        std::exit(1);
    }
    if (!host.start({QStringLiteral("host"), appDir, QString::number(kHostPort)})) {
        std::fprintf(stderr, "the host did not start\n");
        std::exit(1);
    }
    return media;
}

QString startHostWithFile(Child& host, const QString& appDir, qint64 mib)
{
    return startHostWithFileOf(host, appDir, mib << 20);
}

// Sends `requests` from another thread while `replyBytes` are read on the same connection: seconds
// from the first request to the last reply byte.
double pipelined(int fd, const QByteArray& requests, qint64 replyBytes)
{
    const double start = now();
    std::thread sender([&] { sendAll(fd, requests.constData(), size_t(requests.size())); });
    drain(fd, replyBytes);
    const double seconds = now() - start;
    sender.join();
    return seconds;
}

// `count` downloads of a file of `bytes` bytes asked for in one go on one connection, against the
// raw server's answers to as many one-byte requests, in `rounds` alternating rounds.
void smallFilesOnOneConnection(const QString& root, int count, qint64 bytes, int rounds)
{
    Child host;
    const QString media = startHostWithFileOf(host, root + QStringLiteral("/host-small"), bytes);
    Child raw;
    if (!raw.start({QStringLiteral("raw"), media, QString::number(kRawPort)})) {
        std::fprintf(stderr, "the raw server did not start\n");
        std::exit(1);
    }
    protobuf_Data::Video_File_Download request;
    request.set_file_md5(kMd5);
    request.set_file_name("small.jpg");
    const QByteArray payload = MessageIo::toBytes(request);
    QByteArray requests;
    for (int i = 0; i < count; ++i)
        requests += FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, quint32(i + 1), payload);
    // One download alone, checked, gives the reply's length and brings the host to its working size.
    const int first = connectTo(kHostPort);
    sendAll(first, requests.constData(), size_t(requests.size() / count));
    char head[18];
    readExactly(first, head, sizeof head);
    const quint32 length = qFromLittleEndian<quint32>(head + 14);
    if (qFromLittleEndian<quint16>(head + 12) != 200 || length <= bytes) {
        std::fprintf(stderr, "bad small reply\n");
        std::exit(1);
    }
    drain(first, qint64(length) + 12);
    ::close(first);
    const qint64 replyBytes = qint64(count) * (18 + length + 12);
    const QByteArray rawRequests(count, '?');

    const qint64 before = host.statusKiB("VmRSS:");
    std::vector<double> hostTimes;
    std::vector<double> rawTimes;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const auto hostRound = [&] {
            const int fd = connectTo(kHostPort);
            const double seconds = pipelined(fd, requests, replyBytes);
            ::close(fd);
            return seconds;
        };
        const auto rawRound = [&] {
            const int fd = connectTo(kRawPort);
            const double seconds = pipelined(fd, rawRequests, qint64(count) * bytes);
            ::close(fd);
            return seconds;
        };
        double h = 0;
        double r = 0;
        if (round % 2 == 0) {
            h = hostRound();
            r = rawRound();
        } else {
            r = rawRound();
            h = hostRound();
        }
        hostTimes.push_back(h);
        rawTimes.push_back(r);
        ratios.push_back(r / h);
    }
    // Every connection has been seen to go.
    const int poller = connectTo(kHostPort);
    heartbeatRoundTrips(poller, 1);
    ::close(poller);
    const qint64 after = host.statusKiB("VmRSS:");
    std::printf("%d pipelined downloads of a %lld-byte file on one connection: host %.1f ms (%.0f per s), raw "
                "%.1f ms, ratio %.2f (median of %d rounds); host resident %.1f MiB before, %.1f MiB after\n",
                count, (long long)bytes, median(hostTimes) * 1e3, double(count) / median(hostTimes),
                median(rawTimes) * 1e3, median(ratios), rounds, double(before) / 1024, double(after) / 1024);
    QFile::remove(media);
}

// Bytes received and not yet read on a socket.
int bytesWaiting(int fd)
{
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// Returns once the child has used under 5 ms of processor time in 100 ms (at most 30 s).
void waitUntilIdle(const Child& child)
{
    for (int i = 0; i < 300; ++i) {
        const double before = child.cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (child.cpuSeconds() - before < 0.005)
            return;
    }
}

// On a fresh host, `count` concurrent downloads alone and beside `stuck` clients that read
// nothing, in `pairs` pairs of rounds. The stuck clients come before each beside round and go after
// it, and the two rounds of a pair run one right after the other, in turns alone first and beside
// first, so the machine's drift falls on both; the figure is the median of the pairs' ratios.
void besideStuckClients(const QString& root, int count, qint64 mib, int stuck, int pairs)
{
    Child host;
    const QString media = startHostWithFile(host, root + QStringLiteral("/host-stuck"), mib);
    const int poller = connectTo(kHostPort);
    const auto round = [&](bool besideStuck) {
        std::vector<int> stuckFds;
        if (besideStuck) {
            for (int i = 0; i < stuck; ++i)
                stuckFds.push_back(stuckDownload(i));
            // Every stuck download has begun and stalled: what the host does for them until then
            // is not part of the round.
            for (int fd : stuckFds) {
                while (bytesWaiting(fd) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            waitUntilIdle(host);
        }
        const double cpu = host.cpuSeconds();
        const double rate = concurrentRate(count, mib);
        std::printf("  %-7s %6.0f MiB/s, host CPU %.3f s per GiB\n", besideStuck ? "beside:" : "alone:", rate,
                    (host.cpuSeconds() - cpu) * 1024 / double(count * mib));
        for (int fd : stuckFds)
            ::close(fd);
        // Every stuck connection has been seen to go, and its cut download logged.
        heartbeatRoundTrips(poller, 1);
        waitUntilIdle(host);
        return rate;
    };
    concurrentRate(count, mib);
    std::vector<double> alone;
    std::vector<double> beside;
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        const bool besideFirst = pair % 2 == 1;
        const double first = round(besideFirst);
        const double second = round(!besideFirst);
        alone.push_back(besideFirst ? second : first);
        beside.push_back(besideFirst ? first : second);
        ratios.push_back(beside.back() / alone.back());
    }
    ::close(poller);
    std::printf("%d concurrent downloads of %lld MiB: %.0f MiB/s alone, %.0f MiB/s beside %d stuck clients, "
                "ratio %.2f (median of %d pairs; goal at least 0.9)\n",
                count, (long long)mib, median(alone), median(beside), stuck, median(ratios), pairs);
    QFile::remove(media);
}

// `count` downloads of the same file at once, each on its own connection; the host's peak
// resident memory above its level before them, in KiB. Another client's heartbeat round trips
// are measured before and during them.
qint64 concurrentPeakKiB(const QString& root, int count, qint64 mib)
{
    Child host;
    const QString media = startHostWithFile(host, root + QStringLiteral("/host-concurrent"), mib);
    // One download first, so the host has reached its working size.
    hostDownload(mib << 20, false);
    const int poller = connectTo(kHostPort);
    const std::vector<double> idleTrips = heartbeatRoundTrips(poller, 500);
    const qint64 idle = host.statusKiB("VmRSS:");
    host.resetPeak();
    std::atomic<bool> downloading{true};
    std::vector<double> busyTrips;
    std::thread polling([&] { busyTrips = heartbeatRoundTrips(poller, 0, &downloading); });
    const double rate = concurrentRate(count, mib);
    downloading = false;
    polling.join();
    ::close(poller);
    const qint64 peak = host.statusKiB("VmHWM:");
    std::printf("%d concurrent downloads of %lld MiB: %.0f MiB/s in all; host idle %.1f MiB, peak %.1f MiB, "
                "peak above idle %.1f MiB (goal under 64)\n",
                count, (long long)mib, rate, double(idle) / 1024, double(peak) / 1024,
                double(peak - idle) / 1024);
    printRoundTrips("with the host idle:", idleTrips);
    printRoundTrips("during the downloads:", busyTrips);
    std::printf("  goal during the downloads: median within 10 ms, p99 within 50 ms\n");
    QFile::remove(media);
    return peak - idle;
}

int runBenchmark(const QList<qint64>& sizesMiB, int rounds, int concurrent, qint64 concurrentMiB, int stuck, int small)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    std::printf("download of one media file over the message server vs the raw stream of it\n");
    std::printf("%8s %12s %12s %10s %10s %8s | %13s %15s | %13s\n", "size", "host ms", "raw ms", "host MiB/s",
                "raw MiB/s", "ratio", "host peak MiB", "above idle MiB", "raw peak MiB");
    for (const qint64 mib : sizesMiB) {
        const qint64 size = mib << 20;
        QString media;
        if (!makeHostFolder(dir.path() + QStringLiteral("/host-%1").arg(mib), size, &media)) {
            std::fprintf(stderr, "cannot write the media file\n");
            return 1;
        }

        Child host;
        Child raw;
        if (!host.start({QStringLiteral("host"), dir.path() + QStringLiteral("/host-%1").arg(mib),
                         QString::number(kHostPort)})
            || !raw.start({QStringLiteral("raw"), media, QString::number(kRawPort)})) {
            std::fprintf(stderr, "a server did not start\n");
            return 1;
        }
        // The first download of each, checked and untimed, gives the memory figures.
        const qint64 hostBefore = host.statusKiB("VmRSS:");
        host.resetPeak();
        hostDownload(size, true);
        const qint64 hostPeak = host.statusKiB("VmHWM:");
        rawDownload(size);
        const qint64 rawPeak = raw.statusKiB("VmHWM:");

        std::vector<double> hostTimes;
        std::vector<double> rawTimes;
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            // Turns alternate, so a drifting machine slows both alike.
            double h = 0;
            double r = 0;
            if (round % 2 == 0) {
                h = hostDownload(size, false);
                r = rawDownload(size);
            } else {
                r = rawDownload(size);
                h = hostDownload(size, false);
            }
            hostTimes.push_back(h);
            rawTimes.push_back(r);
            ratios.push_back(r / h);
        }
        const double hostMs = median(hostTimes) * 1e3;
        const double rawMs = median(rawTimes) * 1e3;
        std::printf("%5lld MiB %12.1f %12.1f %10.0f %10.0f %8.2f | %13.1f %15.2f | %13.1f\n", (long long)mib, hostMs,
                    rawMs, double(mib) / median(hostTimes), double(mib) / median(rawTimes), median(ratios),
                    double(hostPeak) / 1024, double(hostPeak - hostBefore) / 1024, double(rawPeak) / 1024);
        std::fflush(stdout);
        QFile::remove(media);
    }
    std::printf("goals: ratio at least 0.80; host peak above idle under 2 MiB\n");
    if (concurrent > 0)
        concurrentPeakKiB(dir.path(), concurrent, concurrentMiB);
    if (concurrent > 0 && stuck > 0)
        besideStuckClients(dir.path(), concurrent, concurrentMiB, stuck, 6);
    if (small > 0)
        smallFilesOnOneConnection(dir.path(), small, 100, rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The event loop the host runs on.
    EpollEventDispatcher::installForApplication();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == QLatin1String("host"))
        return runHost(args[1], quint16(args[2].toUInt()));
    if (args.size() == 3 && args[0] == QLatin1String("raw"))
        return runRaw(args[1], quint16(args[2].toUInt()));

    QList<qint64> sizes;
    int rounds = 5;
    int concurrent = 16;
    qint64 concurrentMiB = 256;
    int stuck = 300;
    int small = 20000;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size()) {
            rounds = std::max(1, args[++i].toInt());
        } else if (args[i] == QLatin1String("--concurrent") && i + 2 < args.size()) {
            concurrent = std::max(0, args[++i].toInt());
            concurrentMiB = std::max<qint64>(1, args[++i].toLongLong());
        } else if (args[i] == QLatin1String("--stuck") && i + 1 < args.size()) {
            stuck = std::max(0, args[++i].toInt());
        } else if (args[i] == QLatin1String("--small") && i + 1 < args.size()) {
            small = std::max(0, args[++i].toInt());
        } else if (args[i].toLongLong() > 0) {
            sizes << args[i].toLongLong();
        }
    }
    if (sizes.isEmpty())
        sizes = {64, 256, 1024};
    return runBenchmark(sizes, rounds, concurrent, concurrentMiB, stuck, small);
}
