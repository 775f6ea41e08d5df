// A quorvane that the service did not start (left running by a stopped or killed service): no
// second copies while it lives, also when its program file was replaced meanwhile (as an upgrade
// does), moved aside for a new one, or it runs the same file under another name, and also when it
// is a copy from another folder that holds Quorvane's single-instance lock; one line when it
// ends; a new quorvane as soon as it has ended. A lock holder the service cannot see (from inside
// a process-id namespace of its own) is logged once and looked for again after each wait.
#include "private_system_bus.h"
#include "program_copy.h"
#include "wardhollow_fixture.h"

#include <csignal>
#include <unistd.h>

namespace {

enum Situation {
    FileInPlace,
    FileReplaced,
    SameFileAnotherName,
    MovedAsideNewInstalled,
    CopyInAnotherFolder,
};

}  // namespace

class TestKeeperRunningCopy : public QObject
{
    Q_OBJECT
private slots:
    void waitsForTheRunningCopy_data()
    {
        QTest::addColumn<int>("situation");
        QTest::newRow("program file in place") << int(FileInPlace);
        QTest::newRow("program file replaced while it runs") << int(FileReplaced);
        QTest::newRow("same file started under another name") << int(SameFileAnotherName);
        QTest::newRow("moved aside and a new file installed while it runs") << int(MovedAsideNewInstalled);
        QTest::newRow("copy from another folder holding the lock") << int(CopyInAnotherFolder);
    }

    void waitsForTheRunningCopy()
    {
        QFETCH(int, situation);
        WardhollowRun run;
        QVERIFY(run.isValid());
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

        QElapsedTimer sinceEnd;
        standIn.terminate();
        QVERIFY(standIn.waitForFinished(10000));
        sinceEnd.start();
        QVERIFY2(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 1, 2000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY2(sinceEnd.elapsed() < 2000, qPrintable(QString::number(sinceEnd.elapsed())));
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
        // Looked for again at 1 s and 3 s: no start, no second line.
        QTest::qWait(3500);
        QCOMPARE(run.entries().filter(unseen).size(), 1);
        QCOMPARE(run.entries().size(), 2);
        QCOMPARE(run.runCount(), 0);

        standIn.terminate();
        QVERIFY(standIn.waitForFinished(10000));
        // The wait in force is 4 s by now.
        QVERIFY2(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 1, 20000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY(QTest::qWaitFor([&] { return run.runCount() == 1; }, 10000));
        QCOMPARE(run.entries().filter(unseen).size(), 1);
        QVERIFY(run.signal(SIGKILL));
    }
};

QTEST_GUILESS_MAIN(TestKeeperRunningCopy)
#include "tst_keeper_running_copy.moc"
