// The start's hello against a fake master on loopback, in real time: it is kept while unanswered
// and tried again at its pace, and any hello the master answers ends that, the start's own or one
// an MMCM command queued. A hello about to go while the kept one waits goes in its place, so two
// never go out one right after the other. A master that cannot be reached is told of in the log
// once, then once a report span (shortened here) with the count of tries, and once when reached.
#include "captured_log.h"
#include "link_fixture.h"
#include "socketerrortext.h"

using namespace slavefixture;

namespace {

// The report span this test runs with, in seconds (QV_LINK_REPORT_SECONDS, set in main).
constexpr int kReportSeconds = 5;

enum class Mmcm { None, WhileWaiting, WhileDue };

}  // namespace

Q_DECLARE_METATYPE(Mmcm)

class TestSlaveHello : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;

    int countOf(quint32 type) const { return m_run.master->types().count(type); }

    // No hello reaches the master for this long; false (with a warning) at the first one.
    bool noHelloFor(int ms)
    {
        const int hellos = countOf(H);
        QTest::qWait(ms);
        if (countOf(H) == hellos)
            return true;
        qWarning("another hello, %lld ms after the last answer", qint64(m_run.master->requests.last().atMs));
        return false;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(Helper_Message_Push_Slave::reportSpanSeconds(), kReportSeconds);
        QVERIFY(m_run.slave.start());
    }
    void init() { QVERIFY(m_run.startMaster()); }
    void cleanup() { m_run.stopAll(); }

    // The start's hello gets no answer (none at all, or one after the link gave it up). An MMCM
    // hello comes while the kept one waits for its next try, or once that is due while the link
    // is busy with a restore the master holds back. Exactly the hellos listed reach the master:
    // the first answered one ends the tries, an unanswered MMCM hello is tried again at the
    // kept one's pace, and no hello follows another.
    void anAnsweredHelloEndsTheStartsTries_data()
    {
        QTest::addColumn<bool>("firstLate");
        QTest::addColumn<Mmcm>("mmcm");
        QTest::addColumn<bool>("mmcmAnswered");
        QTest::addColumn<QList<quint32>>("types");
        // After the answered hello, none may follow for this long: a minute where the kept hello
        // would have gone 3 s later; elsewhere well past its next try.
        QTest::addColumn<int>("quietMs");
        QTest::newRow("start's hello answered late: one more try") << true << Mmcm::None << true
                                                                   << QList<quint32>{H, H, U} << 20000;
        QTest::newRow("MMCM hello answered while the kept one waits")
            << false << Mmcm::WhileWaiting << true << QList<quint32>{H, H, U} << 60000;
        QTest::newRow("MMCM hello while the kept one is due")
            << false << Mmcm::WhileDue << true << QList<quint32>{H, M, H, U} << 20000;
        QTest::newRow("MMCM hello unanswered too: tried again")
            << false << Mmcm::WhileWaiting << false << QList<quint32>{H, H, H, U} << 30000;
    }

    void anAnsweredHelloEndsTheStartsTries()
    {
        QFETCH(bool, firstLate);
        QFETCH(Mmcm, mmcm);
        QFETCH(bool, mmcmAnswered);
        QFETCH(QList<quint32>, types);
        QFETCH(int, quietMs);
        int hellos = 0;
        LinkRun* run = &m_run;
        QObject held;
        m_run.master->setRule([&hellos, &held, run, firstLate, mmcm, mmcmAnswered](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == H) {
                ++hellos;
                if (hellos == 1) {
                    // Past the link's wait for a reply: late, or never.
                    answer.silent = !firstLate;
                    answer.delayMs = firstLate ? 6000 : 0;
                } else if (hellos == 2 && mmcm != Mmcm::None) {
                    answer.silent = !mmcmAnswered;
                }
            } else if (request.type == M) {
                // Held past the moment the kept hello is due (3 s after the first gave up), well
                // within the link's 5 s wait; the MMCM hello is queued meanwhile.
                answer.delayMs = 4000;
                QTimer::singleShot(3300, &held, [run] { run->command(H); });
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(1, 20000));
        QCOMPARE(m_run.outcomeOf(0), int(Helper_Message_Push_Slave::NoReply));
        if (mmcm != Mmcm::None) {
            // The link connects anew at once after giving the hello up; the command needs that.
            QTRY_VERIFY_WITH_TIMEOUT(m_run.link->isWritable(), 10000);
            m_run.command(mmcm == Mmcm::WhileWaiting ? H : M);
        }
        QVERIFY(QTest::qWaitFor([&] { return countOf(U) == 1; }, 60000));
        QVERIFY(noHelloFor(quietMs));
        QCOMPARE(m_run.master->types(), types);
        // The answered hello is the last one, and only one answer was taken: one backup.
        QCOMPARE(m_run.finished.last(), qMakePair(U, 1));
        if (!mmcmAnswered) {
            // The kept pace: the start's try waited 3 s, the MMCM hello's 6 s, each after the
            // link's 5 s wait for its reply.
            const QList<MasterRequest>& requests = m_run.master->requests;
            const qint64 gap = requests.at(2).atMs - requests.at(1).atMs;
            QVERIFY2(gap >= 10500 && gap <= 20000, qPrintable(QString::number(gap)));
        }
    }

    // The master is down at the start: the hello finds no connection and waits for its next try.
    // Before that, a restore is asked for and makes the connection, and while its answer is held
    // an MMCM hello is queued. One hello goes on the connection, not the kept one and then the
    // queued one.
    void aConnectionMadeForAnotherRequestCarriesOneHello()
    {
        LinkRun* run = &m_run;
        QObject held;
        m_run.master->setRule([run, &held](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == M) {
                answer.delayMs = 1000;
                QTimer::singleShot(0, &held, [run] { run->command(H); });
            }
            return answer;
        });
        m_run.master->close();
        m_run.startLink();
        QVERIFY(m_run.waitFinished(1, 20000));
        QCOMPARE(m_run.finished.first(), qMakePair(H, int(Helper_Message_Push_Slave::NotConnected)));
        QVERIFY(m_run.master->listen());
        m_run.command(M);
        QVERIFY(QTest::qWaitFor([&] { return countOf(U) == 1; }, 30000));
        QVERIFY(noHelloFor(10000));
        QCOMPARE(countOf(H), 1);
        QCOMPARE(countOf(U), 1);
        QCOMPARE(m_run.master->types().first(), M);
    }

    // The master's port refuses for four report spans and more, then it listens. The log says so
    // once when the link starts waiting, then at most once a span with the count of tries, and
    // once more when the master is reached; the lines of each failed try are left out. The
    // hello the link kept meanwhile is answered.
    void aMasterOutOfReachIsLoggedOnce()
    {
        m_run.master->close();
        m_run.master->setRule(answerAll(0));
        QStringList lines;
        QList<qint64> reportsAt;
        QElapsedTimer clock;
        {
            CapturedLog log;
            clock.start();
            m_run.startLink();
            QElapsedTimer down;
            down.start();
            // A request asked for once the link waits finds no connection either.
            QVERIFY(QTest::qWaitFor([&] { return !log.holding(QStringLiteral("无法连接中控主机")).isEmpty(); }, 20000));
            m_run.command(M);
            int reports = 0;
            while (down.elapsed() < 4 * kReportSeconds * 1000 + 2000) {
                QTest::qWait(50);
                const int now = log.holding(QStringLiteral("仍无法连接中控主机")).size();
                for (; reports < now; ++reports)
                    reportsAt << clock.elapsed();
            }
            QVERIFY(m_run.master->listen());
            // The kept hello goes at its next try: at the latest 45 s on.
            QVERIFY(QTest::qWaitFor([&] { return countOf(U) == 1; }, 90000));
            lines = log.taken();
        }
        const QString all = lines.join(QLatin1Char('\n'));
        QCOMPARE(lines.filter(QStringLiteral("无法连接中控主机127.0.0.1")).size() - reportsAt.size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("已连上中控主机127.0.0.1")).size(), 1);
        // A report at a try once the span is over since the last line: over 22 s at this pace
        // (tries 3, 6, 12 s apart), one to four of them, never two within a span.
        QVERIFY2(!reportsAt.isEmpty() && reportsAt.size() <= 4, qPrintable(all));
        for (int i = 1; i < reportsAt.size(); ++i)
            QVERIFY2(reportsAt.at(i) - reportsAt.at(i - 1) >= kReportSeconds * 1000 - 100, qPrintable(all));
        for (const QString& perTry : {QStringLiteral("OnSocketError"), QStringLiteral("中控主机尚未回复上线请求"),
                                      QStringLiteral("重新连接中控主机失败"), QStringLiteral("连接中断，等待重连")})
            QVERIFY2(lines.filter(perTry).isEmpty(), qPrintable(perTry + QStringLiteral(":\n") + all));
        // The refusal is named once, in the first line.
        QCOMPARE(lines.filter(QString::fromLatin1(socketErrorText(QAbstractSocket::ConnectionRefusedError))).size(), 1);
        QCOMPARE(countOf(H), 1);
        QCOMPARE(m_run.master->types().first(), H);
        QTRY_COMPARE(m_run.finished.last(), qMakePair(U, 1));
    }
};

int main(int argc, char** argv)
{
    qputenv("QV_LINK_REPORT_SECONDS", QByteArray::number(kReportSeconds));
    QCoreApplication app(argc, argv);
    TestSlaveHello test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_slave_hello.moc"
