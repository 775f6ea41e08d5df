/*
 * Handles framed messages arriving on the host's internet link, each routed by its type code
 * through a static table of member handlers. Every handler goes through the shared handle()
 * template: it prints an optional entry line, parses the payload into its protobuf type, reads the
 * link's result code, runs its work only when that code is 200, and writes one log row through the
 * link with the outcome's code and text. The login work stores the user's details in the
 * environment and marks the link logged in. The restore work writes the database and environment;
 * the status and remote-command work answer through the link or a UDP datagram.
 */
#include "function_message.h"

#include "helper_message_push.h"
#include "helper_sql.h"
#include "host_settings.h"
#include "ipv4text.h"
#include "message_io.h"
#include "m_switch.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDebug>
#include <QHostAddress>
#include <QUdpSocket>

namespace {

// The server's success status; any other status skips the handler's work.
constexpr int kOk = 200;
// Failure codes of our own outcomes, from the status-text table.
constexpr int kBadMessage = 402;
constexpr int kStoreFailed = 500;
constexpr int kNoPermission = 604;
constexpr int kNoSoftwareId = 700;
constexpr int kPeerOffline = 702;
constexpr int kWrongSoftwareId = 706;

} // namespace

const QVector<Function_Message::Entry>& Function_Message::handlerTable()
{
    // Built once, on first call; pairs each message type code with the member that handles it.
    static const QVector<Entry> table = {
        {0x50010001, &Function_Message::Login_system},
        {0x50030001, &Function_Message::Backup_Center_Control_Config},
        {0x50030002, &Function_Message::Backup_Lumivar_Config},
        {0x50030003, &Function_Message::Backup_AI_Switch_Config},
        {0x50031001, &Function_Message::Restore_Center_Control_Config},
        {0x50031002, &Function_Message::Restore_Lumivar_Config},
        {0x50031003, &Function_Message::Restore_AI_Switch_Config},
        {0x50050001, &Function_Message::Request_Terminal_Status_Array},
        {0x50050003, &Function_Message::Request_Switch_Status_Array},
        {0x50060001, &Function_Message::Handle_Remote_CMD},
    };
    return table;
}

Function_Message::Function_Message(Helper_Message_Push* link)
    : m_link(link), m_env(SysEnvironment::instance()), m_sql(Helper_Sql::instance())
{
}

Function_Message::Outcome Function_Message::failure(int code) const
{
    // A failure's log text is looked up by its code in the environment's status-text table.
    return {code, m_env->statusTexts()->value(code)};
}

// What every handler shares: entry line, parse, the server's status, the work, one log row.
template <class Message, class Work>
void Function_Message::handle(const QByteArray& payload, const char* name, const char* entryLog, Work work)
{
    if (entryLog)
        qDebug().noquote() << entryLog;
    Message message;
    // A payload that does not parse runs no work and leaves no log row.
    if (!MessageIo::parse(message, payload))
        return;
    const QString operatorName = QStringLiteral("Function_Message::") + QLatin1String(name);
    // The status comes from the link, not from the parsed message, so a failure status still needs
    // a payload that parses before it is logged.
    const quint16 code = m_link->resultCode();
    // A failure status from the server is logged with its text; the work is skipped.
    const Outcome outcome = code == kOk ? work(message) : failure(code);
    // One row per parsed message, success or failure, under the operator name Function_Message::
    // followed by the handler's name.
    m_link->writeLog(operatorName, outcome.code, outcome.tip);
}

