// The slave link when its master goes away. A master that is down for 20 s from the slave's start
// while the slave is asked for requests, then comes back: the start's hello and the next commanded
// request reach it promptly. A master
// behind a network link taken down (its PC is a network namespace on a bridge, its cable the
// bridge port): an unanswered request drops the connection at once with what it had not sent, so
// it never reaches the master when the link comes back, and the link is made again at once; an
// idle link finds the vanished master within the gone-peer bound. Beside them: a live master
// that answers slowly keeps its connection, one that leaves a request unanswered gets a fresh
// connection for the next, and an idle link to a live master stays up.
#include "link_fixture.h"
#include "master_in_pc.h"

using namespace slavefixture;

namespace {

// Short enough for the test, long enough for keepalive probes a second apart.
constexpr int kGoneSeconds = 6;
constexpr int kSlaveByte = 1;
constexpr int kMasterByte = 2;

}  // namespace

class TestSlaveLinkOutage : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;
    std::unique_ptr<HallNetwork> m_network;
    int m_masterPc = -1;

    // The outcomes of the exchanges of one type, in order.
    QList<int> outcomesOf(quint32 type) const
    {
        QList<int> outcomes;
        for (const auto& finished : m_run.finished) {
            if (finished.first == type)
                outcomes << finished.second;
        }
        return outcomes;
    }

    // Every request the master saw, named, for a failure's message.
    QString requestsSeen() const
    {
        QStringList seen;
        for (const MasterRequest& request : m_run.master->requests)
            seen << QStringLiteral("%1 seq %2 on %3 at %4 ms")
                        .arg(request.type, 0, 16)
                        .arg(request.seq)
                        .arg(request.connection)
                        .arg(request.atMs);
        return seen.join(QStringLiteral("; "));
    }

    static int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System).size()); }

    static bool ip(const QStringList& arguments)
    {
        QProcess process;
        process.start(QStringLiteral("ip"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    // The master PC's cable: its port on the bridge.
    bool setMasterCable(bool up)
    {
        return ip({"link", "set", QStringLiteral("qvh%1").arg(m_masterPc), up ? "up" : "down"});
    }

    // The fake master on port 7123 of the master PC; the slave's settings point at it.
    bool startMasterInPc()
    {
        m_run.master = masterInPc(*m_network, m_masterPc, HallNetwork::address(kMasterByte));
        if (!m_run.master)
            return false;
        m_run.slave.env->setCenter_control_Ipv4(HallNetwork::address(kMasterByte));
        return true;
    }

    // The link up with its hello and the upload behind it answered, on the first connection.
    void linkUpWithTheMasterInPc()
    {
        QVERIFY(startMasterInPc());
        m_run.master->setRule(answerAll(0));
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2, 20000));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U}));
        QCOMPARE(m_run.outcomeOf(1), 1);
        QCOMPARE(m_run.master->connections, 1);
        QVERIFY(m_run.link->isWritable());
    }

