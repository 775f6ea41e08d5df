// A quorvane that the service did not start (left running by a stopped or killed service): no
// second copies while it lives, also when its program file was replaced meanwhile (as an upgrade
// does), moved aside for a new one, or it runs the same file under another name, and also when it
// is a copy from another folder that holds Quorvane's single-instance lock, whatever filesystem
// the lock file lies on and whether or not the service may look into the copy's open files; one
// line when it ends; a new quorvane as soon as it has ended. A lock holder the service cannot see
// (from inside a process-id namespace of its own) is logged once and looked for again each second,
// without lengthening the wait. Another user's lock on a file that only shares the lock file's
// inode number keeps nothing waiting.
#include "private_system_bus.h"
#include "program_copy.h"
#include "wardhollow_fixture.h"

#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Situation {
    FileInPlace,
    FileReplaced,
    SameFileAnotherName,
    MovedAsideNewInstalled,
    CopyInAnotherFolder,
};

// What the temporary folder, and so the lock file, lies on.
enum Filesystem {
    TestsTemporaryFolder,  // the test's own, whatever that is
    Tmpfs,
    Ext4Image,
    // The root subvolume of a btrfs filesystem, as an install on btrfs keeps its temporary folder:
    // the kernel's list of locks names the filesystem's device, stat() the subvolume's.
    BtrfsSubvolume,
};

// The tool's path, looked for also where root's tools lie; empty when it is not installed.
QString findTool(const QString& tool)
{
    const QString found = QStandardPaths::findExecutable(tool);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(tool, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// A filesystem mounted for one test row, in the test's private mount namespace (its harness):
// a crashed test leaves no mount behind. Detached at the end even while something still holds a
// file there; a loop device goes with its last mount.
class ScratchMount
{
public:
    ~ScratchMount()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), point()});
    }

    // Empty when mounted; otherwise why not.
    QString mount(Filesystem kind)
    {
        if (kind == TestsTemporaryFolder)
            return QString();
        if (!m_dir.isValid() || !QDir().mkpath(point()))
            return QStringLiteral("no scratch folder");
        QString script;
        if (kind == Tmpfs) {
            script = QStringLiteral("mount -t tmpfs tmpfs \"$1\"");
        } else {
            const bool btrfs = kind == BtrfsSubvolume;
            const QStringList tools = btrfs ? QStringList{QStringLiteral("mkfs.btrfs"), QStringLiteral("btrfs")}
                                            : QStringList{QStringLiteral("mkfs.ext4")};
            for (const QString& tool : tools) {
                if (findTool(tool).isEmpty())
                    return tool + QStringLiteral(" is not installed");
            }
            if (!QFileInfo::exists(QStringLiteral("/dev/loop-control")))
                return QStringLiteral("no loop devices here");
            script = btrfs ? QStringLiteral("truncate -s 256M \"$2\" && mkfs.btrfs -q -f \"$2\" && "
                                            "mount -o loop \"$2\" \"$1\" && btrfs -q subvolume create \"$1/@\" && "
                                            "umount \"$1\" && mount -o loop,subvol=@ \"$2\" \"$1\"")
                           : QStringLiteral("truncate -s 64M \"$2\" && mkfs.ext4 -q -F \"$2\" && "
                                            "mount -o loop \"$2\" \"$1\"");
        }
        QProcess shell;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), env.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
        shell.setProcessEnvironment(env);
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), point(),
                                                m_dir.path() + QStringLiteral("/image")});
        if (!shell.waitForFinished(60000) || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
            return QStringLiteral("cannot mount it here: ") + QString::fromLocal8Bit(shell.readAll()).trimmed();
        m_mounted = true;
        // A temporary folder as /tmp is: everyone may write it, and reach it, a service run as a
        // user included.
        const QString folder = tempFolder();
        if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 01777) != 0
            || ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) != 0)
            return QStringLiteral("no temporary folder on it");
        return QString();
    }

    QString tempFolder() const { return point() + QStringLiteral("/tmp"); }

    // A further subvolume of the mounted btrfs subvolume, at `name` in it; empty when made,
    // otherwise why not.
    QString addSubvolume(const QString& name) const
    {
        QProcess btrfs;
        btrfs.setProcessChannelMode(QProcess::MergedChannels);
        btrfs.start(findTool(QStringLiteral("btrfs")),
                    {QStringLiteral("-q"), QStringLiteral("subvolume"), QStringLiteral("create"), path(name)});
        if (!btrfs.waitForFinished(60000) || btrfs.exitStatus() != QProcess::NormalExit || btrfs.exitCode() != 0)
            return QStringLiteral("cannot make a subvolume: ") + QString::fromLocal8Bit(btrfs.readAll()).trimmed();
        return QString();
    }

    QString path(const QString& name) const { return point() + QLatin1Char('/') + name; }

