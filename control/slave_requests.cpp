/*
 * Builds and handles the slave link's own requests. A fixed table maps each request type to a
 * factory that constructs the message and builds its frame. create looks types up in that table,
 * commandTypes picks out the hello-to-RAR-list range, and followUps maps reply flag bits to the
 * requests they ask for. The hello's reply stores the terminal's settings, then queues either the
 * flagged follow-ups or the configuration upload. Each restore applies the master's copy and then
 * queues its own follow-ups; the three table restores share restoreTable.
 */
#include "slave_requests.h"

#include "helper_message_push_slave.h"
#include "helper_sql.h"
#include "message_io.h"
#include "slave_media.h"
#include "sysenvironment.h"
#include "vesk_button.h"

#include "manager_mediashow.pb.h"

#include <QDateTime>
#include <QDebug>
#include <QSerialPortInfo>
#include <QStringList>
#include <QtEndian>

#include <memory>

namespace SlaveRequests {

namespace {

// Factory used by the table: it allocates the request and builds its frame, so the caller gets
// something ready to Append and becomes its owner.
template <typename Request>
BaseMessage2* made(Helper_Message_Push_Slave* link)
{
    auto* request = new Request(link);
    request->buildRequest();
    return request;
}

struct Entry
{
    quint32 type;
    // A plain function pointer, so any lambda placed in the table must capture nothing, as the
    // heartbeat's does.
    BaseMessage2* (*create)(Helper_Message_Push_Slave* link);
};

// Every request the link sends on its own, for a command or for a follow-up, in code order.
const Entry kRequests[] = {
    {kHello, &made<Msg_Authorization>},
    {kUploadConfig, &made<Msg_Upload_Config>},
    {kRestoreBaseConfig, &made<Msg_Restore_BaseConfig>},
    {kRestoreForwardConfig, &made<Msg_Restore_ForwardConfig>},
    {kRestoreKeyboadConfig, &made<Msg_Restore_KeyboadConfig>},
    {kRestoreMouseConfig, &made<Msg_Restore_MouseConfig>},
    {kPptList, &made<Msg_PPT_Update_List>},
    {kVideoList, &made<Msg_Video_Update_List>},
    {kPictureList, &made<Msg_Picture_Update_List>},
    {kRarList, &made<Msg_RAR_Update_List>},
    {FrameCodec::kHeartbeatType, [](Helper_Message_Push_Slave* link) -> BaseMessage2* { return new Msg_Heartbeat(link); }},
};

}  // namespace

// Linear search; the first entry with a matching type wins. The download types have no entry, so
// they return nullptr, as any unknown type does.
BaseMessage2* create(quint32 type, Helper_Message_Push_Slave* link)
{
    for (const Entry& entry : kRequests) {
        if (entry.type == type)
            return entry.create(link);
    }
    return nullptr;
}

QVector<quint32> commandTypes()
{
    QVector<quint32> types;
    for (const Entry& entry : kRequests) {
        // Keeps only codes from kHello (0x30010001) to kRarList (0x3001000A), in table order: ten
        // types when the table lists each of them once.
        if (entry.type >= kHello && entry.type <= kRarList)
            types << entry.type;
    }
    return types;
}

const QVector<FollowUp>& followUps()
{
    // Built on the first call. Bits 0x001–0x008 ask for the four media lists and 0x100–0x800 for
    // the four restores. Example: flags 0x101 ask for the PPT list and the base restore.
    static const QVector<FollowUp> table{
        {0x001, kPptList},
        {0x002, kVideoList},
        {0x004, kPictureList},
        {0x008, kRarList},
        {0x100, kRestoreBaseConfig},
        {0x200, kRestoreForwardConfig},
        {0x400, kRestoreKeyboadConfig},
        {0x800, kRestoreMouseConfig},
    };
    return table;
}

}  // namespace SlaveRequests

