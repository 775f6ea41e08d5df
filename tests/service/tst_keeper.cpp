// The keeper from outside: the log of a run that restarts quorvane, a crashing quorvane, a missing
// quorvane, a log that cannot be written, and a clean stop. The program runs from "/" in a folder
// whose name has a blank.
#include "private_system_bus.h"
#include "wardhollow_fixture.h"

class TestKeeper : public QObject
{
    Q_OBJECT
private slots:
    void logsStartRestartAndStop()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        // The first run ends after 2 s with status 3; the next one stays.
        QVERIFY(run.writeFake(QStringLiteral("if [ \"$run\" -eq 1 ]; then sleep 2; exit 3; fi\nexec sleep 600")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QString started = QStringLiteral("[Debug] Brindlemark.exe started!");
        QVERIFY2(run.waitForEntry(started, 2), qPrintable(run.entries().join('\n')));
        QVERIFY(run.waitFor([&] { return run.runCount() == 2; }, 10000));
        QVERIFY2(run.stopCleanly(), run.standardError().constData());

        QCOMPARE(run.entries(), (QStringList{
                                    QStringLiteral("[Info] Start Wardhollow..."),
                                    started,
                                    QStringLiteral("[Warn] Brindlemark.exe was terminated!  Exit code:  3 Exit "
                                                   "status:  QProcess::NormalExit"),
                                    QStringLiteral("[Warn] Brindlemark.exe will restart... "),
                                    started,
                                    QStringLiteral("[Info] Stop Wardhollow..."),
                                }));
        QVERIFY(!run.logBytes().contains('\r'));
        // Messages before the log file is in place go to standard error.
        const QByteArray errors = run.standardError();
        QVERIFY2(errors.contains("In the main function for Wardhollow..."), errors.constData());
        QVERIFY2(errors.contains("Get into start()......."), errors.constData());
        // The stop leaves the running quorvane alone.
        QVERIFY(run.isOurs(run.runPids().constLast()));
    }

    void restartsOncePerCrash()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        // The first two runs die of SIGSEGV (without leaving a core file); the third stays.
        QVERIFY(run.writeFake(QStringLiteral("if [ \"$run\" -le 2 ]; then ulimit -c 0; kill -SEGV $$; fi\n"
                                             "exec sleep 600")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QString started = QStringLiteral("[Debug] Brindlemark.exe started!");
        QVERIFY2(run.waitForEntry(started, 3), qPrintable(run.entries().join('\n')));
        // Nothing more comes while the third run lives.
        QTest::qWait(2500);
        QCOMPARE(run.runCount(), 3);
        const QString crashed = QStringLiteral(
            "[Warn] Brindlemark.exe was terminated!  Exit code:  11 Exit status:  QProcess::CrashExit");
        const QString restart = QStringLiteral("[Warn] Brindlemark.exe will restart... ");
        QCOMPARE(run.entries(), (QStringList{QStringLiteral("[Info] Start Wardhollow..."), started, crashed, restart,
                                             started, crashed, restart, started}));
        QVERIFY(run.isRunning());
    }

    // A file where the log folder should be: one line on standard error, and the service goes on.
    void reportsAnUnwritableLogOnce()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        QFile blocker(run.folder() + QStringLiteral("/log"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(run.writeFake(QStringLiteral("if [ \"$run\" -eq 1 ]; then exit 3; fi\nexec sleep 600")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        QVERIFY(run.waitFor([&] { return run.runCount() == 2; }, 10000));
        QVERIFY(run.isRunning());
        QVERIFY2(run.stopCleanly(), run.standardError().constData());

        const QString errors = QString::fromLocal8Bit(run.standardError());
        const QStringList reports = errors.split(QLatin1Char('\n')).filter(QStringLiteral("Cannot write the log file"));
        QVERIFY2(reports.size() == 1, qPrintable(errors));
        QVERIFY2(reports.constFirst().contains(run.logPath()), qPrintable(errors));
    }

    void waitsForAMissingQuorvane()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QRegularExpression critical(QStringLiteral("^\\[Critical\\] .*quorvane"));
        QVERIFY2(run.waitForEntryMatching(critical), qPrintable(run.entries().join('\n')));
        QCOMPARE(run.entries().constFirst(), QStringLiteral("[Info] Start Wardhollow..."));
        QVERIFY(run.entries().filter(critical).constFirst().contains(run.folder() + QStringLiteral("/quorvane")));
        QVERIFY(run.isRunning());

        QElapsedTimer sinceCreated;
        QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
        sinceCreated.start();
        // The first retry comes 1 s after the failure, the next 2 s later.
        QVERIFY2(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 1, 10000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY2(sinceCreated.elapsed() < 3500, qPrintable(QString::number(sinceCreated.elapsed())));
        QVERIFY(run.waitFor([&] { return run.runCount() == 1; }, 10000));
    }
};

QTEST_GUILESS_MAIN(TestKeeper)
#include "tst_keeper.moc"
