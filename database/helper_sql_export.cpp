/*
 * Builds one upload message holding every keyboard, mouse and forward row by reading the three
 * tables in turn under a single lock. One forward-only query is re-prepared for each table, and
 * each result row is appended to that table's repeated field. Columns are mapped by position, so
 * each loop depends on the column order of its editor table's select text. A failed select is
 * logged and adds no rows for that table, and the remaining tables are still read.
 */
#include "helper_sql.h"
#include "editor_tables.h"
#include "helper_sql_values.h"

#include "manager_mediashow.pb.h"

#include <QVariant>

protobuf_Data::Config_Upload* Helper_Sql::exportActionConfigs()
{
    // The message is created with new and returned as a raw pointer that nothing here frees, so
    // the caller owns it and must delete it.
    auto* message = new protobuf_Data::Config_Upload();
    Lock lock;
    QSqlQuery query = newQuery();
    // Each row is read once, in order: the driver then keeps no copy of the rows read.
    query.setForwardOnly(true);

    // Columns in the order of the editors' lists.
    query.prepare(editortables::keyboad().selectText());
    // A failed exec leaves the query inactive, so the isActive() test in the loop skips the rows
    // and this table's array stays empty.
    if (!query.exec())
        sqlvalue::logFailure("Error: Fail to select value from T_Keyboad.", query);
    while (query.isActive() && query.next()) {
        protobuf_Data::Keyboad_Control* row = message->add_keyboad_cmd_array();
        // Indices 0 to 4 are positions in keyboad().selectText(), with sn first, the three keys
        // next and remarks last.
        row->set_sn(sqlvalue::toU32(query.value(0)));
        row->set_key_1(sqlvalue::toU32(query.value(1)));
        row->set_key_2(sqlvalue::toU32(query.value(2)));
        row->set_key_3(sqlvalue::toU32(query.value(3)));
        row->set_remarks(sqlvalue::utf8(query.value(4)));
    }

    query.prepare(editortables::mouse().selectText());
    if (!query.exec())
        sqlvalue::logFailure("Error: Fail to select value from T_Mouse.", query);
    while (query.isActive() && query.next()) {
        protobuf_Data::Mouse_Control* row = message->add_mouse_cmd_array();
        // The mouse columns are read the same way: sn, event, x, y, remarks.
        row->set_sn(sqlvalue::toU32(query.value(0)));
        row->set_mouse_event(sqlvalue::toU32(query.value(1)));
        row->set_position_x(sqlvalue::toU32(query.value(2)));
        row->set_position_y(sqlvalue::toU32(query.value(3)));
        row->set_remarks(sqlvalue::utf8(query.value(4)));
    }

    query.prepare(editortables::forward().selectText());
    if (!query.exec())
        sqlvalue::logFailure("Error: Fail to select value from T_forward", query);
    while (query.isActive() && query.next()) {
        // Seventeen columns, indices 0 to 16, are read in selectText() order, and any change to
        // the number or order of columns shifts every later field.
        protobuf_Data::Forward_Control* row = message->add_forward_cmd_array();
        row->set_sn(sqlvalue::toU32(query.value(0)));
        row->set_forward_name(sqlvalue::utf8(query.value(1)));
        row->set_function_number(sqlvalue::toU32(query.value(2)));
        row->set_serial_port(sqlvalue::utf8(query.value(3)));
        row->set_boud_rate(sqlvalue::toU32(query.value(4)));
        row->set_tcp_adress(sqlvalue::utf8(query.value(5)));
        row->set_tcp_port(sqlvalue::toU32(query.value(6)));
        row->set_udp_adress(sqlvalue::utf8(query.value(7)));
        row->set_udp_port(sqlvalue::toU32(query.value(8)));
        row->set_forward_cmd(sqlvalue::utf8(query.value(9)));
        row->set_forward_cmd2(sqlvalue::utf8(query.value(10)));
        row->set_forward_cmd3(sqlvalue::utf8(query.value(11)));
        row->set_forward_cmd4(sqlvalue::utf8(query.value(12)));
        row->set_forward_cmd5(sqlvalue::utf8(query.value(13)));
        row->set_forward_cmd6(sqlvalue::utf8(query.value(14)));
        row->set_recieve_ascii_cmd(sqlvalue::utf8(query.value(15)));
        row->set_recieve_hex_cmd(sqlvalue::utf8(query.value(16)));
    }
    return message;
}
