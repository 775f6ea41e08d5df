/*
 * Handles a terminal's whole-configuration backup and its download, and the update and restore of
 * four configuration kinds: base, forward, virtual keyboard and virtual mouse. Whole backups are
 * stored as the raw request bytes under the connection's peer address and are returned raw. The
 * two templates take a kind struct that supplies the message types, the Helper_Sql store and read
 * calls, a mask bit and the texts. A successful update puts the kind's bit into the terminal's
 * mask through changeTerminalMask, and a restore clears it again.
 */
#include "msg_terminal_config.h"

#include "helper_sql.h"
#include "m_terminal.h"
#include "tcp_messagepush_session.h"

#include "manager_mediashow.pb.h"

#include <QDebug>

namespace {

// Shared 400 text for updates and restores of all four kinds.
const char* const kUnregisteredTerminal = "智能终端未注册！";

// Texts of one configuration kind, for its update and its restore.
struct ConfigTexts
{
    // Plain UTF-8 pointers let each kind hold its texts in a constexpr aggregate; text() turns one
    // into a QString when it is used.
    const char* updateTag;
    const char* updateReceipt;
    const char* updateSuccess;
    const char* restoreTag;
    const char* restoreReceipt;
    const char* restoreSuccess;
};

// Converts at each use, since a QString cannot be a constexpr member.
QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

}  // namespace

// What sets the four kinds apart: their messages, column, mask bit and texts.
struct BaseConfigKind
{
    using Update = protobuf_Data::Base_Config;
    using UpdateReply = protobuf_Data::Base_Config2;
    using Restore = protobuf_Data::Base_Config2;
    static constexpr quint32 bit = M_Terminal::BaseConfigBit;
    static constexpr bool updateAttaches = false;
    // Given in field order: update tag, receipt log and success text, then the same three for
    // restore.
    static constexpr ConfigTexts texts = {
        "Msg_Bak_TM_BaseConfig", "==========接收到备份智能终端基础配置数据请求！============",
        "成功备份智能终端基本配置数据！", "Msg_Restore_TM_BaseConfig",
        "==========接收到恢复智能终端基础配置数据请求！============", "成功恢复智能终端基础配置数据！"};
    static bool store(Helper_Sql& sql, const Update& config) { return sql.updateTerminalBaseConfig(config); }
    // Reads the stored blob for the request; its bytes go to the client unparsed.
    static QByteArray read(Helper_Sql& sql, const Restore& request) { return sql.terminalBaseConfig(request); }
    // Only the mouse kind does anything here, logging its command count.
    static void announce(const Update&) {}
};

struct ForwardConfigKind
{
    using Update = protobuf_Data::Forward_Control_Update2;
    using UpdateReply = protobuf_Data::Forward_Control_Update;
    using Restore = protobuf_Data::Forward_Control_Update;
    static constexpr quint32 bit = M_Terminal::ForwardConfigBit;
    // The one update whose reply shows the asking peer's own mask.
    static constexpr bool updateAttaches = true;
    static constexpr ConfigTexts texts = {
        "Msg_Bak_TM_SerialConfig", "==========接收到备份串口数据请求！============",
        "成功备份智能终端串口指令配置数据！", "Msg_Restore_TM_SerialConfig",
        "==========接收到恢复智能终端串口配置数据请求！============", "成功恢复智能终端串口指令配置数据！"};
    static bool store(Helper_Sql& sql, const Update& config) { return sql.updateTerminalForwardConfig(config); }
    static QByteArray read(Helper_Sql& sql, const Restore& request) { return sql.terminalForwardConfig(request); }
    static void announce(const Update&) {}
};

struct KeyboadConfigKind
{
    using Update = protobuf_Data::Keyboad_Control_Update2;
    using UpdateReply = protobuf_Data::Keyboad_Control_Update;
    using Restore = protobuf_Data::Keyboad_Control_Update;
    static constexpr quint32 bit = M_Terminal::KeyboadConfigBit;
    static constexpr bool updateAttaches = false;
    static constexpr ConfigTexts texts = {
        "Msg_Bak_TM_KeyboadConfig", "==========接收到备份虚拟键盘数据请求！============",
        "成功备份智能终端虚拟键盘数据！", "Msg_Restore_TM_KeyboadConfig",
        "==========接收到恢复智能终端虚拟键盘配置数据请求！============", "成功恢复智能终端虚拟键盘数据！"};
    static bool store(Helper_Sql& sql, const Update& config) { return sql.updateTerminalKeyboadConfig(config); }
    static QByteArray read(Helper_Sql& sql, const Restore& request) { return sql.terminalKeyboadConfig(request); }
    static void announce(const Update&) {}
};

struct MouseConfigKind
{
    using Update = protobuf_Data::Mouse_Control_Update2;
    using UpdateReply = protobuf_Data::Mouse_Control_Update;
    using Restore = protobuf_Data::Mouse_Control_Update;
    static constexpr quint32 bit = M_Terminal::MouseConfigBit;
    static constexpr bool updateAttaches = false;
    static constexpr ConfigTexts texts = {
        "Msg_Bak_TM_MouseConfig", "==========接收到备份虚拟鼠标数据请求！============",
        "成功备份智能终端虚拟鼠标数据！", "Msg_Restore_TM_MouseConfig",
        "==========接收到恢复智能终端虚拟鼠标配置数据请求！============", "成功恢复智能终端虚拟鼠标数据！"};
    static bool store(Helper_Sql& sql, const Update& config) { return sql.updateTerminalMouseConfig(config); }
    static QByteArray read(Helper_Sql& sql, const Restore& request) { return sql.terminalMouseConfig(request); }
    static void announce(const Update& config)
    {
        qDebug().noquote() << QStringLiteral("虚拟鼠标事件数码是==================") << config.mouse_cmd_array_size();
    }
};