private slots:
    void initTestCase()
    {
        qputenv("QV_GONE_PEER_SECONDS", QByteArray::number(kGoneSeconds));
        QVERIFY(m_run.slave.start());
        m_network = std::make_unique<HallNetwork>();
        QString error;
        QVERIFY2(m_network->create(HallNetwork::address(kSlaveByte), &error), qPrintable(error));
        m_masterPc = m_network->addPc({HallNetwork::address(kMasterByte)}, &error);
        QVERIFY2(m_masterPc >= 0, qPrintable(error));
    }

    void cleanup()
    {
        m_run.stopAll();
        if (m_masterPc >= 0)
            QVERIFY(setMasterCable(true));
        m_run.slave.env->setCenter_control_Ipv4(QStringLiteral("127.0.0.1"));
    }

    void cleanupTestCase() { m_network.reset(); }

    // The master is down for 20 s from the slave's start. Requests asked for meanwhile are given
    // up, one by one; the start's hello is tried again meanwhile and reaches the master once it
    // is back, and so does a restore asked for then, within 11 s.
    void aRestoreAfterTheMasterIsBackArrivesWithin11s()
    {
        QVERIFY(m_run.startMaster());
        m_run.master->close();
        m_run.startLink();
        QVERIFY(m_run.waitFinished(1));
        QCOMPARE(m_run.finished.first(), qMakePair(H, int(Helper_Message_Push_Slave::NotConnected)));

        QElapsedTimer down;
        down.start();
        for (int second = 5; second <= 15; second += 5) {
            QTest::qWait(int(second * 1000 - down.elapsed()));
            m_run.command(SlaveRequests::kRestoreMouseConfig);
        }
        QVERIFY(QTest::qWaitFor([this] { return outcomesOf(M).size() == 3; }, 10000));
        const int notConnected = Helper_Message_Push_Slave::NotConnected;
        QCOMPARE(outcomesOf(M), (QList<int>{notConnected, notConnected, notConnected}));
        QTest::qWait(int(20000 - down.elapsed()));
        QVERIFY(m_run.master->requests.isEmpty());

        QVERIFY(m_run.master->listen());
        QElapsedTimer back;
        back.start();
        m_run.command(SlaveRequests::kRestoreBaseConfig);
        QTRY_VERIFY_WITH_TIMEOUT(m_run.master->types().contains(B), 11000);
        QVERIFY2(back.elapsed() < 11000, qPrintable(QString::number(back.elapsed())));
        QVERIFY(QTest::qWaitFor([this] { return outcomesOf(B).size() == 1; }, 10000));
        QCOMPARE(outcomesOf(B), QList<int>{1});
        // The hello came back with the master, answered once; the upload its answer asks for follows.
        QVERIFY(QTest::qWaitFor([this] { return outcomesOf(U).size() == 1; }, 20000));
        QCOMPARE(outcomesOf(U), QList<int>{1});
        QCOMPARE(m_run.master->types().count(H), 1);
        QCOMPARE(outcomesOf(H).last(), 1);
        QVERIFY(!outcomesOf(H).mid(0, outcomesOf(H).size() - 1).contains(1));
    }

    // The cable is pulled, then a mouse restore is asked for: it is given up after the reply
    // wait, and from then on the link is not writable (an MMCM hello would end the program). The
    // cable back, the link is made again at once; the base restore asked for then arrives on the
    // new connection, and the given-up mouse restore never arrives at all.
    void anUnansweredRequestOverADeadLinkNeverArrivesLater()
    {
        linkUpWithTheMasterInPc();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(setMasterCable(false));
        QElapsedTimer asked;
        asked.start();
        m_run.command(M);
        QVERIFY(m_run.waitFinished(3, 15000));
        QCOMPARE(m_run.outcomeOf(2), int(Helper_Message_Push_Slave::NoReply));
        // Noticed at this first unanswered request: one reply wait, not several.
        QVERIFY2(asked.elapsed() < 9000, qPrintable(QString::number(asked.elapsed())));
        QVERIFY(!m_run.link->isWritable());

        QVERIFY(setMasterCable(true));
        QTRY_VERIFY_WITH_TIMEOUT(m_run.link->isWritable(), 8000);
        // The link sees its connection made before the master (in this thread) takes it.
        QTRY_COMPARE_WITH_TIMEOUT(m_run.master->connections, 2, 5000);
        m_run.command(B);
        QVERIFY(m_run.waitFinished(4, 15000));
        QCOMPARE(m_run.outcomeOf(3), 1);
        // The old connection's retransmissions would have come by now.
        QTest::qWait(3000);
        QVERIFY2(m_run.master->types() == (QList<quint32>{H, U, B}), qPrintable(requestsSeen()));
        QCOMPARE(m_run.master->requests.last().connection, 2);
    }

    // An idle link whose master is still there stays up across several gone-peer bounds (its
    // keepalive probes are answered) and keeps its connection. With the cable pulled it finds
    // the master gone within the bound, and the next request after the cable is back goes out
    // at once on a new connection.
    void anIdleLinkStaysUpAndFindsAVanishedMasterWithinTheBound()
    {
        linkUpWithTheMasterInPc();
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer idle;
        idle.start();
        while (idle.elapsed() < 2 * kGoneSeconds * 1000) {
            QTest::qWait(250);
            QVERIFY(m_run.link->isWritable());
        }
        QCOMPARE(m_run.master->connections, 1);

        QVERIFY(setMasterCable(false));
        QElapsedTimer down;
        down.start();
        QTRY_VERIFY_WITH_TIMEOUT(!m_run.link->isWritable(), 4 * kGoneSeconds * 1000);
        QVERIFY2(down.elapsed() < 2 * kGoneSeconds * 1000, qPrintable(QString::number(down.elapsed())));

        QVERIFY(setMasterCable(true));
        QElapsedTimer back;
        back.start();
        m_run.command(B);
        QVERIFY(m_run.waitFinished(3, 15000));
        QCOMPARE(m_run.outcomeOf(2), 1);
        QVERIFY2(back.elapsed() < 5000, qPrintable(QString::number(back.elapsed())));
        QVERIFY2(m_run.master->types() == (QList<quint32>{H, U, B}), qPrintable(requestsSeen()));
        QCOMPARE(m_run.master->requests.last().connection, 2);
    }

    // A live master on loopback: answers that come slowly but within the reply wait keep the
    // connection; a request it leaves unanswered is given up and the link replaces the
    // connection at once, so the next request goes on a fresh one.
    void aLiveMasterKeepsItsConnectionUntilARequestGoesUnanswered()
    {
        QVERIFY(m_run.startMaster());
        m_run.master->setRule([](const MasterRequest& request) {
            MasterAnswer answer;
            answer.delayMs = request.type == B ? 3000 : 0;
            answer.silent = request.type == M;
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        const int descriptors = openDescriptors();
        m_run.command(B);
        m_run.command(B);
        QVERIFY(m_run.waitFinished(4, 15000));
        QCOMPARE(m_run.outcomeOf(2), 1);
        QCOMPARE(m_run.outcomeOf(3), 1);
        QCOMPARE(m_run.master->connections, 1);

        m_run.command(M);
        QVERIFY(m_run.waitFinished(5, 15000));
        QCOMPARE(m_run.outcomeOf(4), int(Helper_Message_Push_Slave::NoReply));
        QTRY_COMPARE_WITH_TIMEOUT(m_run.master->connections, 2, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(m_run.link->isWritable(), 5000);
        m_run.command(K);
        QVERIFY(m_run.waitFinished(6, 10000));
        QCOMPARE(m_run.outcomeOf(5), 1);
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, B, B, M, K}));
        QCOMPARE(m_run.master->requests.last().connection, 2);
        // The replaced connection leaves nothing open behind it, on either side.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptors, 5000);
    }
};

QTEST_GUILESS_MAIN(TestSlaveLinkOutage)
#include "tst_slave_link_outage.moc"
