// A slave's media download from its master, request to file in place, against doing the same
// work with nothing in between: the file's bytes streamed raw over loopback TCP, then hashed
// (MD5) and written through QSaveFile on their own. Both read from one stand-in master in a
// child process, which holds the file and its reply frame ready before anything is timed, so
// only the slave's side is measured. Also the slave's peak resident memory above its idle level
// during each download.
//
//   bench_slave_download [--runs N] [--only link|baseline] [sizes in MiB, default 16 64 256]
//
// The ratio is the median download time over the median of stream + hash + write.

#include "bench_sockets.h"
#include "framecodec.h"
#include "helper_message_push_slave.h"
#include "message_io.h"
#include "slave_media.h"
#include "slave_requests.h"
#include "sysenvironment.h"

#include "manager_mediashow.pb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace benchsockets;

constexpr quint32 kVideoDownload = SlaveRequests::kVideoDownload;
constexpr char kRawAsk = 'R';
const char* const kFileName = "bench.mp4";

// ---- the stand-in master (child process) ----

std::string makeContent(size_t size)
{
    std::string content(size, '\0');
    quint64 state = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&content[i], &state, 8);
    }
    return content;
}

void serveConnection(int fd, const std::string& content, QByteArray downloadFrame)
{
    char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) != 1)
        return;
    if (first == kRawAsk) {
        ::recv(fd, &first, 1, 0);
        sendAll(fd, content.data(), content.size());
        return;
    }
    // Request frames, one after the other, each answered 200: the download with the file, the
    // hello and the upload with nothing.
    for (;;) {
        char header[20];
        if (::recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header))
            return;
        const quint32 type = qFromLittleEndian<quint32>(header + 8);
        const quint32 seq = qFromLittleEndian<quint32>(header + 12);
        const quint32 length = qFromLittleEndian<quint32>(header + 16);
        std::vector<char> rest(length + 12);
        readExactly(fd, rest.data(), rest.size());
        // Each reply carries its request's sequence number back, as the host's do.
        if (type == kVideoDownload) {
            qToLittleEndian<quint32>(seq, downloadFrame.data() + 4);
            sendAll(fd, downloadFrame.constData(), size_t(downloadFrame.size()));
        } else {
            const QByteArray empty = FrameCodec::replyFrame(type, seq, 0, 200, QByteArray());
            sendAll(fd, empty.constData(), size_t(empty.size()));
        }
    }
}

[[noreturn]] void runMaster(size_t size, int reportFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string content = makeContent(size);
    const QByteArray md5 =
        QCryptographicHash::hash(QByteArray::fromRawData(content.data(), int(content.size())), QCryptographicHash::Md5)
            .toHex();
    protobuf_Data::Video_File_Download2 reply;
    reply.set_file_name(kFileName);
    reply.set_file_md5(md5.toStdString());
    reply.set_file_bytes(content);
    QByteArray frame;
    {
        const QByteArray payload = MessageIo::toBytes(reply);
        reply.Clear();
        FrameCodec::appendReplyFrame(frame, kVideoDownload, 1, 0, 200, payload.constData(), payload.size());
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        std::perror("master");
        _exit(1);
    }
    char report[2 + 32];
    const quint16 port = ntohs(addr.sin_port);
    std::memcpy(report, &port, 2);
    std::memcpy(report + 2, md5.constData(), 32);
    if (::write(reportFd, report, sizeof report) != ssize_t(sizeof report))
        _exit(1);
    ::close(reportFd);
    signal(SIGCHLD, SIG_IGN);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Each connection in its own process: the link's stays open while the raw ones come.
        if (::fork() == 0) {
            ::close(listener);
            serveConnection(fd, content, frame);
            _exit(0);
        }
        ::close(fd);
    }
}

struct Master
{
    pid_t pid = -1;
    quint16 port = 0;
    QByteArray md5;
};

Master startMaster(size_t size)
{
    int fds[2];
    if (::pipe(fds) != 0)
        std::exit(1);
    Master master;
    master.pid = ::fork();
    if (master.pid == 0) {
        ::close(fds[0]);
        runMaster(size, fds[1]);
    }
    ::close(fds[1]);
    char md5[32];
    if (::read(fds[0], &master.port, sizeof master.port) != ssize_t(sizeof master.port)
        || ::read(fds[0], md5, sizeof md5) != ssize_t(sizeof md5)) {
        std::fprintf(stderr, "the master did not start\n");
        std::exit(1);
    }
    ::close(fds[0]);
    master.md5 = QByteArray(md5, 32);
    return master;
}

void stopMaster(const Master& master)
{
    ::kill(master.pid, SIGKILL);
    ::waitpid(master.pid, nullptr, 0);
}

// ---- memory ----

qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak: the high-water mark drops to what is resident now.
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// ---- the two sides ----

