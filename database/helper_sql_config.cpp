#include "helper_sql.h"
#include "helper_sql_values.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

void bindConfigRow(QSqlQuery& query, const QString& key, const QByteArray& value0, const QString& value1,
                   qint64 value2)
{
    query.bindValue(QStringLiteral(":Config_Name"), key);
    query.bindValue(QStringLiteral(":Config_Value0"), value0);
    query.bindValue(QStringLiteral(":Config_Value1"), value1);
    query.bindValue(QStringLiteral(":Config_Value2"), value2);
}

}  // namespace

bool Helper_Sql::insertConfig(const QString& key, const QByteArray& value0, const QString& value1, qint64 value2)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("insert into T_Config(Config_Name,Config_Value0,Config_Value1,Config_Value2) "
                                 "values(:Config_Name,:Config_Value0,:Config_Value1,:Config_Value2)"));
    bindConfigRow(query, key, value0, value1, value2);
    return execOrLog(query, "Error: Fail to insert into T_Config.");
}

bool Helper_Sql::updateConfig(const QString& key, const QByteArray& value0, const QString& value1, qint64 value2)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("update T_Config set Config_Value0=:Config_Value0,Config_Value1=:Config_Value1,"
                                 "Config_Value2=:Config_Value2 where Config_Name=:Config_Name"));
    bindConfigRow(query, key, value0, value1, value2);
    if (query.exec())
        return true;
    qDebug().noquote() << "Error: Fail to update into T_Config." << query.lastError().text();
    // A second row under a key is never read (readers take the first), so a value written there
    // would be lost: only a key that has no row yet gets one.
    if (hasConfigRow(key))
        return false;
    return insertConfig(key, value0, value1, value2);
}

// True also when the question cannot be answered: then no row is added either.
bool Helper_Sql::hasConfigRow(const QString& key)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("select 1 from T_Config where Config_Name=:Config_Name limit 1"));
    query.bindValue(QStringLiteral(":Config_Name"), key);
    if (!execOrLog(query, "Error: Fail to select value from T_Config."))
        return true;
    return query.next();
}

bool Helper_Sql::deleteConfig(const QString& key)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Config where Config_Name=:Config_Name"));
    query.bindValue(QStringLiteral(":Config_Name"), key);
    return execOrLog(query, "Error: Fail to delete from T_Config.");
}

namespace {

// The first row's value of one column for a key; an invalid variant when there is none.
QVariant selectConfigColumn(Helper_Sql* sql, const QString& column, const QString& key)
{
    Helper_Sql::Lock lock;
    QSqlQuery query = sql->newQuery();
    query.prepare(QStringLiteral("select %1 from T_Config where Config_Name=:Config_Name order by sn").arg(column));
    query.bindValue(QStringLiteral(":Config_Name"), key);
    if (!execOrLog(query, "Error: Fail to select value from T_Config."))
        return {};
    if (!query.next())
        return {};
    QVariant value = query.value(0);
    // A NULL column is a present row with an empty value, not a missing one.
    return value.isNull() ? QVariant(QString()) : value;
}

}  // namespace

QByteArray Helper_Sql::configBytes(const QString& key)
{
    return selectConfigColumn(this, QStringLiteral("Config_Value0"), key).toByteArray();
}

QString Helper_Sql::configText(const QString& key)
{
    return selectConfigColumn(this, QStringLiteral("Config_Value1"), key).toString();
}

int Helper_Sql::configNumber(const QString& key)
{
    const QVariant value = selectConfigColumn(this, QStringLiteral("Config_Value2"), key);
    return value.isValid() ? value.toInt() : -1;
}
