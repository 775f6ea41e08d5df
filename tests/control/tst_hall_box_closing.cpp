// A hall in a box in real time: the host opens the hall after its start, and a close command from
// the panel shuts every terminal down; all go offline, so the first check (15 s) ends the run,
// the close-hall list follows 8 s later and the host powers itself off 8 s after that.
//
// PCs: the host (198.51.100.2, registered as a terminal too), three fake terminals that drop
// their connection when told to shut down, a real slave Quorvane, and one registered terminal
// without a MAC address or a PC.
#include "hall_box_fixture.h"

using namespace hallbox;

class TestHallBoxClosing : public QObject
{
    Q_OBJECT
private:
    HallBox m_hall;

private slots:
    void openAndClose()
    {
        QString error;
        QVERIFY2(m_hall.build({{11, false}, {12, false}, {13, false}}, &error), qPrintable(error));
        QuorvanePc& host = m_hall.host;
        QuorvanePc& slave = m_hall.slave;
        const QStringList macs = {QStringLiteral("aa:bb:cc:00:00:02"), QStringLiteral("00:1a:2B:3c:4D:5e"),
                                  QStringLiteral("02:00:00:00:00:12"), QStringLiteral("02:00:00:00:00:13"),
                                  QStringLiteral("02:00:00:00:00:20")};
        QVERIFY2(host.sql({QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                           QuorvanePc::setting(QStringLiteral("Function_Number"), 0x200),
                           QuorvanePc::terminal(QStringLiteral("host"), kHost, macs.at(0)),
                           QuorvanePc::terminal(QStringLiteral("T11"), 11, macs.at(1)),
                           QuorvanePc::terminal(QStringLiteral("T12"), 12, macs.at(2)),
                           QuorvanePc::terminal(QStringLiteral("T13"), 13, macs.at(3)),
                           QuorvanePc::terminal(QStringLiteral("slave"), HallBox::kSlave, macs.at(4)),
                           QuorvanePc::terminal(QStringLiteral("new"), 30, QString()),
                           QuorvanePc::datagramRow(QStringLiteral("projector"), 0x20, kPanel, 45676, "OPEN-HALL"),
                           QuorvanePc::datagramRow(QStringLiteral("power"), 0x40, kPanel, 47001, "CLOSE-HALL")},
                          &error),
                 qPrintable(error));

        // The panel's own listeners: the open-hall datagram and the wake-up packets on one socket
        // (so their order shows), and the close-hall list.
        const QElapsedTimer& clock = m_hall.clock;
        Device wake(45676, clock);
        Device closeList(47001, clock);
        // The broadcast reaches the host's and the slave's PCs as well.
        Device hostWake(45676, clock, &m_hall.network, m_hall.hostPc);
        Device slaveWake(45676, clock, &m_hall.network, m_hall.slavePc);
        QVERIFY(wake.isBound() && closeList.isBound() && hostWake.isBound() && slaveWake.isBound());
        QVERIFY2(m_hall.start(&error), qPrintable(error));
        PowerWatch hostPower(host, clock);
        PowerWatch slavePower(slave, clock);

        // Opening, five seconds after the start: the list, then one packet per MAC address.
        QList<QByteArray> packets;
        for (const QString& mac : macs)
            packets << wakePacket(mac);
        QVERIFY2(host.waitForOutput(QStringLiteral("展馆开启完毕"), 60000), qPrintable(host.output()));
        QTRY_COMPARE(wake.data.size(), 6);
        QCOMPARE(wake.data.first(), QByteArray("OPEN-HALL"));
        QCOMPARE(wake.data.mid(1), packets);
        QVERIFY(wake.times.first() >= 5000);
        for (int i = 0; i < m_hall.terminalCount(); ++i)
            QTRY_COMPARE(m_hall.terminal(i).wakePackets, packets);
        QTRY_COMPARE(hostWake.data, packets);
        QTRY_COMPARE(slaveWake.data, packets);
        QVERIFY(host.output().contains(QStringLiteral("终端尚未激活，Mac地址为空")));

        // Closing.
        const qint64 close = clock.elapsed();
        QVERIFY(sendFromPanel("OPBG0101##", kHost));
        QTRY_COMPARE_WITH_TIMEOUT(m_hall.onlineTerminals(), 0, 5000);
        for (int i = 0; i < m_hall.terminalCount(); ++i) {
            QCOMPARE(m_hall.terminal(i).shutdowns.size(), 1);
            QV_VERIFY_BETWEEN(m_hall.terminal(i).shutdowns.first() - close, 0, 1000);
        }
        // The slave carries the command out through its catalogue: its PC goes down.
        QTRY_COMPARE_WITH_TIMEOUT(slavePower.texts, QStringList{QStringLiteral("PowerOff [false]")}, 10000);
        QV_VERIFY_BETWEEN(slavePower.times.first() - close, 0, 5000);

        QTRY_COMPARE_WITH_TIMEOUT(closeList.data.size(), 1, 40000);
        QCOMPARE(closeList.data.first(), QByteArray("CLOSE-HALL"));
        QV_VERIFY_BETWEEN(closeList.times.first() - close, 21000, 25000);
        QTRY_COMPARE_WITH_TIMEOUT(hostPower.texts, QStringList{QStringLiteral("PowerOff [false]")}, 15000);
        QV_VERIFY_BETWEEN(hostPower.times.first() - closeList.times.first(), 7000, 9000);
        qInfo("close-hall list %lld ms after the close command, host power-off %lld ms after the list",
              closeList.times.first() - close, hostPower.times.first() - closeList.times.first());

        // Every terminal but the host was sent the datagram once, the one without a PC too.
        const QString log = host.output();
        QCOMPARE(log.count(QStringLiteral("发送UDP指令OK！")), 5);
        QVERIFY(!log.contains(QStringLiteral("向") + kHallHost + QStringLiteral("===")));
        QCOMPARE(log.count(QStringLiteral("开始检查所有终端是否关闭!")), 1);
        QCOMPARE(slave.powerCalls(), QStringList{QStringLiteral("PowerOff [false]")});
        QCOMPARE(host.powerCalls(), QStringList{QStringLiteral("PowerOff [false]")});

        QVERIFY2(host.stop(), "did not end cleanly; the end of its output is above");
        QVERIFY2(slave.stop(), "did not end cleanly; the end of its output is above");
    }
};

QTEST_GUILESS_MAIN(TestHallBoxClosing)
#include "tst_hall_box_closing.moc"