// ---- backup and its download ----

Msg_TM_Bak_Config::Msg_TM_Bak_Config(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_TM_Bak_Config"))
{
}

void Msg_TM_Bak_Config::handle(QByteArray& payload)
{
    // The backup is kept byte for byte whether it parses or not; parsing only feeds the log.
    protobuf_Data::Config_Upload upload;
    if (MessageIo::parse(upload, payload))
        qDebug().noquote() << QStringLiteral("备份终端的IPV4是：") << upload.tm_config().ipv4();
    qDebug().noquote() << QStringLiteral("============智能终端备份成功！====================");

    // The backup is stored under the connection's peer address, not under the ipv4 inside the
    // upload.
    const quint32 peer = m_session->peerIpv4();
    protobuf_Data::Config_Upload2 answer;
    answer.set_ipv4(peer);
    // An unregistered peer gets 400 and nothing is stored.
    if (!isRegistered(peer))
        conclude(400, QStringLiteral("该智能终端ip地址未注册！"));
    else if (!m_sql->updateTerminalBackup(payload, peer))
        conclude(500);
    else
        conclude(200, QStringLiteral("成功备份智能终端配置数据！"));
    // Sent on every path, with the peer's address in ipv4.
    reply(answer, Word::Attach);
}

Msg_Download_TM_Config::Msg_Download_TM_Config(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Download_TM_Config"))
{
}

void Msg_Download_TM_Config::handle(QByteArray& payload)
{
    protobuf_Data::Config_Upload2 request;
    QByteArray stored;
    // A download that does not parse gets 402 and an empty body, and is still answered.
    if (!MessageIo::parse(request, payload)) {
        setReplyStatus(402);
    } else {
        stored = m_sql->terminalBackupConfig(request);
        // An empty result gives 501, whatever made it empty; otherwise the stored bytes are sent
        // as they are.
        setReplyStatus(stored.isEmpty() ? 501 : 200);
    }
    replyBytes(stored);
}

// ---- the four kinds ----

template <typename Kind>
TerminalConfigUpdate<Kind>::TerminalConfigUpdate(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, text(Kind::texts.updateTag))
{
}

template <typename Kind>
void TerminalConfigUpdate<Kind>::handle(QByteArray& payload)
{
    qDebug().noquote() << text(Kind::texts.updateReceipt);
    typename Kind::Update request;
    if (!MessageIo::parse(request, payload)) {
        // An update that does not parse counts as a failed store.
        conclude(500);
    } else {
        // Runs before the registration check, so an unregistered terminal's mouse update is still
        // logged.
        Kind::announce(request);
        // Unlike the whole backup, the terminal is named by the request's ipv4, not by the
        // connection.
        const quint32 terminal = request.ipv4();
        if (!isRegistered(terminal)) {
            conclude(400, text(kUnregisteredTerminal));
        } else if (!Kind::store(*m_sql, request)) {
            conclude(500);
        } else {
            // Reached only after a stored update: the kind's bit goes in as the second argument,
            // while a restore passes it as the third to clear it.
            changeTerminalMask(terminal, Kind::bit, 0);
            conclude(200, text(Kind::texts.updateSuccess));
        }
    }
    typename Kind::UpdateReply answer;
    // After a failed parse, whatever number the partial parse left.
    answer.set_ipv4(request.ipv4());
    // Only ForwardConfigKind passes Word::Attach; the other three pass Word::Keep.
    reply(answer, Kind::updateAttaches ? Word::Attach : Word::Keep);
}

template <typename Kind>
TerminalConfigRestore<Kind>::TerminalConfigRestore(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, text(Kind::texts.restoreTag))
{
}

template <typename Kind>
void TerminalConfigRestore<Kind>::handle(QByteArray& payload)
{
    qDebug().noquote() << text(Kind::texts.restoreReceipt);
    typename Kind::Restore request;
    // A restore that does not parse leaves its 402 row and gets no reply.
    if (!parseOrReject(request, payload))
        return;
    // Read before the registration test, so a 400 restore still carries whatever read returned.
    const QByteArray stored = Kind::read(*m_sql, request);
    // The bit is cleared before the mask is copied, so a terminal's own restore reply already
    // shows it cleared.
    if (changeTerminalMask(request.ipv4(), 0, Kind::bit))
        conclude(200, text(Kind::texts.restoreSuccess));
    else
        conclude(400, text(kUnregisteredTerminal));
    // The raw blob goes back on 200 and 400 alike.
    replyBytes(stored, Word::Attach);
}

// These eight instantiations are where the member bodies are compiled for other files to use.
template class TerminalConfigUpdate<BaseConfigKind>;
template class TerminalConfigUpdate<ForwardConfigKind>;
template class TerminalConfigUpdate<KeyboadConfigKind>;
template class TerminalConfigUpdate<MouseConfigKind>;
template class TerminalConfigRestore<BaseConfigKind>;
template class TerminalConfigRestore<ForwardConfigKind>;
template class TerminalConfigRestore<KeyboadConfigKind>;
template class TerminalConfigRestore<MouseConfigKind>;
