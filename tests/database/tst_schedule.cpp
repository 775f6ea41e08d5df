/*
 * Exercises the schedule storage of Helper_Sql against a temporary database, with timers in
 * T_Timer_Control keyed by sn and their points in T_Point_Timer keyed by id. initTestCase opens
 * the database once inside m_dir. init then drops and recreates both tables before every test
 * function, so each test starts with empty tables and keys counting from 1. Records are built by
 * makeTimer and makePoint, written through Helper_Sql, and read back through its select methods or
 * through raw SQL from the fixture helpers. The last two tests need no database and check how
 * Timer_Point splits its command text into entries and fields.
 */
#include "database_fixture.h"
#include "helper_sql.h"
#include "timer_control.h"
#include "timer_point.h"

#include "manager_center_control.pb.h"

#include <QtTest>

#include <memory>
#include <vector>

using PointParams = QPair<int, int>; // sn, interval
// Registers the list type so that QTest::addColumn and QFETCH can carry QList<PointParams> through
// the data rows of pointOffsets.
Q_DECLARE_METATYPE(QList<PointParams>)

class TstSchedule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void insertTimerKeys_data();
    void insertTimerKeys();
    void insertPointKeys_data();
    void insertPointKeys();
    void autoincrementRestartsAfterRecreate();
    void duplicateKeyIsRefused();
    void timerRoundTrip();
    void missingRowsGiveNull();
    void pointsComeSortedBySn();
    void pointOffsets_data();
    void pointOffsets();
    void offsetArgumentsByMeaning();
    void startTimerSelection();
    void updateAndDelete();
    void replaceFromMessageRoundTrip();
    void refusedRowKeepsOldTables();
    void replaceStoresKeyZeroRowsLast_data();
    void replaceStoresKeyZeroRowsLast();
    void commandList_data();
    void commandList();
    void splitKeepsEmptyEntries();

private:
    // Returns a heap object that the caller owns. Every field except sn, name and the enabled flag
    // is fixed, so round-trip tests know the exact values to expect back. The point number is 2
    // whether or not points are attached.
    static Timer_Control* makeTimer(quint32 sn, const QString& name, bool enabled);
    // Returns a heap object that the caller owns, carrying a one-entry command string.
    static Timer_Point* makePoint(quint32 id, quint32 sn, quint32 timerSn, int interval);
    // Holds the database file for the whole run; QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir m_dir;
};

Timer_Control* TstSchedule::makeTimer(quint32 sn, const QString& name, bool enabled)
{
    auto* timer = new Timer_Control();
    timer->setSn(sn);
    timer->setTimerName(name);
    timer->setPointNumber(2);
    timer->setExecStartTime(0xfffffff0u);
    timer->setIsExecStartTime(enabled);
    timer->setIsStartIm(true);
    timer->setValidateDate(20261214);
    // With the top bit set, this value exceeds any signed 64-bit integer. timerRoundTrip therefore
    // requires it to come back bit for bit from an SQLite integer column.
    timer->setLastUpdateTime(quint64(1) << 63 | 5u);
    return timer;
}

Timer_Point* TstSchedule::makePoint(quint32 id, quint32 sn, quint32 timerSn, int interval)
{
    auto* point = new Timer_Point();
    point->setId(id);
    point->setSn(sn);
    point->setTimerSn(timerSn);
    point->setTimerInterval(interval);
    point->setIpCmdArray(QStringLiteral("1♀192.168.1.30♀8000♀ABC"));
    return point;
}

void TstSchedule::initTestCase()
{
    // A failed QVERIFY here skips every test, since nothing can run without the database.
    QVERIFY(fixture::openDatabase(m_dir));
}

void TstSchedule::init()
{
    // Recreating before each test resets row counts and generated keys. For example,
    // startTimerSelection can then expect sns 1 and 3.
    QVERIFY(Helper_Sql::instance()->recreateTimerTable());
    QVERIFY(Helper_Sql::instance()->recreateTimerPointTable());
}

