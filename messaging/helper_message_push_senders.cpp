#include "helper_message_push.h"

#include "helper_sql.h"
#include "message_io.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDebug>

void Helper_Message_Push::Backup_Center_Control_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：上传中控主机配置信息（消息类型0x50030001）================";
    protobuf_Data::CenterControl_Config1 message;
    message.set_software_id(MessageIo::utf8(m_env->getSoftware_ID()));
    // Every field the restore applies travels, so a restore of this upload gives back the same
    // settings instead of blanking the ones a partial upload left out.
    protobuf_Data::CenterControl_Config* config = message.mutable_cc_config();
    config->set_software_id(MessageIo::utf8(m_env->getSoftware_ID()));
    config->set_switch_num(quint32(m_env->getSwitch_Num()));
    config->set_switch_ipv4(MessageIo::utf8(m_env->getSwitch_Ipv4()));
    config->set_multimedia_folder(MessageIo::utf8(m_env->getMultimedia_Folder()));
    config->set_multicast_ip(MessageIo::utf8(m_env->getMulticast_Ip()));
    config->set_multicast_port(m_env->getMulticast_Port());
    config->set_multicast_terminal_ips(MessageIo::utf8(m_env->getMulticast_Terminal_IPs()));
    config->set_serial_port(MessageIo::utf8(m_env->getSerial_Port()));
    config->set_function_number(quint32(m_env->getFunction_Number()));
    config->set_com_array(MessageIo::utf8(m_env->getCOM_Array()));
    config->set_netmodel_ip_array(MessageIo::utf8(m_env->getNetModel_IP_Array()));
    config->set_switch_485(m_env->getSwitch_485());
    config->set_user_id(MessageIo::utf8(m_env->getUser_ID()));
    config->set_db_backup_time(m_env->getDB_Update_Time());
    sendMessage(0x50030001, MessageIo::toBytes(message));
}

void Helper_Message_Push::Backup_Lumivar_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：上传智能终端配置信息（消息类型0x50030002）================";
    const protobuf_Data::Terminal_Config1 message = m_sql->selectTerminalConfigs(m_env->getSoftware_ID());
    sendMessage(0x50030002, MessageIo::toBytes(message));
}

void Helper_Message_Push::Backup_AI_Switch_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：上传智能开关数据（消息类型0x50030003）================";
    const std::unique_ptr<protobuf_Data::Switch_Config1> message(m_sql->selectSwitchConfigs(m_env->getSoftware_ID()));
    sendMessage(0x50030003, MessageIo::toBytes(*message));
}

void Helper_Message_Push::Restore_Center_Control_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：下载中控主机配置信息（消息类型0x50031001）================";
    protobuf_Data::CenterControl_Config2 message;
    message.set_software_id(MessageIo::utf8(m_env->getSoftware_ID()));
    sendMessage(0x50031001, MessageIo::toBytes(message));
}

void Helper_Message_Push::Restore_Lumivar_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：下载智能终端配置数据（消息类型0x50031002）================";
    protobuf_Data::Terminal_Config2 message;
    message.set_software_id(MessageIo::utf8(m_env->getSoftware_ID()));
    sendMessage(0x50031002, MessageIo::toBytes(message));
}

void Helper_Message_Push::Restore_AI_Switch_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：下载智能开关配置数据（消息类型0x50031003）================";
    protobuf_Data::Switch_Config2 message;
    message.set_software_id(MessageIo::utf8(m_env->getSoftware_ID()));
    sendMessage(0x50031003, MessageIo::toBytes(message));
}

void Helper_Message_Push::Send_Terminal_Status_Array()
{
    qDebug().noquote() << "=========向服务器发送消息：发送智能终端状态（消息类型0x50050002）================";
    protobuf_Data::status_Terminal2 message;
    message.set_to_session_id(m_fromSessionId);
    // A slave has no terminal map and answers with an empty list. The map is keyed by IPv4
    // number, so the list comes in ascending address order.
    const QMap<quint32, M_Terminal*> terminals = m_env->terminalsSnapshot();
    for (const M_Terminal* terminal : terminals) {
        protobuf_Data::status_Terminal* status = message.add_status_array();
        status->set_terminal_id(quint32(terminal->sn()));
        status->set_status_name(MessageIo::utf8(terminal->statusName()));
        status->set_terminal_name(MessageIo::utf8(terminal->terminalName()));
    }
    sendMessage(0x50050002, MessageIo::toBytes(message));
}

void Helper_Message_Push::Send_Switch_Status_Array()
{
    qDebug().noquote() << "=========向服务器发送消息：发送智能开关状态（消息类型0x50050004）================";
    protobuf_Data::status_Switch2 message;
    message.set_to_session_id(m_fromSessionId);
    const QMap<int, M_Switch*> switches = m_env->switchesSnapshot();
    for (const M_Switch* aiSwitch : switches) {
        protobuf_Data::status_Switch* status = message.add_status_array();
        status->set_switch_remark(MessageIo::utf8(aiSwitch->remark()));
        status->set_switch_name(MessageIo::utf8(aiSwitch->switchName()));
        status->set_is_open(aiSwitch->isOpen());
    }
    sendMessage(0x50050004, MessageIo::toBytes(message));
}
