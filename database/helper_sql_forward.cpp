#include "helper_sql.h"
#include "helper_sql_values.h"
#include "m_forward.h"

#include "manager_mediashow.pb.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

const char kForwardColumns[] =
    "select sn,forward_name,function_number,serial_port,baud_rate,tcp_address,tcp_port,udp_address,udp_port,"
    "forward_cmd,forward_cmd2,forward_cmd3,forward_cmd4,forward_cmd5,forward_cmd6,receive_ascii_cmd,"
    "receive_hex_cmd from T_Forward";

const char kForwardInsert[] =
    "insert into T_Forward(forward_name,function_number,serial_port,baud_rate,tcp_address,tcp_port,udp_address,"
    "udp_port,forward_cmd,forward_cmd2,forward_cmd3,forward_cmd4,forward_cmd5,forward_cmd6,receive_ascii_cmd,"
    "receive_hex_cmd) values(:forward_name,:function_number,:serial_port,:baud_rate,:tcp_address,:tcp_port,"
    ":udp_address,:udp_port,:forward_cmd,:forward_cmd2,:forward_cmd3,:forward_cmd4,:forward_cmd5,"
    ":forward_cmd6,:receive_ascii_cmd,:receive_hex_cmd)";

const char* const kForwardInsertFailure = "Error: Fail to insert into T_Forward.";

void bindForwardValues(QSqlQuery& query, const M_Forward* item)
{
    query.bindValue(QStringLiteral(":forward_name"), item->forwardName());
    query.bindValue(QStringLiteral(":function_number"), qint32(item->functionNumber()));
    query.bindValue(QStringLiteral(":serial_port"), item->serialPort());
    query.bindValue(QStringLiteral(":baud_rate"), qint32(item->baudRate()));
    query.bindValue(QStringLiteral(":tcp_address"), item->tcpAddress());
    query.bindValue(QStringLiteral(":tcp_port"), qint32(item->tcpPort()));
    query.bindValue(QStringLiteral(":udp_address"), item->udpAddress());
    query.bindValue(QStringLiteral(":udp_port"), qint32(item->udpPort()));
    query.bindValue(QStringLiteral(":forward_cmd"), item->forwardCmd());
    query.bindValue(QStringLiteral(":forward_cmd2"), item->forwardCmd2());
    query.bindValue(QStringLiteral(":forward_cmd3"), item->forwardCmd3());
    query.bindValue(QStringLiteral(":forward_cmd4"), item->forwardCmd4());
    query.bindValue(QStringLiteral(":forward_cmd5"), item->forwardCmd5());
    query.bindValue(QStringLiteral(":forward_cmd6"), item->forwardCmd6());
    query.bindValue(QStringLiteral(":receive_ascii_cmd"), item->receiveAsciiCmd());
    query.bindValue(QStringLiteral(":receive_hex_cmd"), item->receiveHexCmd());
}

QList<M_Forward*> readForwards(QSqlQuery& query, const char* failureText)
{
    QList<M_Forward*> result;
    if (!execOrLog(query, failureText))
        return result;
    while (query.next()) {
        auto* item = new M_Forward(nullptr);
        item->setSn(query.value(0).toInt());
        item->setForwardName(query.value(1).toString());
        item->setFunctionNumber(query.value(2).toInt());
        item->setSerialPort(query.value(3).toString());
        item->setBaudRate(query.value(4).toInt());
        item->setTcpAddress(query.value(5).toString());
        item->setTcpPort(query.value(6).toInt());
        item->setUdpAddress(query.value(7).toString());
        item->setUdpPort(query.value(8).toInt());
        item->setForwardCmd(query.value(9).toString());
        item->setForwardCmd2(query.value(10).toString());
        item->setForwardCmd3(query.value(11).toString());
        item->setForwardCmd4(query.value(12).toString());
        item->setForwardCmd5(query.value(13).toString());
        item->setForwardCmd6(query.value(14).toString());
        item->setReceiveAsciiCmd(query.value(15).toString());
        item->setReceiveHexCmd(query.value(16).toString());
        result.append(item);
    }
    return result;
}

