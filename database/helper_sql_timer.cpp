/*
 * Maps timer schedules (T_Timer_Control) and their timed points (T_Point_Timer) between database
 * rows, in-memory Timer_Control and Timer_Point objects, and the protobuf Timer_Control1 message.
 * Rows are read through fixed column lists whose order the row readers index by position, and are
 * written through shared binders, so inserts and updates store the same columns. Inserts pick one
 * of two statements depending on whether the record already carries a key, and write any key the
 * table picks back into the record. replaceTimers rebuilds both tables inside one transaction,
 * storing schedules before points, and restores the callers' keys if anything fails.
 */
#include "helper_sql.h"
#include "helper_sql_values.h"
#include "timer_control.h"
#include "timer_point.h"

#include "manager_center_control.pb.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

// is_start_im comes last so that a restore gives back what a backup stored.
const char kTimerColumns[] =
    "select sn,timer_name,point_number,exec_start_time,is_exec_start_time,validate_date,lastUpdateTime,"
    "is_start_im from T_Timer_Control";
const char kPointColumns[] = "select id,sn,timer_sn,timer_interval,ip_cmd_array from T_Point_Timer";

// Reads columns by position, so the index used for each value must match its place in
// kTimerColumns. The caller owns the returned object. Flags count as true for any nonzero stored
// value.
Timer_Control* timerFromRow(const QSqlQuery& query)
{
    auto* timer = new Timer_Control();
    timer->setSn(query.value(0).toUInt());
    timer->setTimerName(query.value(1).toString());
    timer->setPointNumber(query.value(2).toInt());
    timer->setExecStartTime(query.value(3).toUInt());
    timer->setIsExecStartTime(query.value(4).toInt() != 0);
    timer->setValidateDate(query.value(5).toInt());
    timer->setLastUpdateTime(query.value(6).toULongLong());
    timer->setIsStartIm(query.value(7).toInt() != 0);
    return timer;
}

// Positions follow kPointColumns. The caller owns the returned object.
Timer_Point* pointFromRow(const QSqlQuery& query)
{
    auto* point = new Timer_Point();
    point->setId(query.value(0).toUInt());
    point->setSn(query.value(1).toUInt());
    point->setTimerSn(query.value(2).toUInt());
    point->setTimerInterval(query.value(3).toInt());
    point->setIpCmdArray(query.value(4).toString());
    return point;
}

// Ordering by sn returns a schedule's points in sequence order, whatever order they were inserted
// in.
QString pointsOfTimerText()
{
    return QString::fromLatin1(kPointColumns) + QStringLiteral(" where timer_sn=:timer_sn order by sn");
}

// Runs a query prepared with pointsOfTimerText() for one schedule.
QList<Timer_Point*> readPointsOfTimer(QSqlQuery& query, quint32 timerSn)
{
    // An empty list means either a failed query or a schedule with no points; the log is the only
    // way to tell them apart.
    QList<Timer_Point*> result;
    // Only the value is rebound, so one prepared query can run once for each schedule, as
    // selectTimerConfigs does.
    query.bindValue(QStringLiteral(":timer_sn"), u32(timerSn));
    if (!execOrLog(query, "Error: Fail to select value from T_Point_Timer."))
        return result;
    // Each row becomes a new object, and the caller must free every one.
    while (query.next())
        result.append(pointFromRow(query));
    return result;
}

QList<Timer_Control*> readTimers(QSqlQuery& query)
{
    QList<Timer_Control*> result;
    if (!execOrLog(query, "Error: Fail to select value from T_Timer_Control."))
        return result;
    while (query.next())
        result.append(timerFromRow(query));
    return result;
}