void TstSchedule::insertTimerKeys_data()
{
    QTest::addColumn<quint32>("given");
    QTest::addColumn<quint32>("stored");
    // A key of 0 asks the table to generate one, and the tables are empty after init, so the first
    // generated key is 1.
    QTest::newRow("zero lets the table choose") << 0u << 1u;
    QTest::newRow("one is kept") << 1u << 1u;
    QTest::newRow("large is kept") << 42u << 42u;
    // This value is above the signed 32-bit maximum, so it would turn negative if stored or read
    // as a plain int.
    QTest::newRow("3000000000 is kept") << 3000000000u << 3000000000u;
    // This is the largest quint32.
    QTest::newRow("the largest is kept") << 4294967295u << 4294967295u;
}

void TstSchedule::insertTimerKeys()
{
    QFETCH(quint32, given);
    QFETCH(quint32, stored);
    // insertTimer must write the final key back into the record, which is checked on the next line
    // after the insert.
    std::unique_ptr<Timer_Control> timer(makeTimer(given, QStringLiteral("t"), true));
    QVERIFY(Helper_Sql::instance()->insertTimer(timer.get()));
    QCOMPARE(timer->sn(), stored);
    // The raw query confirms the column itself holds the key. toLongLong keeps values above the
    // int range exact for the comparison.
    QCOMPARE(fixture::scalar(QStringLiteral("select sn from T_Timer_Control")).toLongLong(), qint64(stored));
    std::unique_ptr<Timer_Control> back(Helper_Sql::instance()->selectTimer(stored));
    QVERIFY(back);
    QCOMPARE(back->sn(), stored);
}

void TstSchedule::insertPointKeys_data()
{
    // Reuses the timer rows: here "given" is the point id, and "stored" also serves as its sn and
    // timerSn.
    insertTimerKeys_data();
}

void TstSchedule::insertPointKeys()
{
    QFETCH(quint32, given);
    QFETCH(quint32, stored);
    // sn and timerSn are set to the expected key, so the point can be looked up by that number
    // even when the id was generated from 0.
    std::unique_ptr<Timer_Point> point(makePoint(given, stored, stored, 10));
    QVERIFY(Helper_Sql::instance()->insertTimerPoint(point.get()));
    QCOMPARE(point->id(), stored);
    QCOMPARE(fixture::scalar(QStringLiteral("select id from T_Point_Timer")).toLongLong(), qint64(stored));
    std::unique_ptr<Timer_Point> back(Helper_Sql::instance()->selectTimerPoint(stored, stored));
    QVERIFY(back);
    QCOMPARE(back->id(), stored);
    QCOMPARE(back->sn(), stored);
    QCOMPARE(back->timerSn(), stored);
    // With a single point, the offset equals that point's own interval of 10.
    QCOMPARE(Helper_Sql::instance()->timerPointOffset(stored, stored), 10);
}

void TstSchedule::autoincrementRestartsAfterRecreate()
{
    Helper_Sql* sql = Helper_Sql::instance();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<Timer_Control> timer(makeTimer(0, QStringLiteral("t"), true));
        QVERIFY(sql->insertTimer(timer.get()));
        std::unique_ptr<Timer_Point> point(makePoint(0, i, 1, 10));
        QVERIFY(sql->insertTimerPoint(point.get()));
    }
    // Recreating drops the generated-key counters with the tables. After three inserts, the next
    // keys are 1 again rather than 4.
    QVERIFY(sql->recreateTimerTable());
    QVERIFY(sql->recreateTimerPointTable());
    std::unique_ptr<Timer_Control> timer(makeTimer(0, QStringLiteral("t"), true));
    QVERIFY(sql->insertTimer(timer.get()));
    QCOMPARE(timer->sn(), 1);
    std::unique_ptr<Timer_Point> point(makePoint(0, 1, 1, 10));
    QVERIFY(sql->insertTimerPoint(point.get()));
    QCOMPARE(point->id(), 1);
}

void TstSchedule::duplicateKeyIsRefused()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<Timer_Control> first(makeTimer(5, QStringLiteral("a"), true));
    std::unique_ptr<Timer_Control> second(makeTimer(5, QStringLiteral("b"), true));
    QVERIFY(sql->insertTimer(first.get()));
    // ignoreMessage also asserts that the failure is logged, because an expected message that
    // never arrives fails the test.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to insert into T_Timer_Control\\. ")));
    QVERIFY(!sql->insertTimer(second.get()));
    // The refused insert adds nothing; only the first row with sn 5 remains.
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Timer_Control")), 1);
}

