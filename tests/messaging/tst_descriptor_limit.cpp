// The host at its limit on open files, from outside: a private copy of the program in host mode
// whose limit is lowered to 256, and more idle connections than it has descriptors for. The
// clients are plain non-blocking sockets spread over several loopback addresses.
#include "framecodec.h"
#include "host_copy.h"
#include "local_card.h"
#include "loopback_client.h"
#include "process_state.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

constexpr quint16 kPort = 7123;
constexpr int kOpenFileLimit = 256;
constexpr int kIdleClients = 300;
// Clients per address stay below the host's bound per address.
constexpr int kAddresses = 10;
const QString kPauseLine = QStringLiteral("暂停接受新连接");
const QString kAcceptedLine = QStringLiteral("接收到一个新的连接");
const QString kOpenHallLine = QStringLiteral("展馆开启完毕");

// A non-blocking loopback connection from 127.0.0.<host> that sends one heartbeat and reads its
// reply as the kernel lets it.
class IdleClient
{
public:
    explicit IdleClient(int host) : m_fd(loopbackclient::connectFrom(host, kPort, SOCK_NONBLOCK)) {}
    ~IdleClient() { close(); }
    IdleClient(const IdleClient&) = delete;
    IdleClient& operator=(const IdleClient&) = delete;

    bool valid() const { return m_fd >= 0; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // True once the heartbeat's whole reply with `seq` is in; false while it is not (yet).
    bool heartbeatAnswered(quint32 seq)
    {
        if (m_fd < 0)
            return false;
        if (!m_sent) {
            const QByteArray frame =
                FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq, QByteArray());
            // Nothing goes until the connection is made; a request this small goes whole.
            m_sent = ::send(m_fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
            if (!m_sent)
                return false;
        }
        char chunk[256];
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            m_received.append(chunk, int(n));
        }
        return m_received.size() >= FrameCodec::kReplyOverhead + 8
               && qFromLittleEndian<quint32>(m_received.constData() + 4) == seq;
    }

private:
    int m_fd = -1;
    bool m_sent = false;
    QByteArray m_received;
};

}  // namespace

