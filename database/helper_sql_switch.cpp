/*
 * Stores switch records in T_AI_Switch and converts them between M_Switch objects and protobuf
 * Switch_Config messages. One select text, kSwitchColumns, serves the full read, the per-area read
 * and the protobuf export. switchFromRow maps its ten columns onto a new M_Switch in the same
 * order. Inserts use kSwitchInsert, which leaves sn to the database, and insertSwitchWith writes
 * the assigned sn back into the record. replaceSwitches recreates the table and reinserts
 * everything inside runInTransaction, restores the records' old sn values if that fails, and emits
 * switchTableReplaced on success.
 */
#include "helper_sql.h"
#include "helper_sql_values.h"
#include "m_switch.h"

#include "manager_center_control.pb.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

// Ten columns in the order that switchFromRow and selectSwitchConfigs index them.
// selectSwitchesInArea appends a where clause, so the text must end with the table name.
const char kSwitchColumns[] =
    "select sn,switch_name,switch_type,cmd_open,cmd_close,ip_com_address,port_baudrate,area_name,"
    "function_number,remark from T_AI_Switch";

// No sn column, so every insert, including those in replaceSwitches, gets a key chosen by the
// database.
const char kSwitchInsert[] =
    "insert into T_AI_Switch(switch_name,switch_type,cmd_open,cmd_close,ip_com_address,port_baudrate,"
    "area_name,function_number,remark) values(:switch_name,:switch_type,:cmd_open,:cmd_close,"
    ":ip_com_address,:port_baudrate,:area_name,:function_number,:remark)";

M_Switch* switchFromRow(const QSqlQuery& query)
{
    // Built with 0 and no parent; the setter below supplies the real key, and the caller receives
    // the object.
    auto* item = new M_Switch(0, nullptr);
    item->setSn(query.value(0).toInt());
    item->setSwitchName(query.value(1).toString());
    item->setSwitchType(query.value(2).toInt());
    item->setCmdOpen(query.value(3).toString());
    item->setCmdClose(query.value(4).toString());
    item->setIpComAddress(query.value(5).toString());
    item->setPortBaudrate(query.value(6).toInt()); // a TEXT column: not a number reads 0
    item->setAreaName(query.value(7).toString());
    // Read as 32 bits and widened with the sign, as every reader of the column expects.
    item->setFunctionNumber(static_cast<qint32>(query.value(8).toLongLong()));
    item->setRemark(query.value(9).toString());
    return item;
}

// ok, when given, receives readRows' result, so a caller can tell a failed read from an empty one.
QList<M_Switch*> readSwitches(QSqlQuery& query, bool* ok = nullptr)
{
    QList<M_Switch*> result;
    const bool read = readRows(query, "Error: Fail to select all from T_AI_Switch.",
                               [&result](const QSqlQuery& row) { result.append(switchFromRow(row)); });
    if (ok)
        *ok = read;
    return result;
}

void bindSwitchValues(QSqlQuery& query, const M_Switch* item)
{
    query.bindValue(QStringLiteral(":switch_name"), item->switchName());
    query.bindValue(QStringLiteral(":switch_type"), qint32(item->switchType()));
    query.bindValue(QStringLiteral(":cmd_open"), item->cmdOpen());
    query.bindValue(QStringLiteral(":cmd_close"), item->cmdClose());
    query.bindValue(QStringLiteral(":ip_com_address"), item->ipComAddress());
    query.bindValue(QStringLiteral(":port_baudrate"), qint32(item->portBaudrate()));
    query.bindValue(QStringLiteral(":area_name"), item->areaName());
    query.bindValue(QStringLiteral(":function_number"), qint64(item->functionNumber()));
    query.bindValue(QStringLiteral(":remark"), item->remark());
}

// Runs the prepared insert for one switch and gives the record its new sn.
bool insertSwitchWith(QSqlQuery& query, M_Switch* item)
{
    bindSwitchValues(query, item);
    if (!execOrLog(query, "Error: Fail to insert into T_AI_Switch."))
        return false;
    // The record now carries the new key, which is why replaceSwitches saves the old keys first.
    item->setSn(query.lastInsertId().toInt());
    return true;
}

}  // namespace

int Helper_Sql::countSwitchesInArea(const QString& area)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("select count(*) from T_AI_Switch where area_name=:area_name"));
    query.bindValue(QStringLiteral(":area_name"), area);
    // -1 signals a failed query, without logging; a query that yields no row gives 0.
    if (!query.exec())
        return -1;
    return query.next() ? query.value(0).toInt() : 0;
}

bool Helper_Sql::insertSwitch(M_Switch* item)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kSwitchInsert));
    return insertSwitchWith(query, item);
}

bool Helper_Sql::deleteSwitch(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_AI_Switch where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), static_cast<quint32>(sn));
    return execOrLog(query, "Error: Fail to delete from T_AI_Switch.");
}

bool Helper_Sql::recreateSwitchTable()
{
    return recreateTable(QStringLiteral("T_AI_Switch"));
}

bool Helper_Sql::updateSwitch(M_Switch* item)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "update T_AI_Switch set switch_name=:switch_name,switch_type=:switch_type,cmd_open=:cmd_open,"
        "cmd_close=:cmd_close,ip_com_address=:ip_com_address,port_baudrate=:port_baudrate,"
        "area_name=:area_name,function_number=:function_number,remark=:remark where sn=:sn"));
    bindSwitchValues(query, item);
    // The row is chosen by the record's own sn.
    query.bindValue(QStringLiteral(":sn"), item->sn());
    return execOrLog(query, "Error: Fail to update T_AI_Switch.");
}