void TstSchedule::timerRoundTrip()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // A non-ASCII name checks that text survives the round trip unchanged.
    std::unique_ptr<Timer_Control> timer(makeTimer(0, QStringLiteral("开馆流程"), true));
    QVERIFY(sql->insertTimer(timer.get()));
    std::unique_ptr<Timer_Control> back(sql->selectTimer(timer->sn()));
    QVERIFY(back);
    QCOMPARE(back->sn(), timer->sn());
    QCOMPARE(back->timerName(), QStringLiteral("开馆流程"));
    QCOMPARE(back->pointNumber(), 2);
    QCOMPARE(back->execStartTime(), 0xfffffff0u);
    QCOMPARE(back->isExecStartTime(), true);
    QCOMPARE(back->isStartIm(), true);
    QCOMPARE(back->validateDate(), 20261214);
    QCOMPARE(back->lastUpdateTime(), quint64(1) << 63 | 5u);
    // SQLite's typeof shows the column holds an integer, not text or a real, which could not keep
    // all 64 bits.
    QCOMPARE(fixture::scalar(QStringLiteral("select typeof(lastUpdateTime) from T_Timer_Control")).toString(),
             QStringLiteral("integer"));
}

void TstSchedule::missingRowsGiveNull()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // On empty tables, single-row selects give a null pointer and list selects give an empty list.
    QVERIFY(!sql->selectTimer(9));
    QVERIFY(!sql->selectTimerPoint(1, 9));
    QVERIFY(sql->selectTimerPoints(9).isEmpty());
    QVERIFY(sql->selectTimers().isEmpty());
}

void TstSchedule::pointsComeSortedBySn()
{
    Helper_Sql* sql = Helper_Sql::instance();
    for (int sn : {3, 1, 2}) {
        // Inserted out of order as 3, 1, 2, with intervals of sn × 10, so reading back in order
        // proves the sorting.
        std::unique_ptr<Timer_Point> point(makePoint(0, sn, 1, sn * 10));
        QVERIFY(sql->insertTimerPoint(point.get()));
    }
    // This point has sn 1 but belongs to timer 2, so it must not appear among the points of timer
    // 1.
    std::unique_ptr<Timer_Point> other(makePoint(0, 1, 2, 99));
    QVERIFY(sql->insertTimerPoint(other.get()));

    const QList<Timer_Point*> points = sql->selectTimerPoints(1);
    QCOMPARE(points.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(points.at(i)->sn(), i + 1);
        QCOMPARE(points.at(i)->timerSn(), 1);
        QCOMPARE(points.at(i)->timerInterval(), (i + 1) * 10);
        QCOMPARE(points.at(i)->ipCmdArray(), QStringLiteral("1♀192.168.1.30♀8000♀ABC"));
    }
    // The select returns heap objects owned by the caller.
    qDeleteAll(points);

    // selectTimerPoint takes the timer sn first and the point sn second. (1, 2) finds interval 20,
    // not the 99 of the timer-2 point.
    std::unique_ptr<Timer_Point> one(sql->selectTimerPoint(1, 2));
    QVERIFY(one);
    QCOMPARE(one->timerInterval(), 20);
}