double downloadThroughLink(Helper_Message_Push_Slave& link, const QByteArray& md5, const QString& path, size_t size)
{
    QFile::remove(path);
    bool done = false;
    const QMetaObject::Connection finished = QObject::connect(
        &link, &Helper_Message_Push_Slave::requestFinished, qApp, [&done](quint32 type, int) {
            if (type == kVideoDownload)
                done = true;
        },
        Qt::QueuedConnection);
    QElapsedTimer timer;
    timer.start();
    Msg_File_Download* request = SlaveMedia::newDownload(SlaveMedia::Kind::Video, &link);
    request->buildRequest(QString::fromLatin1(kFileName), md5);
    link.Append(request);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double ms = timer.nsecsElapsed() / 1e6;
    QObject::disconnect(finished);
    if (QFileInfo(path).size() != qint64(size)) {
        std::fprintf(stderr, "the download was not written\n");
        std::exit(1);
    }
    return ms;
}

struct BaselineRun
{
    double streamMs = 0;
    double hashMs = 0;
    double writeMs = 0;
};

BaselineRun streamHashWrite(quint16 port, const QByteArray& md5, const QString& path, size_t size)
{
    QFile::remove(path);
    BaselineRun run;
    QElapsedTimer timer;
    timer.start();
    // Zero-filled first: on this kind of machine that is the quicker way to have the pages.
    std::string bytes(size, '\0');
    const int fd = connectTo(port);
    sendAll(fd, &kRawAsk, 1);
    readExactly(fd, &bytes[0], size);
    ::close(fd);
    run.streamMs = timer.nsecsElapsed() / 1e6;

    timer.restart();
    const QByteArray digest = SlaveMedia::md5Text(bytes.data(), qsizetype(bytes.size()));
    run.hashMs = timer.nsecsElapsed() / 1e6;
    if (digest != md5) {
        std::fprintf(stderr, "baseline MD5 differs\n");
        std::exit(1);
    }

    timer.restart();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())
        || !file.commit()) {
        std::fprintf(stderr, "baseline write failed\n");
        std::exit(1);
    }
    run.writeMs = timer.nsecsElapsed() / 1e6;
    return run;
}

void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietDebug);

    int runs = 5;
    QString only;
    std::vector<int> sizesMiB;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--runs"))
            runs = args.value(++i).toInt();
        else if (args.at(i) == QLatin1String("--only"))
            only = args.value(++i);
        else
            sizesMiB.push_back(args.at(i).toInt());
    }
    if (sizesMiB.empty())
        sizesMiB = {16, 64, 256};
    const bool doLink = only.isEmpty() || only == QLatin1String("link");
    const bool doBaseline = only.isEmpty() || only == QLatin1String("baseline");

    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/bench-slave-XXXXXX"));
    SysEnvironment* env = SysEnvironment::instance();
    env->init(dir.path());
    env->setVideo(dir.path() + QStringLiteral("/video"));
    env->setCenter_control_Ipv4(QStringLiteral("127.0.0.1"));
    QDir().mkpath(env->getVideo());
    const QString linkPath = env->getVideo() + QLatin1Char('/') + QLatin1String(kFileName);
    const QString baselinePath = dir.path() + QStringLiteral("/baseline.mp4");

    std::printf("%6s %10s %10s %10s %10s %12s %7s %14s %8s\n", "MiB", "link ms", "stream ms", "hash ms", "write ms",
                "baseline ms", "ratio", "peak-idle MiB", "x file");
    for (const int mib : sizesMiB) {
        const size_t size = size_t(mib) << 20;
        const Master master = startMaster(size);
        Helper_Message_Push_Slave link;
        link.setMasterPort(master.port);
        int exchanges = 0;
        QObject::connect(&link, &Helper_Message_Push_Slave::requestFinished, qApp, [&exchanges] { ++exchanges; },
                         Qt::QueuedConnection);
        link.start();
        // The hello and the upload that follows it.
        while (exchanges < 2)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

        std::vector<double> linkMs, streamMs, hashMs, writeMs, baselineMs;
        // The first download's peak above the level before it; later runs reuse what the
        // allocator kept, and the baseline's buffer is not the link's memory.
        resetPeak();
        const qint64 idleKiB = statusKiB("VmRSS:");
        qint64 peakKiB = idleKiB;
        for (int run = 0; run < runs; ++run) {
            if (doLink) {
                linkMs.push_back(downloadThroughLink(link, master.md5, linkPath, size));
                if (run == 0)
                    peakKiB = statusKiB("VmHWM:");
            }
            if (doBaseline) {
                const BaselineRun result = streamHashWrite(master.port, master.md5, baselinePath, size);
                streamMs.push_back(result.streamMs);
                hashMs.push_back(result.hashMs);
                writeMs.push_back(result.writeMs);
                baselineMs.push_back(result.streamMs + result.hashMs + result.writeMs);
            }
        }
        link.stopLink(5000);
        stopMaster(master);
        QFile::remove(linkPath);
        QFile::remove(baselinePath);

        const double linkMedian = doLink ? median(linkMs) : 0;
        const double baseMedian = doBaseline ? median(baselineMs) : 0;
        const double peak = double(peakKiB - idleKiB) / 1024.0;
        std::printf("%6d %10.1f %10.1f %10.1f %10.1f %12.1f %7.2f %14.1f %8.2f\n", mib, linkMedian,
                    doBaseline ? median(streamMs) : 0, doBaseline ? median(hashMs) : 0,
                    doBaseline ? median(writeMs) : 0, baseMedian,
                    doLink && doBaseline ? linkMedian / baseMedian : 0.0, peak, peak / mib);
        std::fflush(stdout);
    }
    return 0;
}
