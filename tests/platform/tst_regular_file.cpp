// The MD5 of a listed name, on real files: only a regular file, reached directly or through a
// link, is hashed; a FIFO, a character device, a directory, a socket or a dangling link gives no
// MD5 and is never opened (the kernel's own open events on each target are watched); a hash in
// progress gives up when asked to.
#include "regularfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Counts the opens of one inode (whatever name reaches it) while it lives.
class OpenWatch
{
public:
    // IN_DONT_FOLLOW watches path itself even if it is a link; a missing path makes the watch
    // fail, as in the dangling-link row.
    explicit OpenWatch(const QString& path)
    {
        // Non-blocking, so opens() returns once no events are queued instead of waiting.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            m_watch = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_DONT_FOLLOW);
    }
    ~OpenWatch()
    {
        // Closing the inotify descriptor also removes its watch.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isWatching() const { return m_watch >= 0; }
    // Drains all queued events and adds each IN_OPEN to a running total, so repeated calls return
    // a count that only grows.
    int opens()
    {
        // Aligned for inotify_event; the outer loop reads again until nothing is left.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            // With IN_NONBLOCK an empty queue makes read fail with EAGAIN, which ends the drain.
            if (got <= 0)
                return m_opens;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++m_opens;
                // Each record is a fixed header followed by len bytes of name, which is 0 for a
                // watch on the file itself.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd = -1;
    int m_watch = -1;
    int m_opens = 0;
};

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // False if the open fails or fewer bytes are written.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

}  // namespace

class TestRegularFile : public QObject
{
    Q_OBJECT
private slots:
    void onlyRegularFilesAreOpened_data()
    {
        QTest::addColumn<QString>("kind");  // what the target is
        QTest::addColumn<bool>("throughLink");
        QTest::addColumn<bool>("hashed");
        // Ten rows, each kind directly and through a link, plus the dangling link.
        for (const bool link : {false, true}) {
            const char* how = link ? ", through a link" : "";
            QTest::addRow("regular file%s", how) << "file" << link << true;
            QTest::addRow("FIFO%s", how) << "fifo" << link << false;
            QTest::addRow("character device%s", how) << "device" << link << false;
            QTest::addRow("directory%s", how) << "directory" << link << false;
            QTest::addRow("socket%s", how) << "socket" << link << false;
        }
        // Kind none makes no target, so the link points at nothing.
        QTest::newRow("dangling link") << "none" << true << false;
    }

    void onlyRegularFilesAreOpened()
    {
        QFETCH(QString, kind);
        QFETCH(bool, throughLink);
        QFETCH(bool, hashed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.path() + QStringLiteral("/target");
        const QByteArray path = QFile::encodeName(target);
        int socketFd = -1;
        if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(target, "content"));
        } else if (kind == QLatin1String("fifo")) {
            // A FIFO with no writer: opening it for reading would block, which the expected 0
            // opens rules out.
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        } else if (kind == QLatin1String("device")) {
            // A node of its own for the null device: opens of the machine's /dev/null do not count.
            if (::mknod(path.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
                QSKIP("making a device node needs root");
        } else if (kind == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(target));
        } else if (kind == QLatin1String("socket")) {
            // bind makes the socket inode at target; the descriptor stays open until md5Hex has
            // run.
            socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path must also hold the terminating NUL, so a longer temporary path fails here.
            QVERIFY(size_t(path.size()) < sizeof address.sun_path);
            qstrcpy(address.sun_path, path.constData());
            QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        // The link's name ends in .mp4; the hash is asked of the link while opens are watched on
        // the target.
        const QString name = throughLink ? dir.path() + QStringLiteral("/listed.mp4") : target;
        if (throughLink)
            QVERIFY(QFile::link(target, name));
        // The watch starts after the target is made, so writeFile's own open is not counted.
        OpenWatch watch(target);
        // Only the dangling-link row may run unwatched, since its target does not exist.
        QVERIFY(kind == QLatin1String("none") || watch.isWatching());

        QByteArray md5;
        QCOMPARE(RegularFile::md5Hex(name, &md5), hashed);
        if (socketFd >= 0)
            ::close(socketFd);
        if (hashed) {
            QCOMPARE(md5, QCryptographicHash::hash("content", QCryptographicHash::Md5).toHex());
            // Hashing a regular file must open it at least once.
            QVERIFY(watch.opens() > 0);
        } else {
            QVERIFY(md5.isEmpty());
            // Zero opens: md5Hex turned the target down without opening it.
            QCOMPARE(watch.opens(), 0);
        }
    }

    void aHashGivesUpWhenAsked()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.path() + QStringLiteral("/big.mp4");
        // 3 << 20 is 3145728 bytes of 'b'.
        QVERIFY(writeFile(path, QByteArray(3 << 20, 'b')));
        // cancel is already true, so md5Hex must give up and leave md5 empty.
        const std::atomic<bool> cancel{true};
        QByteArray md5;
        QVERIFY(!RegularFile::md5Hex(path, &md5, &cancel));
        QVERIFY(md5.isEmpty());
        // false lets the hash finish; the same md5 variable is reused and now filled.
        const std::atomic<bool> goOn{false};
        QVERIFY(RegularFile::md5Hex(path, &md5, &goOn));
        QCOMPARE(md5, QCryptographicHash::hash(QByteArray(3 << 20, 'b'), QCryptographicHash::Md5).toHex());
    }
};

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regular_file.moc"