void TstSchedule::pointOffsets_data()
{
    QTest::addColumn<QList<PointParams>>("points");
    QTest::addColumn<QList<int>>("askedSns");
    QTest::addColumn<QList<int>>("offsets");
    // The offset of a point is the sum of the intervals of its timer's points with sn up to and
    // including the asked sn: 5, 5+10=15, 15+20=35.
    QTest::newRow("5 10 20") << QList<PointParams>{{1, 5}, {2, 10}, {3, 20}} << QList<int>{1, 2, 3}
                             << QList<int>{5, 15, 35};
    // With no matching rows, the sum reads as 0 rather than as a failure.
    QTest::newRow("no points") << QList<PointParams>{} << QList<int>{1, 7} << QList<int>{0, 0};
    // Asking for sn 1 when the only point has sn 2 sums nothing, giving 0.
    QTest::newRow("before the first point") << QList<PointParams>{{2, 5}} << QList<int>{1} << QList<int>{0};
    // Both sn-2 rows count: sn 2 gives 5+10+20=35, and sn 3 adds 1 for 36.
    QTest::newRow("same sn counts both") << QList<PointParams>{{1, 5}, {2, 10}, {2, 20}, {3, 1}}
                                         << QList<int>{1, 2, 3} << QList<int>{5, 35, 36};
    // Intervals are signed and can lower the running sum: 5, 5−10=−5, −5+20=15.
    QTest::newRow("negative interval") << QList<PointParams>{{1, 5}, {2, -10}, {3, 20}} << QList<int>{1, 2, 3}
                                       << QList<int>{5, -5, 15};
    // Insertion order does not matter, because the sum selects by sn.
    QTest::newRow("inserted out of order") << QList<PointParams>{{3, 20}, {1, 5}, {2, 10}} << QList<int>{1, 2, 3}
                                           << QList<int>{5, 15, 35};
}

void TstSchedule::pointOffsets()
{
    QFETCH(QList<PointParams>, points);
    QFETCH(QList<int>, askedSns);
    QFETCH(QList<int>, offsets);
    Helper_Sql* sql = Helper_Sql::instance();
    for (const PointParams& params : points) {
        std::unique_ptr<Timer_Point> point(makePoint(0, params.first, 1, params.second));
        QVERIFY(sql->insertTimerPoint(point.get()));
    }
    // Each asked sn is checked against the offset in the same position.
    for (int i = 0; i < askedSns.size(); ++i)
        QCOMPARE(sql->timerPointOffset(askedSns.at(i), 1), offsets.at(i));
}

void TstSchedule::offsetArgumentsByMeaning()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // Schedule 1: sn 1..3 with 5, 10, 20; schedule 3: one point of 1000 at sn 1.
    for (int sn = 1; sn <= 3; ++sn) {
        // Point sns 1, 2 and 3 get intervals of 5, 10 and 20.
        std::unique_ptr<Timer_Point> point(makePoint(0, sn, 1, sn == 1 ? 5 : sn == 2 ? 10 : 20));
        QVERIFY(sql->insertTimerPoint(point.get()));
    }
    std::unique_ptr<Timer_Point> other(makePoint(0, 1, 3, 1000));
    QVERIFY(sql->insertTimerPoint(other.get()));
    QCOMPARE(sql->timerPointOffset(3, 1), 35);  // point sn 3 of schedule 1
    QCOMPARE(sql->timerPointOffset(1, 3), 1000); // point sn 1 of schedule 3

    // Dropping the table forces the SUM query to fail, which must log an error and return −1.
    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE T_Point_Timer")));
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^Error: Fail to select SUM\\(timer_interval\\) from T_Point_Timer\\. ")));
    QCOMPARE(sql->timerPointOffset(1, 1), -1);
    // Puts the table back for the tests that follow.
    QVERIFY(fixture::restoreTable(QStringLiteral("T_Point_Timer")));
}

void TstSchedule::startTimerSelection()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // The second timer is disabled, so only sns 1 and 3 should be selected.
    const bool enabled[] = {true, false, true};
    for (bool on : enabled) {
        // Names mark which timers were enabled, so the check on the selected timers can confirm
        // it.
        std::unique_ptr<Timer_Control> timer(makeTimer(0, on ? QStringLiteral("on") : QStringLiteral("off"), on));
        QVERIFY(sql->insertTimer(timer.get()));
    }
    // selectStartTimers keeps only timers with isExecStartTime set, in ascending sn order.
    // selectTimers returns all of them.
    const QList<Timer_Control*> started = sql->selectStartTimers();
    QCOMPARE(started.size(), 2);
    QCOMPARE(started.at(0)->sn(), 1);
    QCOMPARE(started.at(1)->sn(), 3);
    for (const Timer_Control* timer : started)
        QCOMPARE(timer->timerName(), QStringLiteral("on"));
    qDeleteAll(started);
    const QList<Timer_Control*> all = sql->selectTimers();
    QCOMPARE(all.size(), 3);
    qDeleteAll(all);
}

