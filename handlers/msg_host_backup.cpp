/*
 * Handlers that move the host's settings and its terminal, switch and schedule tables between a
 * management client and the host. Each handle parses the payload, picks a status through conclude
 * (or setReplyStatus) and sends one reply that carries a software identifier. Backups write
 * through SysEnvironment or the SQL helper, and restores read from them into the answer.
 * identifierOf supplies the host identifier used by the identity checks and fallbacks.
 */
#include "msg_host_backup.h"

#include "helper_sql.h"
#include "host_settings.h"
#include "message_io.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDebug>

#include <memory>

namespace {

// The host's identifier as requests carry it: UTF-8, compared byte for byte.
std::string identifierOf(const SysEnvironment& env)
{
    // The identity checks compare this string with the request's software_id as std::string, so
    // only a byte-identical UTF-8 identifier matches.
    return MessageIo::utf8(env.getSoftware_ID());
}

}  // namespace

// ---- settings ----

Msg_Bak_ZQV::Msg_Bak_ZQV(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Bak_ZQV"))
{
}

void Msg_Bak_ZQV::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到备份中控应用开发系统主机消息请求！============");
    protobuf_Data::CenterControl_Config1 request;
    protobuf_Data::CenterControl_Config2 answer;
    if (parseOrReject(request, payload)) {
        qDebug().noquote() << QStringLiteral("主机软件标识是") + MessageIo::text(request.software_id());
        if (!request.has_cc_config()) {
            // Its defaults would wipe the host's identity, features and addresses.
            conclude(402);
        } else if (request.software_id().empty()) {
            conclude(706);
        } else if (!m_env->runSettingsTransaction([&] { return takeSettings(request.cc_config()); })) {
            conclude(500);
        } else {
            conclude(200, QStringLiteral("成功备份中控主机配置数据！"));
        }
    }
    // The request's identifier is echoed in every outcome, including a failed parse or a refusal.
    answer.set_software_id(request.software_id());
    reply(answer);
}

// Order is HostSettings first, then the all-open and all-close strings; OnFailure::Stop together
// with && makes any failure end the chain with false.
bool Msg_Bak_ZQV::takeSettings(const protobuf_Data::CenterControl_Config& config)
{
    // cc_ipv4 is not taken: the host's address is whatever its network gives it.
    return HostSettings::apply(*m_env, config, HostSettings::OnFailure::Stop)
           && m_env->setAll_Switch_Open(MessageIo::text(config.all_switch_open()))
           && m_env->setAll_Switch_Close(MessageIo::text(config.all_switch_close()));
}

Msg_Restore_ZQV::Msg_Restore_ZQV(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Restore_ZQV"))
{
}

void Msg_Restore_ZQV::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到请求下载中控主机配置数据消息请求！============");
    protobuf_Data::CenterControl_Config2 request;
    protobuf_Data::CenterControl_Config1 answer;
    if (parseOrReject(request, payload)) {
        const std::string hostId = identifierOf(*m_env);
        // Not compared: the client gets back the identifier it asked under.
        answer.set_software_id(request.software_id().empty() ? hostId : request.software_id());
        protobuf_Data::CenterControl_Config* config = answer.mutable_cc_config();
        HostSettings::fill(*config, *m_env);
        // The address sent is read live from the machine, which matches the backup ignoring
        // cc_ipv4.
        config->set_cc_ipv4(MessageIo::utf8(SysEnvironment::localIpv4()));
        config->set_all_switch_open(MessageIo::utf8(m_env->getAll_Switch_Open()));
        config->set_all_switch_close(MessageIo::utf8(m_env->getAll_Switch_Close()));
        conclude(200, QStringLiteral("成功恢复中控主机数据！"));
    }
    reply(answer);
}

// ---- terminals, switches, schedules ----

std::string HostTableHandler::hostIdentifier() const
{
    return identifierOf(*m_env);
}

Msg_Bak_Terminal::Msg_Bak_Terminal(Tcp_MessagePush_Session* session, int type)
    : HostTableHandler(session, type, QStringLiteral("Msg_Bak_Terminal"))
{
}

void Msg_Bak_Terminal::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到智能终端注册数据更新保存消息请求！============");
    takeTable<protobuf_Data::Terminal_Config1, protobuf_Data::Terminal_Config2>(
        payload,
        [this](const protobuf_Data::Terminal_Config1& table) {
            // On failure the lambda returns before reloading, so the in-memory terminal map stays
            // as it was.
            if (!m_sql->replaceTerminalTable(table))
                return false;
            // Every terminal, also one whose connection is open, is offline until it says hello.
            m_env->reloadTerminalMap();
            return true;
        },
        QStringLiteral("成功备份智能终端配置数据！"));
}

