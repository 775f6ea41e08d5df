// A quorvane that the service did not start (left running by a stopped or killed service): no
// second copies while it lives, also when its program file was replaced meanwhile (as an upgrade
// does), moved aside for a new one, or it runs the same file under another name, and also when it
// is a copy from another folder that holds Quorvane's single-instance lock, whatever filesystem
// the lock file lies on; one line when it ends; a new quorvane as soon as it has ended. A lock
// holder the service cannot see (from inside a process-id namespace of its own) is logged once
// and looked for again each second, without lengthening the wait.
#include "private_system_bus.h"
#include "program_copy.h"
#include "wardhollow_fixture.h"

#include <QStandardPaths>

#include <csignal>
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
                if (QStandardPaths::findExecutable(tool).isEmpty()
                    && QStandardPaths::findExecutable(tool, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                           .isEmpty())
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
        // A temporary folder as /tmp is: everyone may write it.
        const QString folder = tempFolder();
        if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 01777) != 0)
            return QStringLiteral("no temporary folder on it");
        return QString();
    }

    QString tempFolder() const { return point() + QStringLiteral("/tmp"); }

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
        QTest::newRow("program file in place") << int(FileInPlace) << int(TestsTemporaryFolder);
        QTest::newRow("program file replaced while it runs") << int(FileReplaced) << int(TestsTemporaryFolder);
        QTest::newRow("same file started under another name") << int(SameFileAnotherName) << int(TestsTemporaryFolder);
        QTest::newRow("moved aside and a new file installed while it runs")
            << int(MovedAsideNewInstalled) << int(TestsTemporaryFolder);
        QTest::newRow("copy from another folder holding the lock") << int(CopyInAnotherFolder)
                                                                   << int(TestsTemporaryFolder);
        QTest::newRow("moved aside, temporary folder on tmpfs") << int(MovedAsideNewInstalled) << int(Tmpfs);
        QTest::newRow("moved aside, temporary folder on ext4") << int(MovedAsideNewInstalled) << int(Ext4Image);
        QTest::newRow("moved aside, temporary folder on a btrfs subvolume")
            << int(MovedAsideNewInstalled) << int(BtrfsSubvolume);
        QTest::newRow("copy from another folder, temporary folder on a btrfs subvolume")
            << int(CopyInAnotherFolder) << int(BtrfsSubvolume);
    }

    void waitsForTheRunningCopy()
    {
        QFETCH(int, situation);
        QFETCH(int, filesystem);
        // Before the run: it goes after the run's processes.
        ScratchMount mount;
        const QString notMounted = mount.mount(Filesystem(filesystem));
        if (!notMounted.isEmpty())
            QSKIP(qPrintable(notMounted));
        WardhollowRun run;
        QVERIFY(run.isValid());
        if (filesystem != TestsTemporaryFolder)
            run.setTempFolder(mount.tempFolder());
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
};

QTEST_GUILESS_MAIN(TestKeeperRunningCopy)
#include "tst_keeper_running_copy.moc"