void TstSchedule::updateAndDelete()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<Timer_Control> timer(makeTimer(0, QStringLiteral("a"), true));
    QVERIFY(sql->insertTimer(timer.get()));
    timer->setTimerName(QStringLiteral("b"));
    timer->setIsExecStartTime(false);
    // updateTimer finds the row by the sn that insertTimer wrote back into the record.
    QVERIFY(sql->updateTimer(timer.get()));
    std::unique_ptr<Timer_Control> back(sql->selectTimer(timer->sn()));
    QCOMPARE(back->timerName(), QStringLiteral("b"));
    QCOMPARE(back->isExecStartTime(), false);
    QVERIFY(sql->deleteTimer(timer->sn()));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Timer_Control")), 0);

    std::unique_ptr<Timer_Point> p1(makePoint(0, 1, 1, 10));
    std::unique_ptr<Timer_Point> p2(makePoint(0, 2, 1, 20));
    QVERIFY(sql->insertTimerPoint(p1.get()));
    QVERIFY(sql->insertTimerPoint(p2.get()));
    p1->setTimerInterval(11);
    QVERIFY(sql->updateTimerPoint(p1.get()));
    // Only point sn 1 of timer 1 counts toward its own offset, so the offset is now the updated
    // interval of 11.
    QCOMPARE(sql->timerPointOffset(1, 1), 11);
    // Same argument order as selectTimerPoint: timer 1, point sn 2. Only p2 goes, leaving one row.
    QVERIFY(sql->deleteTimerPoint(1, 2));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Point_Timer")), 1);
    // Removes all remaining points of timer 1.
    QVERIFY(sql->deleteTimerPoints(1));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Point_Timer")), 0);
}

void TstSchedule::replaceFromMessageRoundTrip()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // This stale timer must be gone after the replace, since only the two sent schedules come
    // back.
    std::unique_ptr<Timer_Control> stale(makeTimer(0, QStringLiteral("stale"), true));
    QVERIFY(sql->insertTimer(stale.get()));

    protobuf_Data::Timer_Control1 sent;
    // Schedules are sent as 4, 2 and points as 2, 1, so the order read back shows sorting by key
    // and by point sn.
    for (quint32 sn : {4u, 2u}) {
        protobuf_Data::Timer_Control_Data* data = sent.add_timer_array();
        data->set_sn(sn);
        data->set_timer_name(QStringLiteral("日程%1").arg(sn).toStdString());
        data->set_point_number(2);
        data->set_exec_start_time(0xfffffff0u);
        data->set_is_exec_start_time(sn == 4);
        data->set_is_start_im(true);
        data->set_lastupdatetime(0x8000000000000005ULL);
        data->set_validate_date(7);
        for (quint32 pointSn : {2u, 1u}) {
            protobuf_Data::Point_Timer_Data* point = data->add_point_array();
            // The id encodes both keys: timer 4, point 2 gives id 42.
            point->set_id(sn * 10 + pointSn);
            point->set_sn(pointSn);
            point->set_timer_sn(sn);
            point->set_timer_interval(pointSn * 100);
            // Two entries separated by ♂; the text must round-trip unchanged.
            point->set_ip_cmd_array("5♀192.168.1.30♀8000♀A00101a2♂2♀10.0.0.1♀5000♀ON");
        }
    }
    QVERIFY(sql->replaceTimers(sent));

    // selectTimerConfigs returns a heap message that the unique_ptr owns.
    std::unique_ptr<protobuf_Data::Timer_Control1> back(sql->selectTimerConfigs());
    QCOMPARE(back->timer_array_size(), 2);
    // Table order (by key), points by ascending sn.
    const quint32 order[] = {2u, 4u};
    for (int i = 0; i < 2; ++i) {
        const protobuf_Data::Timer_Control_Data& data = back->timer_array(i);
        // The sent order is reversed, so returned schedule i matches sent schedule 1 − i.
        const protobuf_Data::Timer_Control_Data& original = sent.timer_array(1 - i);
        QCOMPARE(data.sn(), order[i]);
        QCOMPARE(data.timer_name(), original.timer_name());
        QCOMPARE(data.point_number(), original.point_number());
        QCOMPARE(data.exec_start_time(), original.exec_start_time());
        QCOMPARE(data.is_exec_start_time(), original.is_exec_start_time());
        QCOMPARE(data.is_start_im(), original.is_start_im());
        QCOMPARE(data.lastupdatetime(), original.lastupdatetime());
        QCOMPARE(data.validate_date(), original.validate_date());
        QCOMPARE(data.point_array_size(), 2);
        for (int p = 0; p < 2; ++p) {
            const protobuf_Data::Point_Timer_Data& point = data.point_array(p);
            QCOMPARE(point.sn(), quint32(p + 1));
            QCOMPARE(point.id(), order[i] * 10 + p + 1);
            QCOMPARE(point.timer_sn(), order[i]);
            QCOMPARE(point.timer_interval(), quint32((p + 1) * 100));
            // The points were also sent in reverse, so returned point p matches sent point 1 − p.
            QCOMPARE(point.ip_cmd_array(), original.point_array(1 - p).ip_cmd_array());
        }
    }
}