bool sameForward(const M_Forward& a, const M_Forward& b)
{
    return a.sn() == b.sn() && a.forwardName() == b.forwardName() && a.functionNumber() == b.functionNumber()
           && a.serialPort() == b.serialPort() && a.baudRate() == b.baudRate() && a.tcpAddress() == b.tcpAddress()
           && a.tcpPort() == b.tcpPort() && a.udpAddress() == b.udpAddress() && a.udpPort() == b.udpPort()
           && a.forwardCmd() == b.forwardCmd() && a.forwardCmd2() == b.forwardCmd2()
           && a.forwardCmd3() == b.forwardCmd3() && a.forwardCmd4() == b.forwardCmd4()
           && a.forwardCmd5() == b.forwardCmd5() && a.forwardCmd6() == b.forwardCmd6()
           && a.receiveAsciiCmd() == b.receiveAsciiCmd() && a.receiveHexCmd() == b.receiveHexCmd();
}

void bindForwardControl(QSqlQuery& query, const protobuf_Data::Forward_Control& message)
{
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
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kForwardInsert));
    bindForwardValues(query, item);
    if (!execOrLog(query, kForwardInsertFailure))
        return 0;
    item->setSn(query.lastInsertId().toInt());
    return item->sn();
}

bool Helper_Sql::deleteForward(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Forward where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete into T_Forward.");
}

bool Helper_Sql::updateForward(M_Forward* item, bool* rowFound, const M_Forward* asLoaded)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "update T_Forward set forward_name=:forward_name,function_number=:function_number,"
        "serial_port=:serial_port,baud_rate=:baud_rate,tcp_address=:tcp_address,tcp_port=:tcp_port,"
        "udp_address=:udp_address,udp_port=:udp_port,forward_cmd=:forward_cmd,forward_cmd2=:forward_cmd2,"
        "forward_cmd3=:forward_cmd3,forward_cmd4=:forward_cmd4,forward_cmd5=:forward_cmd5,"
        "forward_cmd6=:forward_cmd6,receive_ascii_cmd=:receive_ascii_cmd,receive_hex_cmd=:receive_hex_cmd "
        "where sn=:sn"));
    bindForwardValues(query, item);
    query.bindValue(QStringLiteral(":sn"), qint32(item->sn()));
    return execUpdateIfUnchangedOrLog(*this, query, "Error: Fail to update T_Forward.", rowFound, [&] {
        return rowIsAsLoaded(
            *this, kForwardColumns, item->sn(),
            [](QSqlQuery& current) { return readForwards(current, "Error: Fail to select value from T_Forward."); },
            asLoaded, sameForward);
    });
}

bool Helper_Sql::recreateForwardTable()
{
    return recreateTable(QStringLiteral("T_Forward"));
}

QList<M_Forward*> Helper_Sql::selectForwards()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kForwardColumns));
    return readForwards(query, "Error: Fail to select value from T_Forward.");
}

QList<M_Forward*> Helper_Sql::selectOpenHallForwards()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kForwardColumns) + QStringLiteral(" where function_number&0x20=0x20"));
    return readForwards(query, "Error: Fail to select kg cmd from T_Forward.");
}

QList<M_Forward*> Helper_Sql::selectCloseHallForwards()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kForwardColumns) + QStringLiteral(" where function_number&0x40=0x40"));
    return readForwards(query, "Error: Fail to select bg cmd from T_Forward.");
}

bool Helper_Sql::insertForwardControl(protobuf_Data::Forward_Control* message)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kForwardInsert));
    bindForwardControl(query, *message);
    if (!execOrLog(query, kForwardInsertFailure))
        return false;
    message->set_sn(static_cast<quint32>(query.lastInsertId().toInt()));
    return true;
}

bool Helper_Sql::replaceForwards(const protobuf_Data::Forward_Control_Update2& message)
{
    return runInTransaction([&] {
        if (!recreateForwardTable())
            return false;
        QSqlQuery query = newQuery();
        query.prepare(QString::fromLatin1(kForwardInsert));
        for (const protobuf_Data::Forward_Control& element : message.forward_cmd_array()) {
            bindForwardControl(query, element);
            if (!execOrLog(query, kForwardInsertFailure))
                return false;
        }
        return true;
    });
}