namespace {

// Names of the serial ports present at this moment, joined with commas; two ports A and B give
// "A,B", and none gives an empty text.
QString serialPortNames()
{
    QStringList names;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
        names << port.portName();
    return names.join(QLatin1Char(','));
}

// The log line and the three outcome tips of one table restore, chosen by restoreTable.
struct TableRestoreTexts
{
    const char* received;
    const char* restored;
    const char* cleared;
    const char* failed;
};

// The forward, keyboard and mouse restores: the reply's list replaces the table whole. A 200
// reply with no payload is the master's "nothing stored" (a stored list carries its ipv4), so the
// table is kept. False when the reply does not parse; nothing is queued then.
template <typename List, typename Entries>
bool restoreTable(BaseMessage2& request, const QByteArray& payload, const TableRestoreTexts& texts,
                  bool (Helper_Sql::*replace)(const List&), const Entries& (List::*entries)() const)
{
    qDebug().noquote() << QString::fromUtf8(texts.received);
    List list;
    // A payload that does not parse returns before the table is touched and before
    // requestFollowUps, so no follow-up is queued.
    if (!MessageIo::parse(list, payload)) {
        qDebug().noquote() << QStringLiteral("配置恢复数据解析失败！");
        return false;
    }
    // Checked after parsing because an empty payload parses as an empty list; without this check
    // the "nothing stored" reply would clear the table.
    if (payload.isEmpty()) {
        qDebug().noquote() << QStringLiteral("中控主机没有保存此配置，保留本机配置");
    } else {
        // The replacement is one transaction: when it fails, the old table is still there.
        const char* tip = !(Helper_Sql::instance()->*replace)(list) ? texts.failed
                          : (list.*entries)().empty()               ? texts.cleared
                                                                    : texts.restored;
        // Tip choice: a failed replace gives the failed text; a successful replace with an empty
        // list gives the cleared text; anything else gives the restored text.
        emit request.changeStatusTip(QString::fromUtf8(tip));
    }
    // Reached both for an empty payload and for a replaced table, so the next flagged requests are
    // queued in either case.
    request.requestFollowUps();
    return true;
}

}  // namespace

// ---- hello ----

void Msg_Authorization::buildRequest()
{
    setType(SlaveRequests::kHello);
    qDebug().noquote() << QStringLiteral("发送电脑配置数据到中控主机开始！=======");
    // The payload is built for each card through payloadFor, so it describes the card the request
    // goes out from.
    packNamingThisPc([this](const OwnCard& card) { return payloadFor(card); });
}

// The card that carries the connection to the master: its MAC wakes this PC at the next opening.
QByteArray Msg_Authorization::payloadFor(const OwnCard& card) const
{
    protobuf_Data::Request_sn hello;
    // The device id is the card's MAC text, sent as UTF-8.
    hello.set_device_id(MessageIo::utf8(card.mac));
    // The catalogue is built before the link starts and not changed afterwards.
    const QMap<QString, Vesk_Button*>* catalogue = settings->commandCatalogue();
    // One cmd_array entry per catalogue button; the map key becomes media_cmd_hex and the button
    // supplies the other fields.
    for (auto it = catalogue->constBegin(); it != catalogue->constEnd(); ++it) {
        const Vesk_Button* button = it.value();
        protobuf_Data::Multimedia_Control* entry = hello.add_cmd_array();
        // toUInt gives 0 for a button id that is not a number.
        entry->set_buttonid(button->getButton_id().toUInt());
        entry->set_type(button->getType());
        entry->set_mediaarg(MessageIo::utf8(button->getArgument()));
        entry->set_mediaexepath(MessageIo::utf8(button->getExe_path()));
        entry->set_medianame(MessageIo::utf8(button->getName()));
        entry->set_media_cmd_hex(MessageIo::utf8(it.key()));
        entry->set_media_cmd_ascii(MessageIo::utf8(button->getCmd_ascii()));
    }
    // Read when the hello is built, so a port plugged in later shows up only in the next hello.
    hello.set_serial_port_array(MessageIo::utf8(serialPortNames()));
    hello.set_screen_w(quint32(settings->getScreen_w()));
    hello.set_screen_h(quint32(settings->getScreen_h()));
    hello.set_ip_address(MessageIo::utf8(card.address()));
    hello.set_version(settings->versionNumber());
    return MessageIo::toBytes(hello);
}

int Msg_Authorization::handle(QByteArray& payload)
{
    protobuf_Data::Request_sn2 reply;
    // An unparsable reply returns 0 before any setting changes.
    if (!MessageIo::parse(reply, payload)) {
        qDebug().noquote() << QStringLiteral("中控主机身份验证回复解析失败！");
        return 0;
    }
    // The settings are stored first, so the requests queued below are built with the new values.
    settings->setIs_internet(reply.is_internet());
    settings->setIs_multicast(reply.is_multicast());
    settings->setIs_multimedia_ff(reply.is_multimedia_ff());
    settings->setMulticast_Ip(MessageIo::text(reply.multicast_ip()));
    settings->setMulticast_Port(quint16(reply.multicast_port()));
    settings->setMain_Mac(MessageIo::text(reply.main_mac()));
    settings->setTerminal_Name(MessageIo::text(reply.terminal_name()));
    // When any update flag is pending, the follow-ups are queued and the upload is not. With no
    // flags, the configuration upload goes instead; a null from create queues nothing.
    if (updateFlags() != 0) {
        requestFollowUps();
    } else if (BaseMessage2* upload = SlaveRequests::create(SlaveRequests::kUploadConfig, link())) {
        link()->Append(upload);
    }
    return 1;
}