void TstSchedule::refusedRowKeepsOldTables()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<Timer_Control> old(makeTimer(0, QStringLiteral("old"), true));
    QVERIFY(sql->insertTimer(old.get()));
    std::unique_ptr<Timer_Point> oldPoint(makePoint(0, 1, old->sn(), 10));
    QVERIFY(sql->insertTimerPoint(oldPoint.get()));

    // Two new schedules whose third point repeats the id of the first.
    std::unique_ptr<Timer_Control> a(makeTimer(0, QStringLiteral("a"), true));
    // b takes an explicit key of 9, so p3 can reference it as its timer_sn.
    std::unique_ptr<Timer_Control> b(makeTimer(9, QStringLiteral("b"), true));
    std::unique_ptr<Timer_Point> p1(makePoint(0, 1, 1, 5));
    std::unique_ptr<Timer_Point> p2(makePoint(7, 2, 1, 5));
    // p3 repeats id 7 from p2, so inserting it must be refused.
    std::unique_ptr<Timer_Point> p3(makePoint(7, 1, 9, 5));
    a->setPoints({p1.get(), p2.get()});
    b->setPoints({p3.get()});
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to insert into T_Point_Timer\\. ")));
    // One refused point row makes the whole replace fail, and the log message is required.
    QVERIFY(!sql->replaceTimers(QList<Timer_Control*>{a.get(), b.get()}));

    // The records keep the keys they came with.
    QCOMPARE(a->sn(), 0);
    QCOMPARE(b->sn(), 9);
    QCOMPARE(p1->id(), 0);

    // The old timer and its one point survive intact, so the failed replace left both tables as
    // they were.
    const QList<Timer_Control*> timers = sql->selectTimers();
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first()->timerName(), QStringLiteral("old"));
    qDeleteAll(timers);
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Point_Timer")), 1);
    // The old point's offset of 10 is unchanged.
    QCOMPARE(sql->timerPointOffset(1, old->sn()), 10);
}

void TstSchedule::replaceStoresKeyZeroRowsLast_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QStringList>("timers");  // "schedule=sn", by schedule
    QTest::addColumn<QStringList>("points");  // "point=id/timer_sn", by point
    // Each schedule i carries one point whose id is keys[i] and whose timer_sn is keys[i] too; a
    // schedule without a key hands its new sn to its points, the others' points keep theirs.
    QTest::newRow("[0, 1]") << QList<int>{0, 1} << QStringList{"t0=2", "t1=1"} << QStringList{"p0=2/2", "p1=1/1"};
    // Keyed rows keep their keys first. Then key-zero rows get generated keys past the largest one
    // used, so t2 becomes 7 after 6. In the [0, 1] row, t0 becomes 2 while t1 keeps 1.
    QTest::newRow("[1, 5, 0, 6]") << QList<int>{1, 5, 0, 6} << QStringList{"t0=1", "t1=5", "t2=7", "t3=6"}
                                  << QStringList{"p0=1/1", "p1=5/5", "p2=7/7", "p3=6/6"};
}