private:
    QString point() const { return m_dir.path() + QStringLiteral("/mount"); }

    QTemporaryDir m_dir;
    bool m_mounted = false;
};

}  // namespace

class TestKeeperRunningCopy : public QObject
{
    Q_OBJECT
private slots:
    void waitsForTheRunningCopy_data()
    {
        QTest::addColumn<int>("situation");
        QTest::addColumn<int>("filesystem");
        // The service as a unit's User= runs it: it may not look into the open files (nor at the
        // program file) of the stand-in, which is root's.
        QTest::addColumn<bool>("serviceAsUser");
        QTest::newRow("program file in place") << int(FileInPlace) << int(TestsTemporaryFolder) << false;
        QTest::newRow("program file replaced while it runs") << int(FileReplaced) << int(TestsTemporaryFolder) << false;
        QTest::newRow("same file started under another name")
            << int(SameFileAnotherName) << int(TestsTemporaryFolder) << false;
        QTest::newRow("moved aside and a new file installed while it runs")
            << int(MovedAsideNewInstalled) << int(TestsTemporaryFolder) << false;
        QTest::newRow("copy from another folder holding the lock")
            << int(CopyInAnotherFolder) << int(TestsTemporaryFolder) << false;
        QTest::newRow("moved aside, temporary folder on tmpfs") << int(MovedAsideNewInstalled) << int(Tmpfs) << false;
        QTest::newRow("moved aside, temporary folder on ext4")
            << int(MovedAsideNewInstalled) << int(Ext4Image) << false;
        QTest::newRow("moved aside, temporary folder on a btrfs subvolume")
            << int(MovedAsideNewInstalled) << int(BtrfsSubvolume) << false;
        QTest::newRow("copy from another folder, temporary folder on a btrfs subvolume")
            << int(CopyInAnotherFolder) << int(BtrfsSubvolume) << false;
        QTest::newRow("root's copy from another folder, service run as a user")
            << int(CopyInAnotherFolder) << int(TestsTemporaryFolder) << true;
        QTest::newRow("root's copy from another folder, temporary folder on ext4, service run as a user")
            << int(CopyInAnotherFolder) << int(Ext4Image) << true;
        QTest::newRow("root's copy from another folder, temporary folder on a btrfs subvolume, service run as a user")
            << int(CopyInAnotherFolder) << int(BtrfsSubvolume) << true;
        QTest::newRow("root's copy moved aside, temporary folder on a btrfs subvolume, service run as a user")
            << int(MovedAsideNewInstalled) << int(BtrfsSubvolume) << true;
    }