// ---- heartbeat ----

Msg_Heartbeat::Msg_Heartbeat(Helper_Message_Push_Slave* link)
    : BaseMessage2(link)
{
    setType(FrameCodec::kHeartbeatType);
    // Seconds since the epoch, cut to 32 bits and written little-endian: always exactly 4 bytes.
    QByteArray now(4, '\0');
    qToLittleEndian(quint32(QDateTime::currentSecsSinceEpoch()), now.data());
    packRequest(now);
}

int Msg_Heartbeat::handle(QByteArray& payload)
{
    // Only a 4-byte reply shows the tip; every reply returns 0.
    if (payload.size() == 4)
        emit changeStatusTip(QStringLiteral("收到心跳包回复"));
    return 0;
}

// ---- configuration upload ----

void Msg_Upload_Config::buildRequest()
{
    setType(SlaveRequests::kUploadConfig);
    packNamingThisPc([this](const OwnCard& card) { return payloadFor(card); });
}

QByteArray Msg_Upload_Config::payloadFor(const OwnCard& card) const
{
    // The unique_ptr takes the exported message and deletes it when payloadFor returns.
    std::unique_ptr<protobuf_Data::Config_Upload> upload(Helper_Sql::instance()->exportActionConfigs());
    protobuf_Data::Base_Config* base = upload->mutable_tm_config();
    // Tags the base settings with the sending card's ipv4, the address that the base restore later
    // compares against.
    base->set_ipv4(card.ipv4);
    base->set_video_player_path(MessageIo::utf8(settings->getVideo_player_path()));
    base->set_powerpoint_path(MessageIo::utf8(settings->getPowerpoint_path()));
    base->set_win_rar_path(MessageIo::utf8(settings->getWin_rar_path()));
    base->set_execute_file_path_01(MessageIo::utf8(settings->getExecute_file_path_01()));
    base->set_execute_file_path_02(MessageIo::utf8(settings->getExecute_file_path_02()));
    base->set_execute_file_path_03(MessageIo::utf8(settings->getExecute_file_path_03()));
    base->set_argument_file_path_01(MessageIo::utf8(settings->getArgument_file_path_01()));
    base->set_argument_file_path_02(MessageIo::utf8(settings->getArgument_file_path_02()));
    base->set_argument_file_path_03(MessageIo::utf8(settings->getArgument_file_path_03()));
    base->set_video(MessageIo::utf8(settings->getVideo()));
    base->set_ppt(MessageIo::utf8(settings->getPPT()));
    base->set_picture(MessageIo::utf8(settings->getPicture()));
    base->set_rar(MessageIo::utf8(settings->getRAR()));
    base->set_center_control_ipv4(MessageIo::utf8(settings->getCenter_control_Ipv4()));
    base->set_is_tcp_cmd(settings->getIS_TCP_CMD());
    base->set_is_serial_cmd(settings->getIS_SERIAL_CMD());
    base->set_serial_port_recieve(MessageIo::utf8(settings->getSerial_port_recieve()));
    base->set_html5_url(MessageIo::utf8(settings->getHTML5_URL()));
    return MessageIo::toBytes(*upload);
}

int Msg_Upload_Config::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("===========接收到配置备份成功信息================");
    protobuf_Data::Config_Upload2 reply;
    // The tip appears only when the reply parses and names this card's ipv4; any other reply is
    // only logged.
    if (MessageIo::parse(reply, payload) && reply.ipv4() == ownCard().ipv4)
        emit changeStatusTip(QStringLiteral("Config Backup OK!"));
    return 0;
}

// ---- restores ----

void Msg_Restore_BaseConfig::buildRequest()
{
    // The request carries only this PC's ipv4, built for the card it goes out from.
    SlaveRequests::packOwnAddress<protobuf_Data::Base_Config2>(*this, SlaveRequests::kRestoreBaseConfig);
}