void TstSchedule::replaceStoresKeyZeroRowsLast()
{
    QFETCH(QList<int>, keys);
    QFETCH(QStringList, timers);
    QFETCH(QStringList, points);
    std::vector<std::unique_ptr<Timer_Control>> schedules;
    std::vector<std::unique_ptr<Timer_Point>> owned;
    QList<Timer_Control*> list;
    for (int i = 0; i < keys.size(); ++i) {
        schedules.emplace_back(makeTimer(keys.at(i), QStringLiteral("t%1").arg(i), true));
        // The point's id and timer_sn both equal the schedule's key. The command text is replaced
        // with a label that sorts and names each point in the query results.
        owned.emplace_back(makePoint(keys.at(i), 1, keys.at(i), 10));
        owned.back()->setIpCmdArray(QStringLiteral("p%1").arg(i));
        schedules.back()->setPoints({owned.back().get()});
        list << schedules.back().get();
    }
    QVERIFY(Helper_Sql::instance()->replaceTimers(list));
    QStringList storedTimers;
    // Builds strings like "t0=2" in SQL, ordered by name, to compare with the expected list.
    for (const QVariant& v : fixture::column(QStringLiteral("select timer_name||'='||sn from T_Timer_Control order by timer_name")))
        storedTimers << v.toString();
    QCOMPARE(storedTimers, timers);
    QStringList storedPoints;
    for (const QVariant& v : fixture::column(
             QStringLiteral("select ip_cmd_array||'='||id||'/'||timer_sn from T_Point_Timer order by ip_cmd_array")))
        storedPoints << v.toString();
    QCOMPARE(storedPoints, points);
}

void TstSchedule::commandList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected"); // "flags|address|port|command" per carried-out entry
    // An empty text yields no commands.
    QTest::newRow("empty") << QString() << QStringList{};
    QTest::newRow("one udp entry") << QStringLiteral("1♀192.168.1.30♀8000♀ABC")
                                   << QStringList{QStringLiteral("1|192.168.1.30|8000|ABC")};
    QTest::newRow("two entries") << QStringLiteral("5♀192.168.1.30♀8000♀414243♂2♀10.0.0.2♀5000♀ON")
                                 << QStringList{QStringLiteral("5|192.168.1.30|8000|414243"),
                                                QStringLiteral("2|10.0.0.2|5000|ON")};
    // Empty entries between or after ♂ separators produce no commands.
    QTest::newRow("empty entries skipped") << QStringLiteral("♂1♀1.2.3.4♀1♀A♂♂")
                                           << QStringList{QStringLiteral("1|1.2.3.4|1|A")};
    // Entries with three or five fields are dropped; only exactly four fields make a command.
    QTest::newRow("three fields skipped") << QStringLiteral("1♀1.2.3.4♀1") << QStringList{};
    QTest::newRow("five fields skipped") << QStringLiteral("1♀1.2.3.4♀1♀A♀B") << QStringList{};
    // Flags that are not a number read as 0, and the entry is kept.
    QTest::newRow("flags not a number read 0") << QStringLiteral("x♀1.2.3.4♀80♀A")
                                               << QStringList{QStringLiteral("0|1.2.3.4|80|A")};
    // An empty fourth field still counts as a field, so the command is kept with empty text.
    QTest::newRow("empty command kept") << QStringLiteral("4♀1.2.3.4♀80♀")
                                        << QStringList{QStringLiteral("4|1.2.3.4|80|")};
}

void TstSchedule::commandList()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    Timer_Point point;
    point.setIpCmdArray(text);
    QStringList actual;
    // commands() returns parsed entries whose flags, address, port and command fields are joined
    // here with "|" for comparison.
    for (const Timer_Command& command : point.commands())
        actual << QStringLiteral("%1|%2|%3|%4").arg(command.flags).arg(command.address).arg(command.port).arg(command.command);
    QCOMPARE(actual, expected);
}

void TstSchedule::splitKeepsEmptyEntries()
{
    Timer_Point point;
    point.setIpCmdArray(QStringLiteral("a♂♂b"));
    // Unlike commands(), splitCommands keeps the empty entry between two separators, so "a♂♂b"
    // gives three items.
    QCOMPARE(point.splitCommands(), (QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")}));
}

// Provides main with a QCoreApplication, as no test needs a GUI.
QTEST_GUILESS_MAIN(TstSchedule)
#include "tst_schedule.moc"
