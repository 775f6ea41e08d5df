/*
 * Builds protobuf messages for the server link and hands each to sendMessage with its message
 * type. The backup methods upload configuration: host settings come from the environment through
 * HostSettings::fill, and terminal and switch configurations come from the SQL helper. The restore
 * methods send only the software ID, which names the record to download. The status methods answer
 * the session held in m_fromSessionId with one row for each terminal or switch in the
 * environment's snapshot. The methods share no state beyond m_env, m_sql and m_fromSessionId, and
 * no call order is needed between them.
 */
#include "helper_message_push.h"

#include "helper_sql.h"
#include "host_settings.h"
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
    // fill() writes software_id into cc_config as well, so the ID travels both in the outer
    // message and inside the settings record.
    message.set_software_id(MessageIo::utf8(m_env->getSoftware_ID()));
    // Every field the restore applies travels, so a restore of this upload gives back the same
    // settings instead of blanking the ones a partial upload left out.
    HostSettings::fill(*message.mutable_cc_config(), *m_env);
    sendMessage(0x50030001, MessageIo::toBytes(message));
}

void Helper_Message_Push::Backup_Lumivar_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：上传智能终端配置信息（消息类型0x50030002）================";
    // The query builds the whole terminal message for this software ID and returns it by value, so
    // it is serialized as returned.
    const protobuf_Data::Terminal_Config1 message = m_sql->selectTerminalConfigs(m_env->getSoftware_ID());
    sendMessage(0x50030002, MessageIo::toBytes(message));
}

void Helper_Message_Push::Backup_AI_Switch_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：上传智能开关数据（消息类型0x50030003）================";
    // The query hands over a heap message; the unique_ptr deletes it when the method returns,
    // after the bytes are built.
    const std::unique_ptr<protobuf_Data::Switch_Config1> message(m_sql->selectSwitchConfigs(m_env->getSoftware_ID()));
    sendMessage(0x50030003, MessageIo::toBytes(*message));
}

void Helper_Message_Push::Restore_Center_Control_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：下载中控主机配置信息（消息类型0x50031001）================";
    protobuf_Data::CenterControl_Config2 message;
    // A restore request carries nothing but the software ID; the three restore methods differ only
    // in message class and type.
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
    // The reply is addressed to the session whose request last set m_fromSessionId, so that
    // request must come before this call.
    message.set_to_session_id(m_fromSessionId);
    // A slave has no terminal map and answers with an empty list. Rows without an address come
    // first, then the map's in ascending address order.
    const TerminalList terminals = m_env->terminalListSnapshot();
    for (const QSharedPointer<M_Terminal>& terminal : terminals) {
        protobuf_Data::status_Terminal* status = message.add_status_array();
        // The terminal's sn() is narrowed to quint32 to fit the terminal_id field.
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
    // Rows keep the snapshot's order, and each row's open state is read from the switch at the
    // moment of sending.
    const SwitchRecords switches = m_env->switchesSnapshot();
    for (const QSharedPointer<M_Switch>& aiSwitch : switches) {
        protobuf_Data::status_Switch* status = message.add_status_array();
        status->set_switch_remark(MessageIo::utf8(aiSwitch->remark()));
        status->set_switch_name(MessageIo::utf8(aiSwitch->switchName()));
        status->set_is_open(aiSwitch->isOpen());
    }
    sendMessage(0x50050004, MessageIo::toBytes(message));
}