class TestDescriptorLimit : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_host;
    QByteArray m_output;

    // For failure messages: how the host stands (a host that ended says how) and what it printed
    // last. Keeps what it reads, since a message is made whether or not its check fails.
    QString hostReport()
    {
        m_output.append(m_host->readAll());
        const QString state = m_host->state() == QProcess::Running
                                  ? QStringLiteral("host running")
                                  : QStringLiteral("host ended (%1, exit code %2)")
                                        .arg(m_host->exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed")
                                                                                          : QStringLiteral("exited"))
                                        .arg(m_host->exitCode());
        // Messages are cut at about a kilobyte.
        return state + QStringLiteral("; last printed: ") + QString::fromUtf8(m_output.right(600));
    }

    int printed(const QString& text)
    {
        m_output.append(m_host->readAll());
        return QString::fromUtf8(m_output).count(text);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A card up from the start, as on a hall's host: the opening goes a few seconds in.
        QVERIFY(localcard::add(QStringLiteral("eth0"), QStringLiteral("198.51.100.9")));
        m_host = std::make_unique<QProcess>();
        QVERIFY2(programcopy::startHostWithFileLimit(m_host.get(), QStringLiteral(QV_QUORVANE_BINARY), m_dir.path(),
                                                     kOpenFileLimit, &m_output),
                 m_output.constData());
        // The host opens the hall a few seconds after its start, with a socket made for it. That
        // comes first here, with descriptors to spare: a sanitizer build checks the first call on
        // a type through a pipe, and one made at the limit is reported as a bad object.
        QVERIFY2(QTest::qWaitFor([&] { return printed(kOpenHallLine) >= 1; }, 30000),
                 qPrintable(hostReport()));
    }

    // More idle connections than descriptors: the host takes what it can, says so once, and
    // waits without spinning while the rest sit in the listen queue. Once some close, the
    // waiting clients and a new one are served.
    void idleConnectionsBeyondTheLimit()
    {
        const qint64 pid = m_host->processId();
        // An everyday client first: served and let go as usual. (It also takes the host through
        // its closing path once, which a sanitizer build checks with descriptors to spare.)
        {
            IdleClient first(29);
            QVERIFY(first.valid());
            QVERIFY(QTest::qWaitFor([&] { return first.heartbeatAnswered(1); }, 20000));
        }
        QVERIFY2(QTest::qWaitFor([&] { return printed(QStringLiteral("关闭一个连接")) >= 1; }, 20000),
                 qPrintable(hostReport()));
        const int acceptedBefore = printed(kAcceptedLine);
        std::vector<std::unique_ptr<IdleClient>> clients;
        // A few at a time, as the host takes them: handshakes of a burst larger than the listen
        // queue would be lost in the kernel, leaving clients that think they are connected.
        while (clients.size() < size_t(kIdleClients)) {
            for (int i = 0; i < 10; ++i) {
                clients.push_back(std::make_unique<IdleClient>(30 + int(clients.size()) % kAddresses));
                QVERIFY(clients.back()->valid());
            }
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             return printed(kAcceptedLine) - acceptedBefore >= int(clients.size())
                                    || testprocess::openDescriptors(pid) >= kOpenFileLimit;
                         },
                         30000),
                     qPrintable(QStringLiteral("%1 descriptors open, %2 of %3 accepted; ")
                                    .arg(testprocess::openDescriptors(pid))
                                    .arg(printed(kAcceptedLine) - acceptedBefore)
                                    .arg(clients.size())
                                + hostReport()));
        }

        QVERIFY2(QTest::qWaitFor([&] { return testprocess::openDescriptors(pid) >= kOpenFileLimit; }, 30000),
                 qPrintable(QStringLiteral("%1 descriptors open").arg(testprocess::openDescriptors(pid))));

        // A host that retried its accepts at once would use most of a processor here.
        const qint64 before = testprocess::cpuMs(pid);
        QElapsedTimer watched;
        watched.start();
        QTest::qWait(3000);
        const qint64 used = testprocess::cpuMs(pid) - before;
        const qint64 elapsedMs = watched.elapsed();
        // Both readings fail when the host has ended: say how, with what it printed last.
        QVERIFY2(before >= 0 && used >= 0, qPrintable(hostReport()));
        QVERIFY2(used < elapsedMs / 5, qPrintable(QStringLiteral("%1 ms of CPU in %2 ms").arg(used).arg(elapsedMs)));
        QCOMPARE(m_host->state(), QProcess::Running);
        QVERIFY2(QTest::qWaitFor([&] { return printed(kPauseLine) >= 1; }, 10000),
                 qPrintable(hostReport()));
        QCOMPARE(printed(kPauseLine), 1);

        // The first clients were taken first; their descriptors come free.
        for (int i = 0; i < 100; ++i)
            clients[size_t(i)].reset();
        clients.push_back(std::make_unique<IdleClient>(29));
        QVERIFY(clients.back()->valid());
        // Clients whose connection the kernel held back try again after a few seconds.
        int answered = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         answered = 0;
                         for (size_t i = 100; i < clients.size(); ++i)
                             answered += clients[i]->heartbeatAnswered(quint32(i)) ? 1 : 0;
                         return answered == int(clients.size()) - 100;
                     },
                     90000),
                 qPrintable(QStringLiteral("%1 of %2 answered; ").arg(answered).arg(clients.size() - 100) + hostReport()));
        QCOMPARE(m_host->state(), QProcess::Running);
    }

    void cleanupTestCase()
    {
        if (!m_host)
            return;
        QVERIFY2(programcopy::stopHost(m_host.get()), qPrintable(QString::fromUtf8(m_host->readAll().right(600))));
    }
};

QTEST_GUILESS_MAIN(TestDescriptorLimit)
#include "tst_descriptor_limit.moc"
