// A hall in a box in real time, with a terminal that never goes down: the host sends it the
// shutdown datagram again at every check (every 15 s), and the tenth check ends the run anyway,
// so the close-hall list goes out about 158 s after the close command; without bit 0x200 the
// host stays on. A slave told to close the hall (it has no terminals) sends its own close-hall
// list after its first check and pause, about 23 s.
#include "hall_box_fixture.h"

using namespace hallbox;

class TestHallBoxStragglers : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    QElapsedTimer m_clock;

private slots:
    void closeWithAStraggler()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kPanel), &error), qPrintable(error));
        const int hostPc = m_network.addPc({kHallHost}, &error);
        QVERIFY2(hostPc >= 0, qPrintable(error));
        const int slavePc = m_network.addPc({HallNetwork::address(20)}, &error);
        QVERIFY2(slavePc >= 0, qPrintable(error));
        const int stayingPc = m_network.addPc({HallNetwork::address(11)}, &error);
        const int leavingPc = m_network.addPc({HallNetwork::address(12)}, &error);
        QVERIFY2(stayingPc >= 0 && leavingPc >= 0, qPrintable(error));
        FakeTerminal staying(m_network, stayingPc, m_clock, true);
        FakeTerminal leaving(m_network, leavingPc, m_clock, false);
        QVERIFY(staying.listen() && leaving.listen());

        QuorvanePc host(QStringLiteral("host"));
        QVERIFY2(host.install(m_network, hostPc, &error), qPrintable(error));
        QVERIFY2(host.sql({QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                           QuorvanePc::terminal(QStringLiteral("host"), kHost, QStringLiteral("aa:bb:cc:00:00:02")),
                           QuorvanePc::terminal(QStringLiteral("T11"), 11, QStringLiteral("02:00:00:00:00:11")),
                           QuorvanePc::terminal(QStringLiteral("T12"), 12, QStringLiteral("02:00:00:00:00:12")),
                           QuorvanePc::datagramRow(QStringLiteral("power"), 0x40, kPanel, 47001, "CLOSE-HALL")},
                          &error),
                 qPrintable(error));
        QuorvanePc slave(QStringLiteral("slave"));
        QVERIFY2(slave.install(m_network, slavePc, &error), qPrintable(error));
        QVERIFY2(slave.sql({QuorvanePc::datagramRow(QStringLiteral("screens"), 0x40, kPanel, 47002, "SLAVE-CLOSE")},
                           &error),
                 qPrintable(error));

        Device closeList(47001, m_clock);
        Device slaveCloseList(47002, m_clock);
        QVERIFY(closeList.isBound() && slaveCloseList.isBound());

        m_clock.start();
        QVERIFY2(slave.start(&error), qPrintable(error));
        QVERIFY2(host.start(&error), qPrintable(error));
        PowerWatch hostPower(host, m_clock);
        PowerWatch slavePower(slave, m_clock);
        QVERIFY2(host.waitForOutput(QStringLiteral("主机模式"), 60000), qPrintable(host.output()));
        staying.goOnline(QHostAddress(kHallHost));
        leaving.goOnline(QHostAddress(kHallHost));
        QTRY_VERIFY_WITH_TIMEOUT(staying.isOnline() && leaving.isOnline(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(host.count(QStringLiteral("接收到一个新的连接!")), 2, 20000);
        QVERIFY2(host.waitForOutput(QStringLiteral("展馆开启完毕"), 60000), qPrintable(host.output()));
        QVERIFY2(slave.waitForOutput(QStringLiteral("UDP服务器启动成功"), 60000), qPrintable(slave.output()));

        const qint64 close = m_clock.elapsed();
        QVERIFY(sendFromPanel("OPBG0101##", kHost));
        QVERIFY(sendFromPanel("OPBG0101##", 20));

        // The slave's run: no terminals, so its first check ends it.
        QTRY_COMPARE_WITH_TIMEOUT(slaveCloseList.data.size(), 1, 40000);
        QCOMPARE(slaveCloseList.data.first(), QByteArray("SLAVE-CLOSE"));
        QV_VERIFY_BETWEEN(slaveCloseList.times.first() - close, 21000, 25000);

        QTRY_COMPARE_WITH_TIMEOUT(closeList.data.size(), 1, 200000);
        QCOMPARE(closeList.data.first(), QByteArray("CLOSE-HALL"));
        QV_VERIFY_BETWEEN(closeList.times.first() - close, 155000, 161000);
        qInfo("close-hall lists %lld ms (host) and %lld ms (slave) after the close command",
              closeList.times.first() - close, slaveCloseList.times.first() - close);

        // The first datagram, then one at each of the nine checks that did not end the run.
        QCOMPARE(leaving.shutdowns.size(), 1);
        QV_VERIFY_BETWEEN(leaving.shutdowns.first() - close, 0, 1000);
        QCOMPARE(staying.shutdowns.size(), 10);
        for (int i = 0; i < staying.shutdowns.size(); ++i)
            QV_VERIFY_BETWEEN(staying.shutdowns.at(i) - close, i * 15000 - 500, i * 15000 + 1500);
        QCOMPARE(host.count(QStringLiteral("开始检查所有终端是否关闭!")), 10);
        QCOMPARE(host.count(QStringLiteral("1个非主机智能终端没有关闭")), 9);

        // Bit 0x200 is clear on both: nobody powers off, not even 8 s after the lists.
        QTest::qWait(10000);
        QVERIFY(hostPower.texts.isEmpty());
        QVERIFY(slavePower.texts.isEmpty());
        QVERIFY(host.powerCalls().isEmpty());
        QVERIFY(staying.isOnline());

        QVERIFY2(host.stop(), qPrintable(host.output()));
        QVERIFY2(slave.stop(), qPrintable(slave.output()));
    }
};

QTEST_GUILESS_MAIN(TestHallBoxStragglers)
#include "tst_hall_box_stragglers.moc"
