// A run of normal length is followed by an immediate restart, and the back-off starts over.
#include "private_system_bus.h"
#include "wardhollow_fixture.h"

class TestKeeperBackoffLong : public QObject
{
    Q_OBJECT
private slots:
    void normalRunRestartsAtOnce()
    {
        WardhollowRun run;
        QVERIFY(run.isValid());
        // Run 1 ends at once (1 s wait), run 2 lives 11 s (no wait), run 3 ends at once (1 s again,
        // not 2), run 4 stays.
        const QString end = WardhollowRun::recordEnd();
        QVERIFY(run.writeFake(QStringLiteral("case $run in\n"
                                             "  1|3) %1; exit 0;;\n"
                                             "  2) sleep 11; %1; exit 0;;\n"
                                             "esac\n"
                                             "exec sleep 600")
                                  .arg(end)));
        QVERIFY(run.start(PrivateSystemBus::deadAddress()));
        QVERIFY2(run.waitFor([&] { return run.runCount() >= 4 && run.forkTimes().size() >= 4; }, 60000),
                 qPrintable(run.entries().join('\n')));
        QVERIFY(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!"), 4));
        QCOMPARE(run.times(QStringLiteral("end")).size(), 3);

        // Measured from the service seeing an end to its fork of the next run, so a loaded
        // machine's slow shells do not count, and judged against the next step: a wait of 1 s may
        // end 5% early, so a gap under 0.95 s had no wait; one of 2 s no earlier than 1.9 s, so a
        // gap from 0.95 s to under 1.9 s waited 1 s, not 2. A fork time is kept in whole clock
        // ticks, so a gap may read up to one tick short.
        const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
        const QList<double> forks = run.forkTimes();
        const QList<double> ends = run.logBootTimes(QStringLiteral("Brindlemark.exe was terminated!"));
        QCOMPARE(forks.size(), 4);
        QCOMPARE(ends.size(), 3);
        const double afterLongRun = forks.at(2) - ends.at(1);
        QVERIFY2(afterLongRun < 0.95 - tick, qPrintable(QString::number(afterLongRun)));
        const double afterNextShortRun = forks.at(3) - ends.at(2);
        QVERIFY2(afterNextShortRun >= 0.95 - tick && afterNextShortRun < 1.9 - tick,
                 qPrintable(QString::number(afterNextShortRun)));
    }
};

QTEST_GUILESS_MAIN(TestKeeperBackoffLong)
#include "tst_keeper_backoff_long.moc"
