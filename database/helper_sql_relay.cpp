/*
 * Keeps relay records, M_Relay objects, in T_Relay through insert, update and delete by sn, table
 * recreation, and a full read. Insert and update share bindRelayValues for the thirteen data
 * columns. Update additionally binds :sn, and insert takes the database-assigned sn from
 * lastInsertId. Each method except recreateRelayTable builds its query under a Lock.
 */
#include "helper_sql.h"
#include "helper_sql_values.h"
#include "m_relay.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

// Binds every named placeholder except :sn. Numeric fields are cast to qint32 so each binds as a
// 32-bit integer.
void bindRelayValues(QSqlQuery& query, const M_Relay* relay)
{
    query.bindValue(QStringLiteral(":relay_type_code"), qint32(relay->relayTypeCode()));
    query.bindValue(QStringLiteral(":relay_type_name"), relay->relayTypeName());
    query.bindValue(QStringLiteral(":cmd_prefix"), relay->cmdPrefix());
    query.bindValue(QStringLiteral(":cmd_suffix"), relay->cmdSuffix());
    query.bindValue(QStringLiteral(":adress_485"), qint32(relay->adress485()));
    query.bindValue(QStringLiteral(":cmd_open"), relay->cmdOpen());
    query.bindValue(QStringLiteral(":cmd_close"), relay->cmdClose());
    query.bindValue(QStringLiteral(":cmd_all_open"), relay->cmdAllOpen());
    query.bindValue(QStringLiteral(":cmd_all_close"), relay->cmdAllClose());
    query.bindValue(QStringLiteral(":switch_number"), qint32(relay->switchNumber()));
    query.bindValue(QStringLiteral(":cmd_type"), qint32(relay->cmdType()));
    query.bindValue(QStringLiteral(":ip_com_address"), relay->ipComAddress());
    query.bindValue(QStringLiteral(":port_baudrate"), qint32(relay->portBaudrate()));
}

}  // namespace

bool Helper_Sql::insertRelay(M_Relay* relay)
{
    Lock lock;
    QSqlQuery query = newQuery();
    // sn is absent from the column list, so the database assigns it.
    query.prepare(QStringLiteral(
        "insert into T_Relay(relay_type_code,relay_type_name,cmd_prefix,cmd_suffix,adress_485,cmd_open,cmd_close,"
        "cmd_all_open,cmd_all_close,switch_number,cmd_type,ip_com_address,port_baudrate)                       "
        "values(:relay_type_code,:relay_type_name,:cmd_prefix,:cmd_suffix,:adress_485,:cmd_open,:cmd_close,"
        ":cmd_all_open,:cmd_all_close,:switch_number,:cmd_type,:ip_com_address,:port_baudrate)"));
    bindRelayValues(query, relay);
    if (!execOrLog(query, "Error: Fail to insert into T_Relay."))
        return false;
    // The new key is stored in the relay so that later updateRelay and deleteRelay calls address
    // this row.
    relay->setSn(query.lastInsertId().toInt());
    return true;
}

bool Helper_Sql::deleteRelay(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Relay where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), static_cast<quint32>(sn));
    return execOrLog(query, "Error: Fail to delete from T_Relay.");
}

bool Helper_Sql::updateRelay(M_Relay* relay)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "update T_Relay set relay_type_code=:relay_type_code,relay_type_name=:relay_type_name,"
        "cmd_prefix=:cmd_prefix,cmd_suffix=:cmd_suffix,adress_485=:adress_485,cmd_open=:cmd_open,"
        "cmd_close=:cmd_close,cmd_all_open=:cmd_all_open,cmd_all_close=:cmd_all_close,"
        "switch_number=:switch_number,cmd_type=:cmd_type,ip_com_address=:ip_com_address,"
        "port_baudrate=:port_baudrate where sn=:sn"));
    bindRelayValues(query, relay);
    // Rows are matched by sn alone, so the relay must carry the key that insertRelay or
    // selectRelays gave it.
    query.bindValue(QStringLiteral(":sn"), qint32(relay->sn()));
    return execOrLog(query, "Error: Fail to update T_Relay.");
}

bool Helper_Sql::recreateRelayTable()
{
    return recreateTable(QStringLiteral("T_Relay"));
}

QList<M_Relay*> Helper_Sql::selectRelays()
{
    Lock lock;
    QList<M_Relay*> result;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "select sn,relay_type_code,relay_type_name,cmd_prefix,cmd_suffix,adress_485,cmd_open,"
        "                       cmd_close,cmd_all_open,cmd_all_close,switch_number,cmd_type,ip_com_address,"
        "port_baudrate from T_Relay"));
    // If the select fails, an empty list is returned.
    if (!execOrLog(query, "Error: Fail to select all from T_Relay."))
        return result;
    while (query.next()) {
        // Each relay is created with no Qt parent and handed to the caller, who receives every
        // pointer in the list.
        auto* relay = new M_Relay(nullptr);
        relay->setSn(query.value(0).toInt());
        relay->setRelayTypeCode(query.value(1).toInt());
        relay->setRelayTypeName(query.value(2).toString());
        relay->setCmdPrefix(query.value(3).toString());
        relay->setCmdSuffix(query.value(4).toString());
        relay->setAdress485(query.value(5).toInt());
        relay->setCmdOpen(query.value(6).toString());
        relay->setCmdClose(query.value(7).toString());
        relay->setCmdAllOpen(query.value(8).toString());
        relay->setCmdAllClose(query.value(9).toString());
        relay->setSwitchNumber(query.value(10).toInt());
        relay->setCmdType(query.value(11).toInt());
        relay->setIpComAddress(query.value(12).toString());
        relay->setPortBaudrate(query.value(13).toInt());
        result.append(relay);
    }
    return result;
}