int Msg_Restore_BaseConfig::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("===========接收到基础配置恢复成功信息================");
    protobuf_Data::Base_Config base;
    // On a parse failure nothing is applied, no follow-up is queued and no reload signal is
    // emitted.
    if (!MessageIo::parse(base, payload))
        return 0;
    // Another terminal's settings (or none: an empty reply has IPV4 0) are not applied: the
    // address is the one the request went from. The serial settings stay this PC's own.
    if (base.ipv4() != 0 && base.ipv4() == ownCard().ipv4) {
        settings->setCenter_control_Ipv4(MessageIo::text(base.center_control_ipv4()));
        settings->setPPT(MessageIo::text(base.ppt()));
        settings->setVideo(MessageIo::text(base.video()));
        settings->setVideo_player_path(MessageIo::text(base.video_player_path()));
        settings->setPowerpoint_path(MessageIo::text(base.powerpoint_path()));
        settings->setPicture(MessageIo::text(base.picture()));
        settings->setExecute_file_path_01(MessageIo::text(base.execute_file_path_01()));
        settings->setExecute_file_path_02(MessageIo::text(base.execute_file_path_02()));
        settings->setExecute_file_path_03(MessageIo::text(base.execute_file_path_03()));
        settings->setArgument_file_path_01(MessageIo::text(base.argument_file_path_01()));
        settings->setArgument_file_path_02(MessageIo::text(base.argument_file_path_02()));
        settings->setArgument_file_path_03(MessageIo::text(base.argument_file_path_03()));
        settings->setWin_rar_path(MessageIo::text(base.win_rar_path()));
        settings->setRAR(MessageIo::text(base.rar()));
        settings->setIS_TCP_CMD(base.is_tcp_cmd());
        settings->setHTML5_URL(MessageIo::text(base.html5_url()));
        emit changeStatusTip(QStringLiteral("基础配置恢复成功！"));
    }
    // Reached whether or not the address matched, so follow-ups and the UI reload still happen
    // after a reply for another terminal.
    requestFollowUps();
    emit init_config_ui();
    emit Initialization_Multimedia();
    return 0;
}

void Msg_Restore_ForwardConfig::buildRequest()
{
    SlaveRequests::packOwnAddress<protobuf_Data::Forward_Control_Update>(*this, SlaveRequests::kRestoreForwardConfig);
}

int Msg_Restore_ForwardConfig::handle(QByteArray& payload)
{
    static const TableRestoreTexts texts{"===========接收到串口指令配置恢复成功信息================",
                                         "串口指令配置恢复成功！", "串口指令配置清除成功！",
                                         "串口指令配置恢复失败！"};
    // On a parse failure the serial and multimedia views get no reload signal.
    if (!restoreTable(*this, payload, texts, &Helper_Sql::replaceForwards,
                      &protobuf_Data::Forward_Control_Update2::forward_cmd_array))
        return 0;
    // Emitted even when the replace failed or the reply was empty, so the views show whatever the
    // table now holds.
    emit Initialization_tv_serial();
    emit Initialization_Multimedia();
    return 0;
}

void Msg_Restore_KeyboadConfig::buildRequest()
{
    SlaveRequests::packOwnAddress<protobuf_Data::Keyboad_Control_Update>(*this, SlaveRequests::kRestoreKeyboadConfig);
}

int Msg_Restore_KeyboadConfig::handle(QByteArray& payload)
{
    static const TableRestoreTexts texts{"===========接收到虚拟键盘恢复成功信息================",
                                         "虚拟键盘恢复成功！", "虚拟键盘清除成功！", "虚拟键盘恢复失败！"};
    // Same flow as the forward restore, with the keyboard table and its texts.
    if (!restoreTable(*this, payload, texts, &Helper_Sql::replaceKeyboads,
                      &protobuf_Data::Keyboad_Control_Update2::keyboad_cmd_array))
        return 0;
    emit Initialization_tv_keyboad();
    emit Initialization_Multimedia();
    return 0;
}

void Msg_Restore_MouseConfig::buildRequest()
{
    SlaveRequests::packOwnAddress<protobuf_Data::Mouse_Control_Update>(*this, SlaveRequests::kRestoreMouseConfig);
}

int Msg_Restore_MouseConfig::handle(QByteArray& payload)
{
    static const TableRestoreTexts texts{"===========接收到虚拟鼠标配置恢复成功信息================",
                                         "虚拟鼠标恢复成功！", "虚拟鼠标清除成功！", "虚拟鼠标恢复失败！"};
    // Same flow again, with the mouse table.
    if (!restoreTable(*this, payload, texts, &Helper_Sql::replaceMouses,
                      &protobuf_Data::Mouse_Control_Update2::mouse_cmd_array))
        return 0;
    emit Initialization_tv_mouse();
    emit Initialization_Multimedia();
    return 0;
}
