// Pause, resume, a custom command and stop, sent as signals to the running service; Ctrl+C in a
// terminal.
#include "private_system_bus.h"
#include "wardhollow_fixture.h"

class TestKeeperSignals : public QObject
{
    Q_OBJECT
private slots:
    void pauseResumeAndStop()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        // The first run lasts until the test creates "go"; the next one stays.
        QVERIFY(run.writeFake(QStringLiteral("if [ \"$run\" -eq 1 ]; then\n"
                                             "  i=0; while [ ! -e \"$dir/go\" ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                             "i=$((i+1)); done\n"
                                             "  exit 0\n"
                                             "fi\n"
                                             "exec sleep 600")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        const QString started = QStringLiteral("[Debug] Brindlemark.exe started!");
        QVERIFY(run.waitForEntry(started));

        QVERIFY(run.signal(SIGUSR1));
        QVERIFY(run.waitForEntry(QStringLiteral("[Info] Pause Wardhollow...")));
        QFile go(run.folder() + QStringLiteral("/go"));
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
        // Still restarted while paused.
        QVERIFY2(run.waitForEntry(started, 2), qPrintable(run.entries().join('\n')));
        QVERIFY(run.waitFor([&] { return run.runCount() == 2; }, 10000));

        // A custom command has no handler here: nothing happens, the service lives on.
        QVERIFY(run.signal(SIGRTMIN + 1));
        QVERIFY(run.signal(SIGUSR2));
        QVERIFY(run.waitForEntry(QStringLiteral("[Info] Resume Wardhollow...")));
        QVERIFY2(run.stopCleanly(), run.standardError().constData());

        QCOMPARE(run.entries(), (QStringList{
                                    QStringLiteral("[Info] Start Wardhollow..."),
                                    started,
                                    QStringLiteral("[Info] Pause Wardhollow..."),
                                    QStringLiteral("[Warn] Brindlemark.exe was terminated!  Exit code:  0 Exit "
                                                   "status:  QProcess::NormalExit"),
                                    QStringLiteral("[Warn] Brindlemark.exe will restart... "),
                                    started,
                                    QStringLiteral("[Info] Resume Wardhollow..."),
                                    QStringLiteral("[Info] Stop Wardhollow..."),
                                }));
        // The quorvane that ran at the stop lives on.
        QVERIFY(run.isOurs(run.runPids().constLast()));
    }

    // A terminal sends Ctrl+C's SIGINT to its whole foreground process group: the service is the
    // group's leader there, and quorvane must not be in it.
    void ctrlCEndsOnlyTheService()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress(), {QStringLiteral("-e")}, true));
        QVERIFY(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!")));
        QVERIFY(run.waitFor([&] { return run.runCount() == 1; }, 10000));

        QVERIFY(run.signalGroup(SIGINT));
        QVERIFY2(run.waitForEnd(), run.standardError().constData());
        QVERIFY(run.waitForEntry(QStringLiteral("[Info] Stop Wardhollow...")));
        QTest::qWait(500);
        QVERIFY(run.isOurs(run.runPids().constFirst()));
    }
};

QTEST_GUILESS_MAIN(TestKeeperSignals)
#include "tst_keeper_signals.moc"