void Function_Message::Login_system(const QByteArray& payload)
{
    handle<protobuf_Data::LoginSystem2>(payload, "Login_system", nullptr,
                                        [this](const protobuf_Data::LoginSystem2& reply) {
        // Rebuilt from each login reply rather than merged with earlier ones.
        m_hostIds.clear();
        for (const std::string& id : reply.center_control_id_array())
            m_hostIds.append(MessageIo::text(id));
        // A user who does not manage this host's software id still has code 200 logged, but
        // nothing is stored and the link is not marked logged in.
        if (!m_hostIds.contains(m_env->getSoftware_ID())) {
            const QString tip = QStringLiteral("系统登录成功，但该用户不是本系统的管理员，不能操作本系统!");
            qDebug().noquote() << "=========Function_Message::Login_system"
                               << "系统登录成功，但该用户不是本系统的管理员，不能操作本系统!!";
            return Outcome{kOk, tip};
        }
        m_env->setLast_Update_Time(quint32(reply.last_update_time()));
        m_env->setUser_ID(MessageIo::text(reply.user_id()));
        m_env->setUser_Name(MessageIo::text(reply.user_name()));
        m_env->setManager_Name(MessageIo::text(reply.manager_name()));
        m_env->setWeixin_Id(MessageIo::text(reply.weixin_id()));
        m_env->setUser_Mobile(MessageIo::text(reply.bind_mobile()));
        m_env->setUser_Organization(MessageIo::text(reply.organization()));
        m_env->setUser_Status(int(quint32(reply.status())));
        m_env->setUser_Type(qint64(reply.user_type()));
        // Overwritten only when the reply carries at least one name; an empty list keeps the
        // previous value.
        if (reply.share_name_array_size() > 0) {
            QStringList names;
            for (const std::string& name : reply.share_name_array())
                names.append(MessageIo::text(name));
            m_env->setExhibition_Array(names.join(QLatin1Char(',')));
        }
        // The 64-bit id is split into its low and high 32-bit words: 0x0000000500000007 gives low
        // 7 and high 5.
        m_link->setSessionId(quint32(reply.session_id() & 0xffffffffu), quint32(reply.session_id() >> 32));
        // Set only after every user field and the session id have been stored.
        m_link->setLoggedIn(true);
        const QString tip = QStringLiteral("本系统管理员登录成功!");
        // The session id is a credential: only that one was obtained is logged.
        qDebug().noquote() << "=========Function_Message::Login_system" << tip << "会话已建立";
        return Outcome{kOk, tip};
    });
}

void Function_Message::Backup_Center_Control_Config(const QByteArray& payload)
{
    handle<protobuf_Data::CenterControl_Config2>(
        payload, "Backup_Center_Control_Config",
        "=========处理服务器返回结果消息：上传中控主机配置信息（消息类型0x50030001）================",
        [](const protobuf_Data::CenterControl_Config2&) {
            return Outcome{kOk, QStringLiteral("成功备份中控主机配置到互联网!")};
        });
}

void Function_Message::Backup_Lumivar_Config(const QByteArray& payload)
{
    handle<protobuf_Data::Terminal_Config2>(payload, "Backup_Lumivar_Config", nullptr,
                                            [](const protobuf_Data::Terminal_Config2&) {
                                                return Outcome{kOk, QStringLiteral("成功备份智能终端配置到互联网!")};
                                            });
}

void Function_Message::Backup_AI_Switch_Config(const QByteArray& payload)
{
    handle<protobuf_Data::Switch_Config2>(
        payload, "Backup_AI_Switch_Config",
        "=========处理服务器返回结果消息：上传智能开关数据（消息类型0x50030003）================",
        [](const protobuf_Data::Switch_Config2&) {
            return Outcome{kOk, QStringLiteral("成功备份智能开关配置到互联网!")};
        });
}

void Function_Message::Request_Terminal_Status_Array(const QByteArray& payload)
{
    handle<protobuf_Data::status_Terminal1>(
        payload, "Request_Terminal_Status_Array",
        "=========处理服务器返回结果消息：发送智能终端状态请求（消息类型0x50050001）================",
        [this](const protobuf_Data::status_Terminal1& request) {
            // The requesting session id is stored on the link, split into low and high words as at
            // login, before the status array is sent.
            const quint64 from = request.from_session_id();
            m_link->setFromSessionId(quint32(from & 0xffffffffu), quint32(from >> 32));
            m_link->Send_Terminal_Status_Array();
            return Outcome{kOk, QStringLiteral("成功智能终端状态集合到互联网!")};
        });
}

