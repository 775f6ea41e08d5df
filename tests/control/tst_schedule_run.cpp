// The schedule on a manual clock: a 35-second schedule runs in milliseconds. Points send real
// datagrams and TCP bytes to listeners on loopback.
#include "../database/database_fixture.h"
#include "schedule.h"
#include "schedule_fixture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <set>

using namespace schedulefixture;

// Time moves only when the test says; a timeout is delivered when its deadline is reached.
class ManualClock : public ScheduleClock
{
public:
    qint64 nowMs() const override { return m_now; }
    // The deadline is set relative to the current time, and a later arm replaces an earlier one. A
    // deadline of -1 means nothing is armed.
    void arm(int delayMs) override { m_deadline = m_now + delayMs; }
    void stop() override { m_deadline = -1; }

    bool armed() const { return m_deadline >= 0; }
    qint64 deadline() const { return m_deadline; }

    // Moves to t, delivering every timeout on its way at its own time.
    void advanceTo(qint64 t)
    {
        // This is a loop because timeout() may re-arm with a deadline that is still within t. Each
        // timeout runs with m_now at its own deadline. For example, advancing from 0 to 35000 with
        // points due at 10000, 15000 and 35000 fires at each of those times in turn.
        while (m_deadline >= 0 && m_deadline <= t) {
            m_now = m_deadline;
            // The deadline is cleared before timeout(), so the loop ends unless the schedule arms
            // again.
            m_deadline = -1;
            schedule->timeout();
        }
        m_now = t;
    }
    // Moves to t first and only then delivers a due timeout: a timer that came back late.
    void lateTo(qint64 t)
    {
        // At most one timeout is delivered, and the schedule sees the later time t rather than the
        // deadline. Anything it re-arms is left for a later advance.
        m_now = t;
        if (m_deadline >= 0 && m_deadline <= t) {
            m_deadline = -1;
            schedule->timeout();
        }
    }

    // Must point at the schedule before any advance, because advanceTo and lateTo call it
    // unchecked. init sets it.
    Schedule* schedule = nullptr;

private:
    qint64 m_now = 0;
    qint64 m_deadline = -1;
};

class TestScheduleRun : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    // These three containers are the state Schedule works in. They are declared before m_schedule,
    // so they outlive it, and cleanup can check that the schedule empties them when it goes.
    QList<Timer_Control*> m_timers;
    QList<Timer_Point*> m_points;
    std::set<int> m_offsets;
    // Declared before m_schedule, so the schedule, which holds a pointer to this clock, is
    // destroyed first.
    ManualClock m_clock;
    std::unique_ptr<Schedule> m_schedule;
    std::unique_ptr<UdpSink> m_sink;

    QString udp(const QString& text) const { return entry(1, QStringLiteral("127.0.0.1"), m_sink->port(), text); }
    // Advances the clock to t, firing whatever falls due on the way, and returns the datagrams the
    // sink drains.
    QList<QByteArray> at(qint64 t)
    {
        m_clock.advanceTo(t);
        return m_sink->drain();
    }
    using Bytes = QList<QByteArray>;

