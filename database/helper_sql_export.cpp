#include "helper_sql.h"
#include "helper_sql_values.h"

#include "manager_mediashow.pb.h"

#include <QVariant>

namespace {

// Numbers go out as the unsigned 32-bit pattern of the column's 32-bit value.
quint32 columnU32(const QSqlQuery& query, int column)
{
    return static_cast<quint32>(query.value(column).toInt());
}

std::string columnUtf8(const QSqlQuery& query, int column)
{
    return query.value(column).toString().toStdString();
}

}  // namespace

protobuf_Data::Config_Upload* Helper_Sql::exportActionConfigs()
{
    auto* message = new protobuf_Data::Config_Upload();
    Lock lock;
    QSqlQuery query = newQuery();

    query.prepare(QStringLiteral("select sn,Key_1,Key_2,Key_3,remarks from T_Keyboad"));
    if (!query.exec())
        sqlvalue::logFailure("Error: Fail to select value from T_Keyboad.", query);
    while (query.isActive() && query.next()) {
        protobuf_Data::Keyboad_Control* row = message->add_keyboad_cmd_array();
        row->set_sn(columnU32(query, 0));
        row->set_key_1(columnU32(query, 1));
        row->set_key_2(columnU32(query, 2));
        row->set_key_3(columnU32(query, 3));
        row->set_remarks(columnUtf8(query, 4));
    }

    query.prepare(QStringLiteral("select sn,mouse_event,position_x,position_y,remarks from T_Mouse"));
    if (!query.exec())
        sqlvalue::logFailure("Error: Fail to select value from T_Mouse.", query);
    while (query.isActive() && query.next()) {
        protobuf_Data::Mouse_Control* row = message->add_mouse_cmd_array();
        row->set_sn(columnU32(query, 0));
        row->set_mouse_event(columnU32(query, 1));
        row->set_position_x(columnU32(query, 2));
        row->set_position_y(columnU32(query, 3));
        row->set_remarks(columnUtf8(query, 4));
    }

    query.prepare(QStringLiteral(
        "select sn,forward_name,function_number,serial_port,baud_rate,tcp_address,tcp_port,udp_address,udp_port,"
        "forward_cmd,forward_cmd2,forward_cmd3,forward_cmd4,forward_cmd5,forward_cmd6,receive_ascii_cmd,"
        "receive_hex_cmd from T_Forward"));
    if (!query.exec())
        sqlvalue::logFailure("Error: Fail to select value from T_forward", query);
    while (query.isActive() && query.next()) {
        protobuf_Data::Forward_Control* row = message->add_forward_cmd_array();
        row->set_sn(columnU32(query, 0));
        row->set_forward_name(columnUtf8(query, 1));
        row->set_function_number(columnU32(query, 2));
        row->set_serial_port(columnUtf8(query, 3));
        row->set_boud_rate(columnU32(query, 4));
        row->set_tcp_adress(columnUtf8(query, 5));
        row->set_tcp_port(columnU32(query, 6));
        row->set_udp_adress(columnUtf8(query, 7));
        row->set_udp_port(columnU32(query, 8));
        row->set_forward_cmd(columnUtf8(query, 9));
        row->set_forward_cmd2(columnUtf8(query, 10));
        row->set_forward_cmd3(columnUtf8(query, 11));
        row->set_forward_cmd4(columnUtf8(query, 12));
        row->set_forward_cmd5(columnUtf8(query, 13));
        row->set_forward_cmd6(columnUtf8(query, 14));
        row->set_recieve_ascii_cmd(columnUtf8(query, 15));
        row->set_recieve_hex_cmd(columnUtf8(query, 16));
    }
    return message;
}
