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
        QVERIFY2(run.waitFor([&] { return run.runCount() >= 4; }, 40000),
                 qPrintable(run.entries().join('\n')));
        const QList<double> starts = run.times(QStringLiteral("start"));
        const QList<double> ends = run.times(QStringLiteral("end"));
        QCOMPARE(ends.size(), 3);
        const double afterLongRun = starts.at(2) - ends.at(1);
        QVERIFY2(afterLongRun < 0.5, qPrintable(QString::number(afterLongRun)));
        const double afterNextShortRun = starts.at(3) - ends.at(2);
        QVERIFY2(afterNextShortRun >= 0.95 && afterNextShortRun < 1.9, qPrintable(QString::number(afterNextShortRun)));
    }
};

QTEST_GUILESS_MAIN(TestKeeperBackoffLong)
#include "tst_keeper_backoff_long.moc"
