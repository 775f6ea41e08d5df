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
        QVERIFY(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!")));
        // Watch a 20 s window: the runs start near 0, 1, 3, 7 and 15 s.
        QTest::qWait(20000);
        QVERIFY(run.isRunning());
        const QList<double> starts = run.times(QStringLiteral("start"));
        QVERIFY2(starts.size() >= 4 && starts.size() <= 6, qPrintable(QString::number(starts.size())));
        for (int i = 1; i < starts.size(); ++i) {
            const double expected = double(1 << (i - 1));
            const double gap = starts.at(i) - starts.at(i - 1);
            QVERIFY2(gap >= expected * 0.95 && gap < expected + 1.5,
                     qPrintable(QStringLiteral("gap %1: %2 s, expected %3 s").arg(i).arg(gap).arg(expected)));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeeperBackoffFast)
#include "tst_keeper_backoff_fast.moc"
