// Interim: the terminal-table parts of the link, until the terminal records join this branch.
#include "function_message.h"
#include "helper_message_push.h"
#include "link_payload.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDebug>

void Helper_Message_Push::Backup_Lumivar_Config()
{
    qDebug().noquote() << "=========向服务器发送消息：上传智能终端配置信息（消息类型0x50030002）================";
    protobuf_Data::Terminal_Config1 message;
    // The message carries only the software ID, converted to UTF-8 by toStdString, and holds no
    // terminal rows.
    message.set_software_id(m_env->getSoftware_ID().toStdString());
    sendMessage(0x50030002, LinkPayload::toBytes(message));
}

void Helper_Message_Push::Send_Terminal_Status_Array()
{
    qDebug().noquote() << "=========向服务器发送消息：发送智能终端状态（消息类型0x50050002）================";
    protobuf_Data::status_Terminal2 message;
    // The reply lists no terminal rows and goes to the session in m_fromSessionId.
    message.set_to_session_id(m_fromSessionId);
    sendMessage(0x50050002, LinkPayload::toBytes(message));
}