void Function_Message::Request_Switch_Status_Array(const QByteArray& payload)
{
    handle<protobuf_Data::status_Switch1>(
        payload, "Request_Switch_Status_Array",
        "=========处理服务器返回结果消息：智能开关状态请求（消息类型50050003）================",
        [this](const protobuf_Data::status_Switch1& request) {
            // Same order as the terminal request: the requester is recorded first, then the switch
            // status array is sent.
            const quint64 from = request.from_session_id();
            m_link->setFromSessionId(quint32(from & 0xffffffffu), quint32(from >> 32));
            m_link->Send_Switch_Status_Array();
            return Outcome{kOk, QStringLiteral("成功智能开关状态集合到互联网!")};
        });
}

void Function_Message::Restore_Center_Control_Config(const QByteArray& payload)
{
    handle<protobuf_Data::CenterControl_Config1>(
        payload, "Restore_Center_Control_Config",
        "=========处理服务器返回结果消息：下载中控主机配置信息（消息类型0x50031001）================",
        [this](const protobuf_Data::CenterControl_Config1& message) {
            // Without a configuration there is nothing to apply; storing its empty defaults
            // would wipe the host's identity and switch the link off at the next start.
            if (!message.has_cc_config())
                return failure(kBadMessage);
            // Each setting is applied even when an earlier row could not be written.
            HostSettings::apply(*m_env, message.cc_config(), HostSettings::OnFailure::Continue);
            return Outcome{kOk, QStringLiteral("成功从互联网恢复中控主机配置!")};
        });
}

void Function_Message::Restore_Lumivar_Config(const QByteArray& payload)
{
    handle<protobuf_Data::Terminal_Config1>(
        payload, "Restore_Lumivar_Config",
        "=========处理服务器返回结果消息：下载智能终端配置数据（消息类型0x50031002）================",
        [this](const protobuf_Data::Terminal_Config1& message) {
            // All rows or none: a refused row leaves the old table as it was.
            if (!m_sql->replaceTerminalTable(message))
                return failure(kStoreFailed);
            // The host knows exactly the restored terminals; each is offline until it says hello.
            m_env->reloadTerminalMap();
            return Outcome{kOk, QStringLiteral("成功从互联网恢复智能终端配置!")};
        });
}

void Function_Message::Restore_AI_Switch_Config(const QByteArray& payload)
{
    handle<protobuf_Data::Switch_Config1>(
        payload, "Restore_AI_Switch_Config",
        "=========处理服务器返回结果消息：下载智能开关配置数据（消息类型0x50031003）================",
        [this](const protobuf_Data::Switch_Config1& message) {
            // A refused replacement is logged with code 500 and its status text instead of the
            // success text.
            if (!m_sql->replaceSwitches(message))
                return failure(kStoreFailed);
            return Outcome{kOk, QStringLiteral("成功从互联网恢复智能开关配置!")};
        });
}

void Function_Message::Handle_Remote_CMD(const QByteArray& payload)
{
    handle<protobuf_Data::cmd_internet>(
        payload, "Handle_Remote_CMD", "=========处理服务器远程控制指令================",
        [this](const protobuf_Data::cmd_internet& command) {
            // Checked in order: the host has an identity, the command is addressed to it, it comes
            // from the logged-in user, and its target address is readable. The first check that
            // fails decides the logged code.
            const QString softwareId = m_env->getSoftware_ID();
            // A host without an identity would accept commands meant for any other such host.
            if (softwareId.isEmpty())
                return failure(kNoSoftwareId);
            if (MessageIo::text(command.to_software_id()) != softwareId)
                return failure(kWrongSoftwareId);
            // The sender must match the User_ID stored by the last successful login.
            if (MessageIo::text(command.user_id()) != m_env->getUser_ID())
                return failure(kNoPermission);
            const QHostAddress target = Ipv4Text::parse(MessageIo::text(command.ipv4()));
            if (target.isNull())
                return failure(kBadMessage);
            // A fresh socket per command; writeDatagram binds it implicitly, and it is destroyed
            // when the lambda returns.
            QUdpSocket socket;
            // The command bytes are sent exactly as they arrived, with no decoding.
            const QByteArray datagram = QByteArray::fromStdString(command.hex_cmd());
            // Any short or failed write, including -1, is logged as the peer being offline.
            if (socket.writeDatagram(datagram, target, m_commandPort) != datagram.size())
                return failure(kPeerOffline);
            return Outcome{kOk, QStringLiteral("成功接收到互联网远程控制指令!")};
        });
}