// Binds every column except the key. Each caller binds :sn itself, because the auto-key insert
// statement has no :sn placeholder.
void bindTimerValues(QSqlQuery& query, const Timer_Control* timer)
{
    query.bindValue(QStringLiteral(":timer_name"), timer->timerName());
    query.bindValue(QStringLiteral(":point_number"), qint32(timer->pointNumber()));
    query.bindValue(QStringLiteral(":exec_start_time"), quint32(timer->execStartTime()));
    query.bindValue(QStringLiteral(":is_exec_start_time"), timer->isExecStartTime());
    query.bindValue(QStringLiteral(":is_start_im"), timer->isStartIm());
    query.bindValue(QStringLiteral(":validate_date"), qint32(timer->validateDate()));
    // Bound through qint64: Qt would store a quint64 of 2^63 or more as a REAL.
    query.bindValue(QStringLiteral(":lastUpdateTime"), static_cast<qint64>(timer->lastUpdateTime()));
}

void bindPointValues(QSqlQuery& query, const Timer_Point* point)
{
    // The point's own sn is its place in the sequence. The row key is id, which callers bind
    // separately for the same reason as :sn for schedules.
    query.bindValue(QStringLiteral(":sn"), u32(point->sn()));
    query.bindValue(QStringLiteral(":timer_sn"), u32(point->timerSn()));
    query.bindValue(QStringLiteral(":timer_interval"), qint32(point->timerInterval()));
    query.bindValue(QStringLiteral(":ip_cmd_array"), point->ipCmdArray());
}

// A key of 0 lets the table choose it; the chosen key is written back into the record.
KeyedInsert timerInserts(Helper_Sql& sql)
{
    return KeyedInsert(sql,
        QStringLiteral(
            "INSERT INTO T_Timer_Control(sn,timer_name,point_number,exec_start_time,is_exec_start_time,"
            "is_start_im,validate_date,lastUpdateTime) VALUES (:sn,:timer_name,:point_number,:exec_start_time,"
            ":is_exec_start_time,:is_start_im,:validate_date,:lastUpdateTime)"),
        QStringLiteral(
            "INSERT INTO T_Timer_Control(timer_name,point_number,exec_start_time,is_exec_start_time,is_start_im,"
            "validate_date,lastUpdateTime) VALUES (:timer_name,:point_number,:exec_start_time,"
            ":is_exec_start_time,:is_start_im,:validate_date,:lastUpdateTime)"));
}

bool insertTimerWith(KeyedInsert& inserts, Timer_Control* timer)
{
    // A schedule with sn 0 takes the statement without sn, so the table chooses the key. Any other
    // value is stored as given.
    const bool assignKey = timer->sn() == 0;
    QSqlQuery& query = inserts.query(!assignKey);
    if (!assignKey)
        query.bindValue(QStringLiteral(":sn"), u32(timer->sn()));
    bindTimerValues(query, timer);
    if (!execOrLog(query, "Error: Fail to insert into T_Timer_Control."))
        return false;
    // lastInsertId is read only in the auto-key case; otherwise the record already holds its key.
    if (assignKey)
        timer->setSn(query.lastInsertId().toUInt());
    return true;
}

KeyedInsert pointInserts(Helper_Sql& sql)
{
    return KeyedInsert(sql,
        QStringLiteral("INSERT INTO T_Point_Timer(id,sn,timer_sn,timer_interval,ip_cmd_array) "
                       "VALUES (:id,:sn,:timer_sn,:timer_interval,:ip_cmd_array)"),
        QStringLiteral("INSERT INTO T_Point_Timer(sn,timer_sn,timer_interval,ip_cmd_array) "
                       "VALUES (:sn,:timer_sn,:timer_interval,:ip_cmd_array)"));
}

bool insertPointWith(KeyedInsert& inserts, Timer_Point* point)
{
    // Same rule as for schedules, keyed on id: id 0 takes the statement without id.
    const bool assignKey = point->id() == 0;
    QSqlQuery& query = inserts.query(!assignKey);
    if (!assignKey)
        query.bindValue(QStringLiteral(":id"), u32(point->id()));
    bindPointValues(query, point);
    if (!execOrLog(query, "Error: Fail to insert into T_Point_Timer."))
        return false;
    if (assignKey)
        point->setId(query.lastInsertId().toUInt());
    return true;
}

}  // namespace

