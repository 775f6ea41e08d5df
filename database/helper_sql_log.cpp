/*
 * Writes and reads operation logs in T_Log. Every insert goes through insertLogRow, which runs a
 * prepared insert. If that insert fails, it checks the table's columns, and only when they differ
 * from the expected six does it drop and recreate the table and retry once. Deletes and reads
 * filter on operator_time, and the unsigned 64-bit times are bound as signed 64-bit values.
 */
#include "helper_sql.h"
#include "helper_sql_values.h"
#include "m_log.h"

#include <QSet>
#include <QVariant>

using namespace sqlvalue;

namespace {

QString insertLogStatement()
{
    // sn is left out, so the database assigns it.
    return QStringLiteral("insert into T_Log(operator_name,user_name,tip_message,message_code,operator_time) "
                          "values(:operator_name,:user_name,:tip_message,:message_code,:operator_time)");
}

bool execInsertLog(QSqlQuery& query, const QString& operatorName, const QString& userName,
                   const QString& tipMessage, int messageCode, quint64 operatorTime)
{
    query.bindValue(QStringLiteral(":operator_name"), nonNull(operatorName));
    query.bindValue(QStringLiteral(":user_name"), nonNull(userName));
    query.bindValue(QStringLiteral(":tip_message"), nonNull(tipMessage));
    query.bindValue(QStringLiteral(":message_code"), messageCode);
    // The time is reinterpreted as signed, so only values below 2^63 keep their order in
    // comparisons.
    query.bindValue(QStringLiteral(":operator_time"), static_cast<qint64>(operatorTime));
    return query.exec();
}

}  // namespace

bool Helper_Sql::logTableIsUsable()
{
    // Column names are compared as a set after lowercasing, so their order does not matter, but
    // one extra or missing column makes the table unusable.
    static const QSet<QString> expected = {
        QStringLiteral("sn"),          QStringLiteral("user_name"),    QStringLiteral("operator_name"),
        QStringLiteral("tip_message"), QStringLiteral("message_code"), QStringLiteral("operator_time"),
    };
    Lock lock;
    QSqlQuery query = newQuery();
    if (!query.exec(QStringLiteral("pragma table_info(T_Log)")))
        return true;  // cannot tell: never drop on a guess
    QSet<QString> columns;
    // A missing table returns no rows, which leaves an empty set that differs from the expected
    // one, so it counts as unusable.
    while (query.next())
        columns.insert(query.value(1).toString().toLower());
    return columns == expected;
}

bool Helper_Sql::recreateLogTable()
{
    // The drop and the create run in one transaction. creationText supplies the table definition.
    return runInTransaction([this] {
        QSqlQuery query = newQuery();
        if (!query.exec(QStringLiteral("DROP TABLE IF EXISTS T_Log"))) {
            qDebug().noquote() << "Error: Fail drop T_Log." << query.lastError().text();
            return false;
        }
        if (!query.exec(creationText(QStringLiteral("T_Log")))) {
            qDebug().noquote() << "Error: Fail create T_Log." << query.lastError().text();
            return false;
        }
        return true;
    });
}

bool Helper_Sql::insertLogRow(const QString& operatorName, const QString& userName, const QString& tipMessage,
                              int messageCode, quint64 operatorTime, int* sn)
{
    Lock lock;
    // Every handled request writes one: the statement is prepared once.
    QSqlQuery query = preparedQuery(insertLogStatement());
    if (!execInsertLog(query, operatorName, userName, tipMessage, messageCode, operatorTime)) {
        qDebug().noquote() << "Error: Fail to insert into T_Log." << query.lastError().text();
        // Only a missing or foreign-shaped table is replaced; any other failure keeps the history.
        if (logTableIsUsable() || !recreateLogTable())
            return false;
        // A fresh query is prepared for the recreated table and the same values are bound again. A
        // second failure gives up with no further retry.
        query = preparedQuery(insertLogStatement());
        if (!execInsertLog(query, operatorName, userName, tipMessage, messageCode, operatorTime)) {
            qDebug().noquote() << "Error: Fail to insert into T_Log." << query.lastError().text();
            return false;
        }
    }
    // sn is optional, and insertLogFields passes nullptr.
    if (sn)
        *sn = query.lastInsertId().toInt();
    return true;
}

bool Helper_Sql::insertLog(M_Log* log)
{
    // A null log is rejected before the lock is taken.
    if (!log)
        return false;
    int sn = 0;
    if (!insertLogRow(log->operatorName(), log->userName(), log->tipMessage(), log->messageCode(),
                      static_cast<quint64>(log->operatorTime()), &sn))
        return false;
    log->setSn(sn);
    return true;
}

bool Helper_Sql::insertLogFields(const QString& operator_name, const QString& user_name,
                                 const QString& tip_message, int message_code, quint64 operator_time)
{
    return insertLogRow(operator_name, user_name, tip_message, message_code, operator_time, nullptr);
}

bool Helper_Sql::deleteLogsBefore(quint64 operator_time)
{
    Lock lock;
    QSqlQuery query = newQuery();
    // The comparison is strict, so a row whose time equals operator_time is kept.
    query.prepare(QStringLiteral("delete from T_Log where operator_time<:operator_time"));
    query.bindValue(QStringLiteral(":operator_time"), static_cast<qint64>(operator_time));
    if (!query.exec()) {
        qDebug().noquote() << query.lastError().text();
        return false;
    }
    return true;
}

QList<M_Log*> Helper_Sql::selectLogsSince(quint64 operator_time)
{
    QList<M_Log*> logs;
    Lock lock;
    QSqlQuery query = newQuery();
    // This is also strict. With rows at 5, 10 and 15 and an argument of 10, deleteLogsBefore
    // removes only 5 and selectLogsSince returns only 15, so both skip the row at 10.
    query.prepare(QStringLiteral("select sn,operator_name,user_name,tip_message,message_code,operator_time "
                                 "from T_Log where operator_time>:operator_time"));
    query.bindValue(QStringLiteral(":operator_time"), static_cast<qint64>(operator_time));
    if (!execOrLog(query, "Error: Fail to select value from T_Log."))
        return logs;
    while (query.next()) {
        // Each M_Log is created with new and handed to the caller, who owns it. A failed query
        // returns an empty list.
        logs.append(new M_Log(query.value(0).toInt(), query.value(1).toString(), query.value(2).toString(),
                               query.value(3).toString(), query.value(4).toInt(), query.value(5).toLongLong()));
    }
    return logs;
}
