// A hall in a box in real time: the operator closes the hall and opens it again four seconds
// later, a close pressed by mistake. Every terminal has gone down by then, so the close run would
// finish at its first check (15 s), send the close-hall list 8 s later and power the host off 8 s
// after that; the opening ends the run, and none of that goes. A later close runs in full.
//
// PCs: the host (198.51.100.2, set to power itself off after a close), two fake terminals that
// drop their connection when told to shut down, and a real slave Quorvane.
#include "hall_box_fixture.h"

using namespace hallbox;

class TestHallBoxReopen : public QObject
{
    Q_OBJECT
private:
    HallBox m_hall;

private slots:
    void anOpeningEndsTheCloseRun()
    {
        QString error;
        QVERIFY2(m_hall.build({{11, false}, {12, false}}, &error), qPrintable(error));
        QuorvanePc& host = m_hall.host;
        QuorvanePc& slave = m_hall.slave;
        QVERIFY2(host.sql({QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                           QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200),
                           QuorvanePc::terminal(QStringLiteral("T11"), 11, QStringLiteral("02:00:00:00:00:11")),
                           QuorvanePc::terminal(QStringLiteral("T12"), 12, QStringLiteral("02:00:00:00:00:12")),
                           QuorvanePc::terminal(QStringLiteral("slave"), HallBox::kSlave,
                                                QStringLiteral("02:00:00:00:00:20")),
                           QuorvanePc::datagramRow(QStringLiteral("projector"), 0x20, kPanel, 47002, "OPEN-HALL"),
                           QuorvanePc::datagramRow(QStringLiteral("power"), 0x40, kPanel, 47001, "CLOSE-HALL")},
                          &error),
                 qPrintable(error));

        const QElapsedTimer& clock = m_hall.clock;
        Device openList(47002, clock);
        Device closeList(47001, clock);
        QVERIFY(openList.isBound() && closeList.isBound());
        QVERIFY2(m_hall.start(&error), qPrintable(error));
        PowerWatch hostPower(host, clock);
        QVERIFY2(host.waitForOutput(QStringLiteral("展馆开启完毕"), 60000), qPrintable(host.output()));
        QTRY_COMPARE(openList.data.size(), 1);

        // The close, and the opening four seconds later.
        const qint64 close = clock.elapsed();
        QVERIFY(sendFromPanel("OPBG0101##", kHost));
        QTRY_COMPARE_WITH_TIMEOUT(m_hall.onlineTerminals(), 0, 5000);
        QTest::qWait(int(qMax<qint64>(0, close + 4000 - clock.elapsed())));
        QVERIFY(sendFromPanel("OPKG0101##", kHost));
        QTRY_COMPARE_WITH_TIMEOUT(openList.data.size(), 2, 10000);
        QVERIFY(host.waitForOutput(QStringLiteral("收到开馆指令，闭馆流程中止：不再关闭开关，主机不再关机"), 10000));

        // Past when the list and the power-off would have gone (23 s and 31 s), and a check more.
        QTest::qWait(int(qMax<qint64>(0, close + 40000 - clock.elapsed())));
        QVERIFY2(closeList.data.isEmpty(), qPrintable(host.output()));
        QVERIFY(hostPower.texts.isEmpty());
        QCOMPARE(host.powerCalls(), QStringList());
        const QString log = host.output();
        QCOMPARE(log.count(QStringLiteral("收到开馆指令，闭馆流程中止")), 1);
        QCOMPARE(log.count(QStringLiteral("开始关闭所有开关")), 0);

        // A later close is a run of its own, in full. The terminals are gone, so its first check
        // ends it.
        const qint64 second = clock.elapsed();
        QVERIFY(sendFromPanel("OPBG0101##", kHost));
        QTRY_COMPARE_WITH_TIMEOUT(closeList.data.size(), 1, 40000);
        QCOMPARE(closeList.data.first(), QByteArray("CLOSE-HALL"));
        QV_VERIFY_BETWEEN(closeList.times.first() - second, 21000, 27000);
        QTRY_COMPARE_WITH_TIMEOUT(hostPower.texts, QStringList{QStringLiteral("PowerOff [false]")}, 15000);

        QVERIFY2(host.stop(), "did not end cleanly; the end of its output is above");
        QVERIFY2(slave.stop(), "did not end cleanly; the end of its output is above");
    }
};

QTEST_GUILESS_MAIN(TestHallBoxReopen)
#include "tst_hall_box_reopen.moc"
