// A quorvane of the service's folder that the service did not start (left running by a stopped or
// killed service): no second copies while it lives, a new quorvane as soon as it ends.
#include "private_system_bus.h"
#include "program_copy.h"
#include "wardhollow_fixture.h"

class TestKeeperRunningCopy : public QObject
{
    Q_OBJECT
private slots:
    void waitsForTheRunningCopy()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        // The stand-in is a real program file, so /proc names it as this folder's quorvane.
        const QString quorvane = run.folder() + QStringLiteral("/quorvane");
        QVERIFY(programcopy::installCopy(QStringLiteral("/bin/sleep"), quorvane));
        QProcess standIn;
        standIn.start(quorvane, {QStringLiteral("600")});
        QVERIFY(standIn.waitForStarted(10000));

        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QString watching =
            QStringLiteral("[Warn] Brindlemark.exe already runs as process %1; it will be started when that one ends.")
                .arg(standIn.processId());
        QVERIFY2(run.waitForEntry(watching), qPrintable(run.entries().join('\n')));
        // No start is tried while it lives, and the wait is logged once.
        QTest::qWait(3000);
        QCOMPARE(run.entries(), (QStringList{QStringLiteral("[Info] Start Wardhollow..."), watching}));

        QElapsedTimer sinceEnd;
        standIn.terminate();
        QVERIFY(standIn.waitForFinished(10000));
        sinceEnd.start();
        QVERIFY2(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 1, 2000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY2(sinceEnd.elapsed() < 2000, qPrintable(QString::number(sinceEnd.elapsed())));
        QVERIFY(run.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestKeeperRunningCopy)
#include "tst_keeper_running_copy.moc"