bool Helper_Sql::insertTimer(Timer_Control* timer)
{
    // A KeyedInsert is built for every single insert. replaceTimers builds one and reuses it for
    // all its rows.
    Lock lock;
    KeyedInsert inserts = timerInserts(*this);
    return insertTimerWith(inserts, timer);
}

// Removes only the schedule row. Its points stay in T_Point_Timer until deleteTimerPoints is
// called with the same timer_sn.
bool Helper_Sql::deleteTimer(quint32 sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Timer_Control where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), u32(sn));
    return execOrLog(query, "Error: Fail to delete from T_Timer_Control.");
}

// The key is bound after the shared values, and the where clause picks the row by sn. Succeeding
// here does not mean a row with that sn existed.
bool Helper_Sql::updateTimer(Timer_Control* timer)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "update T_Timer_Control set timer_name=:timer_name,point_number=:point_number,"
        "exec_start_time=:exec_start_time,is_exec_start_time=:is_exec_start_time,is_start_im=:is_start_im,"
        "validate_date=:validate_date,lastUpdateTime=:lastUpdateTime where sn=:sn"));
    bindTimerValues(query, timer);
    query.bindValue(QStringLiteral(":sn"), u32(timer->sn()));
    return execOrLog(query, "Error: Fail to update T_Timer_Control.");
}

// Returns nullptr both when the query fails and when no row has that sn. Otherwise the caller owns
// the result.
Timer_Control* Helper_Sql::selectTimer(quint32 sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kTimerColumns) + QStringLiteral(" where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), u32(sn));
    if (!execOrLog(query, "Error: Fail to select one value from T_Timer_Control."))
        return nullptr;
    return query.next() ? timerFromRow(query) : nullptr;
}

QList<Timer_Control*> Helper_Sql::selectTimers()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kTimerColumns));
    return readTimers(query);
}

// Returns only the schedules whose is_exec_start_time flag was stored as 1 by the bool binding.
QList<Timer_Control*> Helper_Sql::selectStartTimers()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kTimerColumns) + QStringLiteral(" where is_exec_start_time=1"));
    return readTimers(query);
}

bool Helper_Sql::recreateTimerTable()
{
    return recreateTable(QStringLiteral("T_Timer_Control"));
}

bool Helper_Sql::insertTimerPoint(Timer_Point* point)
{
    Lock lock;
    KeyedInsert inserts = pointInserts(*this);
    return insertPointWith(inserts, point);
}

bool Helper_Sql::deleteTimerPoints(quint32 timer_sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Point_Timer where timer_sn=:timer_sn"));
    query.bindValue(QStringLiteral(":timer_sn"), u32(timer_sn));
    return execOrLog(query, "Error: Fail to delete from T_Point_Timer.");
}

// Both values are needed because sn numbers points only within one schedule.
bool Helper_Sql::deleteTimerPoint(quint32 timer_sn, quint32 sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Point_Timer where timer_sn=:timer_sn and sn=:sn"));
    query.bindValue(QStringLiteral(":timer_sn"), u32(timer_sn));
    query.bindValue(QStringLiteral(":sn"), u32(sn));
    return execOrLog(query, "Error: Fail to delete from T_Point_Timer.");
}

// Finds the row by id, so this call can move a point to another place in the sequence or to
// another schedule.
bool Helper_Sql::updateTimerPoint(Timer_Point* point)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("update T_Point_Timer set sn=:sn,timer_sn=:timer_sn,timer_interval=:timer_interval,"
                                 "ip_cmd_array=:ip_cmd_array where id=:id"));
    bindPointValues(query, point);
    query.bindValue(QStringLiteral(":id"), u32(point->id()));
    return execOrLog(query, "Error: Fail to update T_Point_Timer.");
}