Msg_Bak_Switch::Msg_Bak_Switch(Tcp_MessagePush_Session* session, int type)
    : HostTableHandler(session, type, QStringLiteral("Msg_Bak_Switch"))
{
}

void Msg_Bak_Switch::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到智能开关配置数据更新保存消息请求！============");
    // The switch map is reloaded from the new table once it is committed.
    takeTable<protobuf_Data::Switch_Config1, protobuf_Data::Switch_Config2>(
        payload, [this](const protobuf_Data::Switch_Config1& table) { return m_sql->replaceSwitches(table); },
        QStringLiteral("成功备份智能开关配置数据！"));
}

Msg_Bak_Timer_Contrl::Msg_Bak_Timer_Contrl(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Bak_Timer_Contrl"))
{
}

void Msg_Bak_Timer_Contrl::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到备份定时器数据请求！============");
    protobuf_Data::Timer_Control1 request;
    protobuf_Data::Timer_Control2 answer;
    if (!parseOrReject(request, payload)) {
        // A request that fails to parse gets "0" as its identifier instead of the host's.
        answer.set_software_id("0");
    } else {
        // An empty set is refused: it would leave the hall without schedules.
        if (request.timer_array_size() == 0 || !m_sql->replaceTimers(request))
            conclude(500);
        else
            conclude(200, QStringLiteral("成功备份定时控制器配置数据！"));
        // Unlike the table backups, the request's identifier is not checked, and the answer
        // carries the host's identifier rather than an echo.
        answer.set_software_id(identifierOf(*m_env));
    }
    reply(answer);
}

Msg_Restore_Terminal::Msg_Restore_Terminal(Tcp_MessagePush_Session* session, int type)
    : HostTableHandler(session, type, QStringLiteral("Msg_Restore_Terminal"))
{
}

void Msg_Restore_Terminal::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("1、==========接收到请求下载智能终端数据消息请求！============");
    // The table is read before the request is parsed, so even a request that fails to parse gets
    // the full table, then without its identifier set.
    protobuf_Data::Terminal_Config1 table = m_sql->selectTerminalConfigs(QString());
    // This is logged only when reply reports that it wrote the answer.
    if (answerWithTable<protobuf_Data::Terminal_Config2>(payload, table, QStringLiteral("成功恢复智能终端数据！")))
        qDebug().noquote() << QStringLiteral("2、成功发送消息到客户端！");
}

Msg_Restore_Switch::Msg_Restore_Switch(Tcp_MessagePush_Session* session, int type)
    : HostTableHandler(session, type, QStringLiteral("Msg_Restore_Switch"))
{
}

void Msg_Restore_Switch::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到请求下载智能开关数据消息请求！============");
    // unique_ptr owns the table the helper returns and frees it after the reply has been built.
    const std::unique_ptr<protobuf_Data::Switch_Config1> table(m_sql->selectSwitchConfigs());
    answerWithTable<protobuf_Data::Switch_Config2>(payload, *table, QStringLiteral("成功恢复智能开关数据！"));
}

Msg_Restore_Timer_Control::Msg_Restore_Timer_Control(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Restore_Timer_Control"))
{
}

void Msg_Restore_Timer_Control::handle(QByteArray& payload)
{
    protobuf_Data::Timer_Control2 request;
    protobuf_Data::Timer_Control1 answer;
    if (!MessageIo::parse(request, payload)) {
        // Answered, but without an operation row.
        setReplyStatus(402);
        answer.set_software_id("0");
        reply(answer);
        return;
    }
    const std::string hostId = identifierOf(*m_env);
    answer.set_software_id(hostId);
    // For example, with host "H1" and request "H2", the answer is 400 with empty text, identifier
    // "H1" and no schedules.
    if (request.software_id() != hostId) {
        conclude(400, QString());
    } else {
        const std::unique_ptr<protobuf_Data::Timer_Control1> stored(m_sql->selectTimerConfigs());
        // An empty stored set is answered with 500 rather than an empty list.
        if (stored->timer_array_size() == 0) {
            conclude(500);
        } else {
            // Swap moves the rows into the answer without copying them; stored is left empty and
            // is freed at the end of the scope.
            answer.mutable_timer_array()->Swap(stored->mutable_timer_array());
            conclude(200, QStringLiteral("成功恢复定时控制器数据！"));
        }
    }
    reply(answer);
}
