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
    HallBox m_hall;

private slots:
    void closeWithAStraggler()
    {
        QString error;
        QVERIFY2(m_hall.build({{11, true}, {12, false}}, &error), qPrintable(error));
        QuorvanePc& host = m_hall.host;
        QuorvanePc& slave = m_hall.slave;
        FakeTerminal& staying = m_hall.terminal(0);
        FakeTerminal& leaving = m_hall.terminal(1);
        QVERIFY2(host.sql({QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                           QuorvanePc::terminal(QStringLiteral("host"), kHost, QStringLiteral("aa:bb:cc:00:00:02")),
                           QuorvanePc::terminal(QStringLiteral("T11"), 11, QStringLiteral("02:00:00:00:00:11")),
                           QuorvanePc::terminal(QStringLiteral("T12"), 12, QStringLiteral("02:00:00:00:00:12")),
                           QuorvanePc::datagramRow(QStringLiteral("power"), 0x40, kPanel, 47001, "CLOSE-HALL")},
                          &error),
                 qPrintable(error));
        QVERIFY2(slave.sql({QuorvanePc::datagramRow(QStringLiteral("screens"), 0x40, kPanel, 47002, "SLAVE-CLOSE")},
                           &error),
                 qPrintable(error));

        const QElapsedTimer& clock = m_hall.clock;
        Device closeList(47001, clock);
        Device slaveCloseList(47002, clock);
        QVERIFY(closeList.isBound() && slaveCloseList.isBound());
        QVERIFY2(m_hall.start(&error), qPrintable(error));
        PowerWatch hostPower(host, clock);
        PowerWatch slavePower(slave, clock);
        QVERIFY2(host.waitForOutput(QStringLiteral("展馆开启完毕"), 60000), qPrintable(host.output()));
        QVERIFY2(slave.waitForOutput(QStringLiteral("UDP服务器启动成功"), 60000), qPrintable(slave.output()));

        const qint64 close = clock.elapsed();
        QVERIFY(sendFromPanel("OPBG0101##", kHost));
        QVERIFY(sendFromPanel("OPBG0101##", HallBox::kSlave));

        // The slave's run: no terminals, so its first check ends it.
        QTRY_COMPARE_WITH_TIMEOUT(slaveCloseList.data.size(), 1, 40000);
        QCOMPARE(slaveCloseList.data.first(), QByteArray("SLAVE-CLOSE"));
        QV_VERIFY_BETWEEN(slaveCloseList.times.first() - close, 21000, 25000);

        QTRY_COMPARE_WITH_TIMEOUT(closeList.data.size(), 1, 200000);
        QCOMPARE(closeList.data.first(), QByteArray("CLOSE-HALL"));
        // Early: the host counted the staying terminal offline at a check; its log tells why.
        if (closeList.times.first() - close < 155000)
            qInfo().noquote() << "staying terminal online:" << staying.isOnline() << "host log:\n" << host.output();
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

        QVERIFY2(host.stop(), "did not end cleanly; the end of its output is above");
        QVERIFY2(slave.stop(), "did not end cleanly; the end of its output is above");
    }
};

QTEST_GUILESS_MAIN(TestHallBoxStragglers)
#include "tst_hall_box_stragglers.moc"