Timer_Point* Helper_Sql::selectTimerPoint(quint32 timer_sn, quint32 sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kPointColumns) + QStringLiteral(" where timer_sn=:timer_sn and sn=:sn"));
    query.bindValue(QStringLiteral(":timer_sn"), u32(timer_sn));
    query.bindValue(QStringLiteral(":sn"), u32(sn));
    if (!execOrLog(query, "Error: Fail to select value from T_Point_Timer."))
        return nullptr;
    return query.next() ? pointFromRow(query) : nullptr;
}

QList<Timer_Point*> Helper_Sql::selectTimerPoints(quint32 timer_sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(pointsOfTimerText());
    return readPointsOfTimer(query, timer_sn);
}

bool Helper_Sql::recreateTimerPointTable()
{
    return recreateTable(QStringLiteral("T_Point_Timer"));
}

// Sums the intervals of a schedule's points up to and including sn. For example, points with sn 1,
// 2 and 3 and intervals 10, 20 and 30 give 30 for sn 2. It returns -1 if the query fails and 0
// when no point matches, because SUM is then NULL.
int Helper_Sql::timerPointOffset(quint32 sn, quint32 timer_sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("select SUM(timer_interval) from T_Point_Timer where timer_sn=:timer_sn and sn<=:sn"));
    query.bindValue(QStringLiteral(":sn"), u32(sn));
    query.bindValue(QStringLiteral(":timer_sn"), u32(timer_sn));
    if (!execOrLog(query, "Error: Fail to select SUM(timer_interval) from T_Point_Timer."))
        return -1;
    if (!query.next() || query.value(0).isNull())
        return 0;
    // The sum is read as 64 bits and then cut down to the int return type.
    return static_cast<qint32>(query.value(0).toLongLong());
}

bool Helper_Sql::replaceTimers(const QList<Timer_Control*>& timers)
{
    // Gathers the points of every schedule into one flat list so they can be inserted after all
    // the schedules. pointKeys below stays index-aligned with this list.
    QList<Timer_Point*> points;
    for (const Timer_Control* timer : timers)
        points += timer->points();
    // Keys the database assigns during a transaction that rolls back mean nothing afterwards.
    QList<quint32> timerKeys;
    for (const Timer_Control* timer : timers)
        timerKeys.append(timer->sn());
    QList<QPair<quint32, quint32>> pointKeys;  // id, timer_sn
    for (const Timer_Point* point : points)
        pointKeys.append({point->id(), point->timerSn()});

    // The lambda recreates both tables and inserts every record. Returning false from any step
    // makes ok false.
    const bool ok = runInTransaction([&] {
        if (!recreateTimerTable() || !recreateTimerPointTable())
            return false;
        KeyedInsert timerRows = timerInserts(*this);
        KeyedInsert pointRows = pointInserts(*this);
        // The predicate marks the records that bring their own key. Schedules must all be stored
        // before any point, so that points of unkeyed schedules have their new timer_sn by the
        // time they are inserted.
        const bool timersStored = insertKeyedFirst(
            timers, [](const Timer_Control* timer) { return timer->sn() != 0; },
            [&](Timer_Control* timer) {
                const bool choosesKey = timer->sn() == 0;
                if (!insertTimerWith(timerRows, timer))
                    return false;
                // A schedule sent without a key can name its points only by the key it gets now.
                if (choosesKey) {
                    for (Timer_Point* point : timer->points())
                        point->setTimerSn(timer->sn());
                }
                return true;
            });
        return timersStored
               && insertKeyedFirst(points, [](const Timer_Point* point) { return point->id() != 0; },
                                   [&](Timer_Point* point) { return insertPointWith(pointRows, point); });
    });
    // Restores every sn, id and timer_sn from the snapshots taken before the transaction. This
    // undoes both the keys assigned by the table and the timer_sn values rewritten for points.
    if (!ok) {
        for (int i = 0; i < timers.size(); ++i)
            timers.at(i)->setSn(timerKeys.at(i));
        for (int i = 0; i < points.size(); ++i) {
            points.at(i)->setId(pointKeys.at(i).first);
            points.at(i)->setTimerSn(pointKeys.at(i).second);
        }
    }
    return ok;
}