private slots:
    void initTestCase()
    {
        QVERIFY(fixture::openDatabase(m_dir));
    }

    void init()
    {
        // Each test gets a fresh clock: time 0 and nothing armed.
        m_clock = ManualClock();
        m_schedule = std::make_unique<Schedule>(Helper_Sql::instance(), &m_clock,
                                                Schedule::State{&m_timers, &m_points, &m_offsets});
        m_clock.schedule = m_schedule.get();
        m_sink = std::make_unique<UdpSink>();
        QVERIFY(m_sink->isBound());
    }

    void cleanup()
    {
        // The schedule is destroyed first. Its destruction must leave the timers, points and
        // offsets empty.
        m_schedule.reset();
        QVERIFY(m_timers.isEmpty() && m_points.isEmpty() && m_offsets.empty());
    }

    void pointsFireAtTheSumOfTheirIntervals()
    {
        // The offsets add up to 10000, 15000 and 35000 ms.
        QVERIFY(storeTimers({{1, true, {{1, 10000, udp("p1")}, {2, 5000, udp("p2")}, {3, 20000, udp("p3")}}}}));
        m_schedule->load();
        QCOMPARE(m_clock.deadline(), qint64(10000));
        QCOMPARE(at(9999), Bytes());
        QCOMPARE(at(10000), Bytes{"p1"});
        QCOMPARE(at(14999), Bytes());
        QCOMPARE(at(15000), Bytes{"p2"});
        QCOMPARE(at(34999), Bytes());
        QCOMPARE(at(35000), Bytes{"p3"});
        QVERIFY(!m_clock.armed());
        QCOMPARE(at(100000), Bytes());
    }

    void equalOffsetsRunInTimerOrderThenSnOrder()
    {
        // Timer 9's points are stored in reverse; both timers have points due at 1000.
        QVERIFY(storeTimers({{5, true, {{3, 1000, udp("t5s3")}}},
                             {9, true, {{2, 0, udp("t9s2")}, {1, 1000, udp("t9s1")}, {4, 500, udp("t9s4")}}}}));
        m_schedule->load();
        // After sorting by sn, timer 9's points fall at sn1 = 1000, sn2 = 1000 + 0 = 1000 and sn4
        // = 1500. At 1000 timer 5 goes first, then timer 9's points in sn order.
        QCOMPARE(at(1000), (Bytes{"t5s3", "t9s1", "t9s2"}));
        QCOMPARE(at(1500), Bytes{"t9s4"});
    }

    void disabledTimerAddsNothingAndIntervalZeroIsDueAtOnce()
    {
        QVERIFY(storeTimers({{1, false, {{1, 0, udp("off")}}}, {2, true, {{1, 0, udp("now")}}}}));
        m_schedule->load();
        // Interval 0 gives a deadline of 0, which is due at once. The disabled timer adds no point
        // at all.
        QCOMPARE(m_clock.deadline(), qint64(0));
        QCOMPARE(at(0), Bytes{"now"});
        QVERIFY(!m_clock.armed());
        QCOMPARE(m_points.size(), 1);
    }

    void entriesByFlagsAndPort()
    {
        QTcpServer device;
        QVERIFY(device.listen(QHostAddress::LocalHost));
        UdpSink wrapped(4464);
        QVERIFY(wrapped.isBound());
        const QString local = QStringLiteral("127.0.0.1");
        const QChar field = Timer_Point::FieldSeparator;
        // An entry of only three fields, and an entry with flags 0, are expected to send nothing
        // to the sink. Flags 3 send "both" by UDP, and flags 6 send 41424a by TCP, which must
        // arrive as ABJ.
        const QString threeFields = QStringLiteral("1") + field + local + field + QString::number(m_sink->port());
        QVERIFY(storeTimers({{1, true,
                              {{1, 100, entries({threeFields, entry(3, local, m_sink->port(), QStringLiteral("both")),
                                                 entry(6, local, device.serverPort(), QStringLiteral("41424a")),
                                                 entry(0, local, m_sink->port(), QStringLiteral("neither")),
                                                 entry(1, local, 4464 + 65536, QStringLiteral("wrapped"))})}}}}));
        m_schedule->load();
        QCOMPARE(at(100), Bytes{"both"});
        QCOMPARE(wrapped.drain(), Bytes{"wrapped"});
        QVERIFY(device.waitForNewConnection(5000));
        QTcpSocket* connection = device.nextPendingConnection();
        QVERIFY(connection);
        QByteArray bytes;
        QTRY_VERIFY((bytes += connection->readAll()).size() >= 3);
        QCOMPARE(bytes, QByteArray("ABJ"));
        // The TCP entry must open exactly one connection.
        QVERIFY(!device.hasPendingConnections());
    }

    void reloadStartsOverAndAnEmptyLoadStops()
    {
        QVERIFY(storeTimers({{1, true, {{1, 10000, udp("p1")}, {2, 5000, udp("p2")}}}}));
        m_schedule->load();
        QCOMPARE(at(12000), Bytes{"p1"});
        // Reloading at 12000 restarts the offsets from now, so p1 is next due at 12000 + 10000 =
        // 22000.
        m_schedule->load();  // at 12 s: the old p2 (due at 15 s) is gone
        QCOMPARE(at(21999), Bytes());
        QCOMPARE(at(22000), Bytes{"p1"});

        // A disabled timer and an enabled timer with no points together give an empty schedule.
        QVERIFY(storeTimers({{1, false, {{1, 100, udp("off")}}}, {2, true, {}}}));
        m_schedule->load();
        QVERIFY(!m_clock.armed());
        QCOMPARE(at(100000), Bytes());
        QVERIFY(m_points.isEmpty());
    }

    void negativeOffsetIsSkippedAndLateTimeoutShiftsNothing()
    {
        QVERIFY(storeTimers({{1, true, {{1, -5, udp("negative")}, {2, 1005, udp("a")}, {3, 5000, udp("b")}}}}));
        // The point with offset -5 is skipped with a debug line naming timer 1, point 1 and offset
        // -5. It adds nothing to later offsets.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("定时点.*定时器1 时间点1 偏移-5")));
        m_schedule->load();
        QCOMPARE(m_points.size(), 2);
        // Point a is due at 1005 but delivered at 3000. Point b stays at 1005 + 5000 = 6000, not
        // 3000 + 5000.
        m_clock.lateTo(3000);  // two seconds late
        QCOMPARE(m_sink->drain(), Bytes{"a"});
        QCOMPARE(m_clock.deadline(), qint64(6000));
        QCOMPARE(at(5999), Bytes());
        QCOMPARE(at(6000), Bytes{"b"});
    }

    void earlyTimeoutWaitsForItsTime()
    {
        QVERIFY(storeTimers({{1, true, {{1, 1000, udp("a")}}}}));
        m_schedule->load();
        m_clock.advanceTo(990);
        // A timeout before the deadline sends nothing and arms again for the real time, 1000.
        m_schedule->timeout();  // a stray timeout 10 ms ahead
        QCOMPARE(m_sink->drain(), Bytes());
        QCOMPARE(m_clock.deadline(), qint64(1000));
        QCOMPARE(at(1000), Bytes{"a"});
    }

    // Loads come from the UDP command thread while points fire here; the work stays here.
    void reloadsFromAnotherThread()
    {
        QList<PointRow> points;
        // Twenty points, each with interval 1, so they are due 1 to 20 ms after each load.
        for (int sn = 1; sn <= 20; ++sn)
            points << PointRow{sn, 1, entry(1, QStringLiteral("127.0.0.1"), 9, QStringLiteral("p%1").arg(sn))};
        QVERIFY(storeTimers({{1, true, points}}));
        m_schedule->load();

        std::atomic<bool> done{false};
        QThread* loader = QThread::create([&] {
            for (int i = 0; i < 200; ++i)
                m_schedule->load();
            done = true;
        });
        loader->start();
        qint64 t = 0;
        // The main thread moves time 1 ms per turn and handles events, so loads posted from the
        // loader run here while points fire.
        while (!done) {
            m_clock.advanceTo(++t);
            QCoreApplication::processEvents();
        }
        QVERIFY(loader->wait(10000));
        delete loader;
        // Runs a load that may have been posted after the last turn.
        QCoreApplication::processEvents();
        QCOMPARE(m_points.size(), 20);
        // 100 ms is past every offset of the final load, so no deadline or offset remains.
        m_clock.advanceTo(t + 100);
        QVERIFY(!m_clock.armed());
        QVERIFY(m_offsets.empty());
    }
};

QTEST_GUILESS_MAIN(TestScheduleRun)
#include "tst_schedule_run.moc"
