// A master that is down for 20 s while the slave is asked for requests, then comes back: the
// next commanded request reaches it promptly.
#include "link_fixture.h"

using namespace slavefixture;

class TestSlaveLinkOutage : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;

private slots:
    void initTestCase() { QVERIFY(m_run.slave.start()); }
    void cleanupTestCase() { m_run.stopAll(); }

    void aRestoreAfterTheMasterIsBackArrivesWithin11s()
    {
        QVERIFY(m_run.startMaster());
        m_run.master->close();
        m_run.startLink();
        QVERIFY(m_run.waitFinished(1));
        QCOMPARE(m_run.outcomeOf(0), int(Helper_Message_Push_Slave::NotConnected));

        // Requests asked for while it is down are given up, one by one.
        QElapsedTimer down;
        down.start();
        for (int second = 5; second <= 15; second += 5) {
            QTest::qWait(int(second * 1000 - down.elapsed()));
            m_run.command(SlaveRequests::kRestoreMouseConfig);
        }
        QVERIFY(m_run.waitFinished(4));
        for (int i = 1; i < 4; ++i)
            QCOMPARE(m_run.outcomeOf(i), int(Helper_Message_Push_Slave::NotConnected));
        QTest::qWait(int(20000 - down.elapsed()));

        QVERIFY(m_run.master->listen());
        QElapsedTimer back;
        back.start();
        m_run.command(SlaveRequests::kRestoreBaseConfig);
        QTRY_COMPARE_WITH_TIMEOUT(m_run.master->requests.size(), 1, 11000);
        QVERIFY2(back.elapsed() < 11000, qPrintable(QString::number(back.elapsed())));
        QCOMPARE(m_run.master->requests.first().type, SlaveRequests::kRestoreBaseConfig);
        QVERIFY(m_run.waitFinished(5));
        QCOMPARE(m_run.outcomeOf(4), 1);
    }
};

QTEST_GUILESS_MAIN(TestSlaveLinkOutage)
#include "tst_slave_link_outage.moc"