bool Helper_Sql::replaceTimers(const protobuf_Data::Timer_Control1& message)
{
    // Builds temporary objects that this method owns and frees below. Keys that the table assigns
    // to them are not copied back into the message.
    QList<Timer_Control*> timers;
    for (const protobuf_Data::Timer_Control_Data& data : message.timer_array()) {
        auto* timer = new Timer_Control();
        timer->setSn(data.sn());
        timer->setTimerName(QString::fromStdString(data.timer_name()));
        // These protobuf numbers are cast to int for the in-memory fields.
        timer->setPointNumber(static_cast<int>(data.point_number()));
        timer->setExecStartTime(data.exec_start_time());
        timer->setIsExecStartTime(data.is_exec_start_time());
        timer->setIsStartIm(data.is_start_im());
        timer->setLastUpdateTime(data.lastupdatetime());
        timer->setValidateDate(static_cast<int>(data.validate_date()));
        QList<Timer_Point*> points;
        for (const protobuf_Data::Point_Timer_Data& pointData : data.point_array()) {
            auto* point = new Timer_Point();
            point->setId(pointData.id());
            point->setSn(pointData.sn());
            // Stored as sent, unless its schedule comes without a key (see the list form).
            point->setTimerSn(pointData.timer_sn());
            point->setTimerInterval(static_cast<int>(pointData.timer_interval()));
            point->setIpCmdArray(QString::fromStdString(pointData.ip_cmd_array()));
            points.append(point);
        }
        timer->setPoints(points);
        timers.append(timer);
    }
    // The list form handles the transaction and any restoring of keys. Here its result is only
    // passed on.
    const bool ok = replaceTimers(timers);
    for (Timer_Control* timer : timers) {
        // Points are freed by hand before each schedule is deleted.
        qDeleteAll(timer->points());
        delete timer;
    }
    return ok;
}

// The caller owns the returned message. It is built even if a query fails, in which case it holds
// fewer or no entries.
protobuf_Data::Timer_Control1* Helper_Sql::selectTimerConfigs()
{
    auto* message = new protobuf_Data::Timer_Control1();
    Lock lock;
    const QList<Timer_Control*> timers = selectTimers();
    // Prepared once and re-executed for each schedule through readPointsOfTimer, which rebinds
    // only :timer_sn.
    QSqlQuery pointQuery = newQuery();
    pointQuery.prepare(pointsOfTimerText());
    for (const Timer_Control* timer : timers) {
        protobuf_Data::Timer_Control_Data* data = message->add_timer_array();
        data->set_sn(timer->sn());
        data->set_timer_name(timer->timerName().toStdString());
        // Signed in-memory fields are cast to the unsigned protobuf fields. This and
        // set_validate_date below are the inverse of the casts in the message form of
        // replaceTimers.
        data->set_point_number(static_cast<quint32>(timer->pointNumber()));
        data->set_exec_start_time(timer->execStartTime());
        data->set_is_exec_start_time(timer->isExecStartTime());
        data->set_is_start_im(timer->isStartIm());
        data->set_lastupdatetime(timer->lastUpdateTime());
        data->set_validate_date(static_cast<quint32>(timer->validateDate()));
        const QList<Timer_Point*> points = readPointsOfTimer(pointQuery, timer->sn());
        for (const Timer_Point* point : points) {
            protobuf_Data::Point_Timer_Data* pointData = data->add_point_array();
            pointData->set_id(point->id());
            pointData->set_sn(point->sn());
            pointData->set_timer_sn(point->timerSn());
            pointData->set_timer_interval(static_cast<quint32>(point->timerInterval()));
            pointData->set_ip_cmd_array(point->ipCmdArray().toStdString());
        }
        // The point objects exist only long enough to be copied into the message. The schedules
        // are freed the same way after the loop.
        qDeleteAll(points);
    }
    qDeleteAll(timers);
    return message;
}
