// The wait before a restart, over sequences of run lengths.
#include "restartbackoff.h"

#include <QtTest>

class TestRestartBackoff : public QObject
{
    Q_OBJECT
private slots:
    // Each row feeds run lengths in milliseconds and expects the delay after each. The rows show
    // where the cut lies: 9999 still doubles and 10000 gives 0. Doubling from 1000 is capped, so
    // the 32000 that follows 16000 is followed by 60000, not 64000.
    void delays_data()
    {
        QTest::addColumn<QList<qint64>>("runs");
        QTest::addColumn<QList<int>>("delays");
        QTest::newRow("short runs double up to a minute")
            << QList<qint64>{0, 100, 9999, 0, 0, 0, 0, 0}
            << QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        QTest::newRow("normal runs restart at once") << QList<qint64>{10000, 3600000} << QList<int>{0, 0};
        QTest::newRow("a normal run starts the count again")
            << QList<qint64>{0, 0, 0, 10000, 0, 0} << QList<int>{1000, 2000, 4000, 0, 1000, 2000};
    }

    // One RestartBackoff serves the whole row, so the doubling carries from call to call, and each
    // row starts from a fresh count.
    void delays()
    {
        QFETCH(QList<qint64>, runs);
        QFETCH(QList<int>, delays);
        RestartBackoff backoff;
        QList<int> actual;
        for (const qint64 runMs : runs)
            actual << backoff.nextDelayMs(runMs);
        QCOMPARE(actual, delays);
    }
};

QTEST_GUILESS_MAIN(TestRestartBackoff)
#include "tst_restart_backoff.moc"