QStringList Helper_Sql::switchAreas(bool* ok)
{
    Lock lock;
    QStringList areas;
    QSqlQuery query = newQuery();
    // distinct makes each area name appear once, in whatever order the database returns them.
    query.prepare(QStringLiteral("select distinct area_name from T_AI_Switch"));
    const bool read = readRows(query, "Error: Fail to select all from T_AI_Switch.",
                               [&areas](const QSqlQuery& row) { areas.append(row.value(0).toString()); });
    if (ok)
        *ok = read;
    return areas;
}

QList<M_Switch*> Helper_Sql::selectSwitches()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kSwitchColumns));
    return readSwitches(query);
}

QList<M_Switch*> Helper_Sql::selectSwitchesInArea(const QString& area, bool* ok)
{
    Lock lock;
    QSqlQuery query = newQuery();
    // Example: the text becomes "select sn,...,remark from T_AI_Switch where
    // area_name=:area_name", with the area bound afterwards.
    query.prepare(QString::fromLatin1(kSwitchColumns) + QStringLiteral(" where area_name=:area_name"));
    query.bindValue(QStringLiteral(":area_name"), area);
    return readSwitches(query, ok);
}

bool Helper_Sql::replaceSwitches(const QList<M_Switch*>& switches)
{
    // The keys are saved before the transaction because each successful insert overwrites the
    // record's sn, even when a later insert fails and the whole transaction is undone.
    QList<int> oldKeys;
    for (const M_Switch* item : switches)
        oldKeys.append(item->sn());
    const bool ok = runInTransaction([&] {
        if (!recreateSwitchTable())
            return false;
        QSqlQuery query = newQuery();
        query.prepare(QString::fromLatin1(kSwitchInsert));
        // One prepared statement is rebound and rerun for each switch; the first failure stops the
        // loop and returns false to runInTransaction.
        for (M_Switch* item : switches) {
            if (!insertSwitchWith(query, item))
                return false;
        }
        return true;
    });
    if (!ok) {
        // The rolled-back numbers mean nothing: give the records their own back.
        for (int i = 0; i < switches.size(); ++i)
            switches.at(i)->setSn(oldKeys.at(i));
        return false;
    }
    // Emitted only after the transaction reported success.
    emit switchTableReplaced();
    return true;
}

bool Helper_Sql::replaceSwitches(const protobuf_Data::Switch_Config1& message)
{
    QList<M_Switch*> switches;
    for (const protobuf_Data::Switch_Config& config : message.switch_array()) {
        // The sn given here belongs only to the temporary record; kSwitchInsert has no sn column,
        // and the insert overwrites it.
        auto* item = new M_Switch(static_cast<int>(config.sn()), nullptr);
        item->setSwitchName(QString::fromStdString(config.switch_name()));
        item->setSwitchType(static_cast<int>(config.switch_type()));
        item->setCmdOpen(QString::fromStdString(config.open_cmd()));
        item->setCmdClose(QString::fromStdString(config.close_cmd()));
        item->setIpComAddress(QString::fromStdString(config.ip_com_adress()));
        item->setPortBaudrate(static_cast<int>(config.port_baudrate()));
        item->setAreaName(QString::fromStdString(config.area_name()));
        item->setRemark(QString::fromStdString(config.remark()));
        item->setFunctionNumber(static_cast<qint64>(config.function_number()));
        // is_open is set on the temporary record only; T_AI_Switch has no column for it, and
        // selectSwitchConfigs sets it to false.
        item->setOpen(config.is_open());
        switches.append(item);
    }
    const bool ok = replaceSwitches(switches);
    // The temporary records are deleted whether or not the replace succeeded.
    qDeleteAll(switches);
    return ok;
}

protobuf_Data::Switch_Config1* Helper_Sql::selectSwitchConfigs(const QString& softwareId)
{
    // Allocated with new and returned even after a failed read, when it holds only software_id;
    // the caller receives it.
    auto* message = new protobuf_Data::Switch_Config1();
    message->set_software_id(softwareId.toStdString());
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kSwitchColumns));
    if (!execOrLog(query, "Error: Fail to select all from T_AI_Switch."))
        return message;
    while (query.next()) {
        protobuf_Data::Switch_Config* config = message->add_switch_array();
        config->set_sn(query.value(0).toUInt());
        config->set_switch_name(query.value(1).toString().toStdString());
        // switch_type and port_baudrate are read through their text form, so a value that is not a
        // number becomes 0.
        config->set_switch_type(static_cast<quint32>(query.value(2).toString().toInt()));
        config->set_open_cmd(query.value(3).toString().toStdString());
        config->set_close_cmd(query.value(4).toString().toStdString());
        config->set_ip_com_adress(query.value(5).toString().toStdString());
        config->set_port_baudrate(static_cast<quint32>(query.value(6).toString().toInt()));
        config->set_area_name(query.value(7).toString().toStdString());
        // function_number is cast to 32 unsigned bits for the message.
        config->set_function_number(static_cast<quint32>(query.value(8).toLongLong()));
        config->set_remark(query.value(9).toString().toStdString());
        config->set_is_open(false);
    }
    return message;
}
