/*
 * Stores and reads forward records in T_Forward. Records go through the shared forward editor
 * table, and received protobuf rows are bound straight to that table's insert text. Inserting a
 * record writes the new key back into it. Updates compare against the record as it was loaded.
 * Replacing the whole list recreates the table and inserts every received element inside one
 * transaction.
 */
#include "helper_sql.h"
#include "editor_tables.h"
#include "guarded_update.h"
#include "helper_sql_values.h"
#include "m_forward.h"

#include "manager_mediashow.pb.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

// A received row binds by the same placeholders as a record does.
void bindForwardControl(QSqlQuery& query, const protobuf_Data::Forward_Control& message)
{
    // sn is never bound, so the database picks the key. The insert text must use exactly these
    // placeholder names, which are spelled differently from some of the message getters.
    query.bindValue(QStringLiteral(":forward_name"), QString::fromStdString(message.forward_name()));
    query.bindValue(QStringLiteral(":function_number"), quint32(message.function_number()));
    query.bindValue(QStringLiteral(":serial_port"), QString::fromStdString(message.serial_port()));
    query.bindValue(QStringLiteral(":baud_rate"), quint32(message.boud_rate()));
    query.bindValue(QStringLiteral(":tcp_address"), QString::fromStdString(message.tcp_adress()));
    query.bindValue(QStringLiteral(":tcp_port"), quint32(message.tcp_port()));
    query.bindValue(QStringLiteral(":udp_address"), QString::fromStdString(message.udp_adress()));
    query.bindValue(QStringLiteral(":udp_port"), quint32(message.udp_port()));
    query.bindValue(QStringLiteral(":forward_cmd"), QString::fromStdString(message.forward_cmd()));
    query.bindValue(QStringLiteral(":forward_cmd2"), QString::fromStdString(message.forward_cmd2()));
    query.bindValue(QStringLiteral(":forward_cmd3"), QString::fromStdString(message.forward_cmd3()));
    query.bindValue(QStringLiteral(":forward_cmd4"), QString::fromStdString(message.forward_cmd4()));
    query.bindValue(QStringLiteral(":forward_cmd5"), QString::fromStdString(message.forward_cmd5()));
    query.bindValue(QStringLiteral(":forward_cmd6"), QString::fromStdString(message.forward_cmd6()));
    query.bindValue(QStringLiteral(":receive_ascii_cmd"), QString::fromStdString(message.recieve_ascii_cmd()));
    query.bindValue(QStringLiteral(":receive_hex_cmd"), QString::fromStdString(message.recieve_hex_cmd()));
}

}  // namespace

int Helper_Sql::insertForward(M_Forward* item)
{
    // 0 doubles as the failure value, and on failure the item's sn is left as it was.
    int sn = 0;
    if (!editortables::forward().insert(*this, *item, &sn))
        return 0;
    item->setSn(sn);
    return sn;
}

bool Helper_Sql::deleteForward(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Forward where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete into T_Forward.");
}

Helper_Sql::EditResult Helper_Sql::updateForward(const M_Forward& values, const M_Forward& asLoaded)
{
    // asLoaded is the copy read from the database, and updateIfUnchanged receives it next to the
    // edited values.
    return updateIfUnchanged(*this, editortables::forward(), values, asLoaded);
}

bool Helper_Sql::recreateForwardTable()
{
    return recreateTable(QStringLiteral("T_Forward"));
}

QList<M_Forward*> Helper_Sql::selectForwards()
{
    const EditorTable<M_Forward>& table = editortables::forward();
    return table.select(*this, QString(), table.selectFailure());
}

QList<M_Forward*> Helper_Sql::selectOpenHallForwards()
{
    // The filter matches rows whose function_number has bit 0x20 set: 0x21 matches and 0x40 does
    // not.
    return editortables::forward().select(*this, QStringLiteral(" where function_number&0x20=0x20"),
                                          QStringLiteral("Error: Fail to select kg cmd from T_Forward."));
}

QList<M_Forward*> Helper_Sql::selectCloseHallForwards()
{
    // The filter matches bit 0x40, so a row with function_number 0x60 shows up both here and in
    // the open-hall list.
    return editortables::forward().select(*this, QStringLiteral(" where function_number&0x40=0x40"),
                                          QStringLiteral("Error: Fail to select bg cmd from T_Forward."));
}

bool Helper_Sql::insertForwardControl(protobuf_Data::Forward_Control* message)
{
    const EditorTable<M_Forward>& table = editortables::forward();
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(table.insertText());
    bindForwardControl(query, *message);
    if (!execOrLog(query, table.insertFailure()))
        return false;
    // The database's key goes through int and then quint32 and overwrites whatever sn the message
    // carried.
    message->set_sn(static_cast<quint32>(query.lastInsertId().toInt()));
    return true;
}

bool Helper_Sql::replaceForwards(const protobuf_Data::Forward_Control_Update2& message)
{
    const EditorTable<M_Forward>& table = editortables::forward();
    // All steps run inside the lambda given to runInTransaction, and the first failed step returns
    // false, which stops the remaining inserts.
    return runInTransaction([&] {
        if (!recreateForwardTable())
            return false;
        QSqlQuery query = newQuery();
        // One prepared statement is rebound for each element. An empty array leaves the recreated
        // table empty and still returns true.
        query.prepare(table.insertText());
        for (const protobuf_Data::Forward_Control& element : message.forward_cmd_array()) {
            bindForwardControl(query, element);
            if (!execOrLog(query, table.insertFailure()))
                return false;
        }
        return true;
    });
}