    void waitsForTheRunningCopy()
    {
        QFETCH(int, situation);
        QFETCH(int, filesystem);
        QFETCH(bool, serviceAsUser);
        // Before the run: it goes after the run's processes.
        ScratchMount mount;
        const QString notMounted = mount.mount(Filesystem(filesystem));
        if (!notMounted.isEmpty())
            QSKIP(qPrintable(notMounted));
        WardhollowRun run;
        QVERIFY(run.isValid());
        if (filesystem != TestsTemporaryFolder)
            run.setTempFolder(mount.tempFolder());
        if (serviceAsUser) {
            const QString notAsUser = run.serveAsUser();
            if (!notAsUser.isEmpty())
                QSKIP(qPrintable(notAsUser));
        }
        // The stand-in is a real program file, so /proc names it as this folder's quorvane. Where
        // only the lock can tell it, it holds Quorvane's single-instance guard.
        const QString quorvane = run.folder() + QStringLiteral("/quorvane");
        const bool holdsLock = situation == MovedAsideNewInstalled || situation == CopyInAnotherFolder;
        QString started = quorvane;
        if (situation == CopyInAnotherFolder) {
            started = run.tempFolder() + QStringLiteral("/elsewhere/quorvane");
            QVERIFY(QDir().mkpath(QFileInfo(started).path()));
            QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
        }
        QVERIFY(programcopy::installCopy(holdsLock ? QStringLiteral(QV_INSTANCE_HOLDER) : QStringLiteral("/bin/sleep"),
                                         started));
        if (situation == SameFileAnotherName) {
            started = run.folder() + QStringLiteral("/quorvane-linked");
            QVERIFY(::link(QFile::encodeName(quorvane).constData(), QFile::encodeName(started).constData()) == 0);
        }
        QProcess standIn;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), run.tempFolder());
        standIn.setProcessEnvironment(env);
        standIn.start(started, holdsLock ? QStringList() : QStringList{QStringLiteral("600")});
        QVERIFY(standIn.waitForStarted(10000));
        const qint64 standInPid = standIn.processId();
        if (holdsLock) {
            QByteArray said;
            QVERIFY2(programcopy::waitForOutput(&standIn, QStringLiteral("held"), &said, 30000), said.constData());
        }
        if (situation == FileReplaced) {
            // Removed and written anew, as an install does: the running copy's file is no longer
            // in the folder.
            QVERIFY(QFile::remove(quorvane));
            QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
            QVERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(standInPid))
                        .endsWith(QLatin1String(" (deleted)")));
        }
        if (situation == MovedAsideNewInstalled) {
            // The old file kept beside the new one: /proc names it by its new name.
            QVERIFY(QFile::rename(quorvane, quorvane + QStringLiteral(".old")));
            QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
            QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(standInPid)),
                     QFileInfo(quorvane).canonicalPath() + QStringLiteral("/quorvane.old"));
        }

        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QString watching =
            QStringLiteral("[Warn] Brindlemark.exe already runs as process %1; it will be started when that one ends.")
                .arg(standInPid);
        QVERIFY2(run.waitForEntry(watching), qPrintable(run.entries().join('\n')));
        // No start is tried while it lives, and the wait is logged once.
        QTest::qWait(3000);
        QCOMPARE(run.entries(), (QStringList{QStringLiteral("[Info] Start Wardhollow..."), watching}));
        QCOMPARE(run.runCount(), 0);

        standIn.terminate();
        QVERIFY(standIn.waitForFinished(10000));
        // Seen by us no earlier than it ended. The fake's fork is free of a loaded machine's slow
        // start of the shell; where the stand-in's own file is what gets started, the service's
        // line tells.
        const double ended = WardhollowRun::bootTime();
        QVERIFY2(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 1, 20000),
                 qPrintable(run.entries().join('\n')));
        const bool fakeStarts = situation != FileInPlace && situation != SameFileAnotherName;
        QVERIFY(!fakeStarts || run.waitFor([&] { return run.forkTimes().size() == 1; }, 10000));
        const double startedAfter =
            (fakeStarts ? run.forkTimes() : run.logBootTimes(QStringLiteral("Brindlemark.exe started!"))).constFirst()
            - ended;
        QVERIFY2(startedAfter < 2.0, qPrintable(QString::number(startedAfter)));
        QVERIFY(run.isRunning());
        // Its end is logged before the new start; its exit code is not known to the service.
        const QStringList entries = run.entries();
        QVERIFY2(entries.size() >= 4, qPrintable(entries.join('\n')));
        QCOMPARE(entries.at(3), QStringLiteral("[Debug] Brindlemark.exe started!"));
        QCOMPARE(entries.at(2), QStringLiteral("[Warn] Brindlemark.exe process %1, which this service did not start, "
                                               "has ended; its exit code is not known.")
                                    .arg(standInPid));
    }

    void lockHolderItCannotSee()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
        const QString elsewhere = run.tempFolder() + QStringLiteral("/elsewhere/quorvane");
        QVERIFY(QDir().mkpath(QFileInfo(elsewhere).path()));
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_INSTANCE_HOLDER), elsewhere));
        QProcess standIn;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), run.tempFolder());
        standIn.setProcessEnvironment(env);
        standIn.start(elsewhere, QStringList());
        QByteArray said;
        QVERIFY2(programcopy::waitForOutput(&standIn, QStringLiteral("held"), &said, 30000), said.constData());

        // Its own process-id namespace and /proc: the holder is not listed there. Killed with
        // the command, the service takes the namespace's processes with it.
        run.runThrough({QStringLiteral("unshare"), QStringLiteral("--pid"), QStringLiteral("--fork"),
                        QStringLiteral("--mount-proc"), QStringLiteral("--kill-child")});
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QRegularExpression unseen(QStringLiteral("^\\[Warn\\] Brindlemark.exe already runs in a process this "
                                                       "service cannot see .*looks again after each wait\\.$"));
        QVERIFY2(run.waitForEntryMatching(unseen), qPrintable(run.entries().join('\n')));
        // Looked for again each second: no start, no second line.
        QTest::qWait(3500);
        QCOMPARE(run.entries().filter(unseen).size(), 1);
        QCOMPARE(run.entries().size(), 2);
        QCOMPARE(run.runCount(), 0);

        standIn.terminate();
        QVERIFY(standIn.waitForFinished(10000));
        const double ended = WardhollowRun::bootTime();
        QVERIFY2(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 1, 20000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY(QTest::qWaitFor([&] { return run.runCount() == 1 && run.forkTimes().size() == 1; }, 10000));
        QCOMPARE(run.entries().filter(unseen).size(), 1);
        // The looks did not lengthen the wait: it is still 1 s (after the three looks, a wait
        // doubled at each would be 8 s, one doubled once 2 s).
        const double startedAfter = run.forkTimes().constFirst() - ended;
        QVERIFY2(startedAfter < 1.9, qPrintable(QString::number(startedAfter)));
        QVERIFY(run.signal(SIGKILL));
    }

    // Quorvane takes its lock only on a regular file at the lock file's name: a lock on whatever
    // else stands there (or on what a link there points at) is a stranger's, and the service starts
    // quorvane, and starts it again after a short run.
    void onlyARegularFileIsTheLock_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << QStringLiteral("fifo");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("symbolic link to a locked file") << QStringLiteral("link");
    }

    void onlyARegularFileIsTheLock()
    {
        QFETCH(QString, kind);
        WardhollowRun run;
        QVERIFY(run.isValid());
        const QByteArray name = QFile::encodeName(run.tempFolder() + QStringLiteral("/.single_instance_Quorvane.lock"));
        const QByteArray target = QFile::encodeName(run.tempFolder() + QStringLiteral("/target"));
        int fd = -1;
        if (kind == QLatin1String("fifo")) {
            QVERIFY(::mkfifo(name.constData(), 0666) == 0);
            fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(::mkdir(name.constData(), 0755) == 0);
            fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            fd = ::open(target.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            QVERIFY(::symlink(target.constData(), name.constData()) == 0);
        }
        QVERIFY2(fd >= 0, std::strerror(errno));
        QVERIFY(::flock(fd, LOCK_EX | LOCK_NB) == 0);

        QVERIFY(run.writeFake(QStringLiteral("[ \"$run\" -eq 1 ] && exit 0\nexec sleep 600")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        QVERIFY2(run.waitFor([&] { return run.runCount() == 2; }, 30000), qPrintable(run.entries().join('\n')));
        const QStringList entries = run.entries();
        QVERIFY2(entries.filter(QStringLiteral("already runs")).isEmpty(), qPrintable(entries.join('\n')));
        QVERIFY(run.isRunning());
        ::close(fd);
    }

    // Inode numbers repeat across the subvolumes of a btrfs filesystem, and the kernel's list of
    // locks names both files alike (the filesystem's device, the number). Root's lock on the
    // other file, whose open files a service run as a user may not look into, is a stranger's:
    // quorvane starts, and starts again at once after a run of normal length ends.
    void strangersLockOnTheSameInodeNumber()
    {
        ScratchMount mount;
        QString notMounted = mount.mount(BtrfsSubvolume);
        if (notMounted.isEmpty())
            notMounted = mount.addSubvolume(QStringLiteral("other"));
        if (!notMounted.isEmpty())
            QSKIP(qPrintable(notMounted));
        WardhollowRun run;
        QVERIFY(run.isValid());
        run.setTempFolder(mount.tempFolder());
        const QString notAsUser = run.serveAsUser();
        if (!notAsUser.isEmpty())
            QSKIP(qPrintable(notAsUser));

        // Left by an earlier quorvane, open to every user as it makes it; nobody holds it.
        const QByteArray lockFile =
            QFile::encodeName(mount.tempFolder() + QStringLiteral("/.single_instance_Quorvane.lock"));
        const int lockFd = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        QVERIFY(lockFd >= 0);
        struct stat lockInfo {};
        QVERIFY(::fstat(lockFd, &lockInfo) == 0 && ::fchmod(lockFd, 0666) == 0);
        ::close(lockFd);
        // The stranger: a file of the other subvolume that carries the same inode number, made in
        // turn until one does, and root's (this test's) flock() on it.
        int strangerFd = -1;
        for (int made = 0; made < 1000 && strangerFd < 0; ++made) {
            const QByteArray name = QFile::encodeName(mount.path(QStringLiteral("other/file%1").arg(made)));
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            QVERIFY2(fd >= 0, std::strerror(errno));
            struct stat info {};
            QVERIFY(::fstat(fd, &info) == 0);
            QVERIFY(info.st_dev != lockInfo.st_dev);
            if (info.st_ino == lockInfo.st_ino)
                strangerFd = fd;
            else
                ::close(fd);
        }
        QVERIFY2(strangerFd >= 0, "no file of the other subvolume took the lock file's inode number");
        QVERIFY(::flock(strangerFd, LOCK_EX | LOCK_NB) == 0);
        QFile locks(QStringLiteral("/proc/locks"));
        QVERIFY(locks.open(QIODevice::ReadOnly));
        const QRegularExpression listed(QStringLiteral(" FLOCK +ADVISORY +WRITE +%1 +[0-9a-f]+:[0-9a-f]+:%2 ")
                                            .arg(::getpid())
                                            .arg(lockInfo.st_ino));
        QVERIFY2(QString::fromLatin1(locks.readAll()).contains(listed), "the stranger's lock is not listed");

        QVERIFY(run.writeFake(QStringLiteral("if [ \"$run\" -eq 1 ]; then sleep 11; %1; exit 0; fi\nexec sleep 600")
                                  .arg(WardhollowRun::recordEnd())));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        QVERIFY2(run.waitFor([&] { return run.runCount() == 1; }, 20000), qPrintable(run.entries().join('\n')));
        QVERIFY2(run.waitFor([&] { return run.forkTimes().size() == 2; }, 40000), qPrintable(run.entries().join('\n')));
        // The end as the fake wrote it, on the clock of the fork times.
        const double bootMinusWall = WardhollowRun::bootTime() - double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        const QList<double> ends = run.times(QStringLiteral("end"));
        QCOMPARE(ends.size(), 1);
        const double startedAfter = run.forkTimes().at(1) - (ends.constFirst() + bootMinusWall);
        QVERIFY2(startedAfter < 2.0, qPrintable(QString::number(startedAfter)));
        const QStringList entries = run.entries();
        QVERIFY2(entries.filter(QStringLiteral("already runs")).isEmpty(), qPrintable(entries.join('\n')));
        QCOMPARE(entries.count(QStringLiteral("[Debug] Brindlemark.exe started!")), 2);
        QVERIFY(run.isRunning());
        ::close(strangerFd);
    }
};

QTEST_GUILESS_MAIN(TestKeeperRunningCopy)
#include "tst_keeper_running_copy.moc"
