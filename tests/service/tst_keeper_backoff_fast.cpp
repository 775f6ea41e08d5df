// A quorvane that ends at once is started again after 1, 2, 4, 8 s... and not in a tight loop.
#include "private_system_bus.h"
#include "wardhollow_fixture.h"

class TestKeeperBackoffFast : public QObject
{
    Q_OBJECT
private slots:
    void shortRunsBackOff()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        QVERIFY(run.writeFake(QStringLiteral("exit 0")));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        // Five runs start near 0, 1, 3, 7 and 15 s.
        QVERIFY2(run.waitFor([&] { return run.forkTimes().size() >= 5; }, 60000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY(run.isRunning());
        // Each wait from the service seeing an end to its fork of the next run, so a loaded
        // machine's slow shells do not count. A wait is judged against the steps beside it: a wait
        // of 1 s lies above 0.75 s, past where one not doubled (0.5 s) would end even late, and
        // under 1.9 s, where one doubled once too often would begin. A coarse timer may end a wait
        // 5% early, and the two times come from different clocks' readings, so the edge is blurred.
        QVERIFY(run.waitFor([&] { return run.logBootTimes(QStringLiteral("Brindlemark.exe was terminated!")).size() >= 4; },
                            10000));
        const QList<double> ends = run.logBootTimes(QStringLiteral("Brindlemark.exe was terminated!"));
        const QList<double> forks = run.forkTimes();
        for (int i = 1; i < 5; ++i) {
            const double expected = double(1 << (i - 1));
            const double wait = forks.at(i) - ends.at(i - 1);
            QVERIFY2(wait >= expected * 0.75 && wait < expected * 2 * 0.95,
                     qPrintable(QStringLiteral("wait %1: %2 s, expected %3 s").arg(i).arg(wait).arg(expected)));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeeperBackoffFast)
#include "tst_keeper_backoff_fast.moc"
