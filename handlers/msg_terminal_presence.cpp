/*
 * Handles three presence requests. The hello refreshes the record of the terminal found by the
 * connection's address, stores its row, and answers with the terminal's name and the host's
 * feature settings. The initialisation request lists every row read from the terminal table. The
 * status report updates the record and sends nothing. The hello and the status both give the
 * connection the record's pending-update mask before changing anything else in the record.
 */
#include "msg_terminal_presence.h"

#include "helper_sql.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_session.h"

#include "manager_mediashow.pb.h"

#include <QDebug>

namespace {

// Feature bits of Function_Number that the hello reports to the terminal.
constexpr int kInternetBit = 0x1;
constexpr int kMediaDistributionBit = 0x2;
constexpr int kMulticastBit = 0x4;

}  // namespace

Msg_TM_Active::Msg_TM_Active(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_TM_Active"))
{
}

bool Msg_TM_Active::isMulticastMember(const QString& address, const QString& list)
{
    if (address.isEmpty())
        return false;
    // Whole entries only: 192.168.1.1 is no member because 192.168.1.10 is listed.
    const QVector<QStringRef> entries = list.splitRef(QLatin1Char(','));
    // Splitting keeps empty entries, such as those from ",," or a trailing comma, but they never
    // match because the address is known not to be empty here.
    for (const QStringRef& entry : entries) {
        if (entry.trimmed() == address)
            return true;
    }
    return false;
}

void Msg_TM_Active::handle(QByteArray& payload)
{
    protobuf_Data::Request_sn request;
    protobuf_Data::Request_sn2 answer;
    if (parseOrReject(request, payload)) {
        const quint32 peer = m_session->peerIpv4();
        QString name;
        QString address;
        // The terminal is found by the connection's address, never by the address it claims.
        const bool registered = updateTerminalRow(peer, [&](M_Terminal& terminal) {
            // The record's pending-update mask goes to the connection, cut to its low 32 bits,
            // before the record's fields are changed.
            m_session->setUpdateFlags(quint32(terminal.updateIdArray()));
            terminal.setIpv4(peer);
            terminal.setOnline(true);
            terminal.setMac(QString::fromStdString(request.device_id()));
            terminal.setIpv4Adress(QString::fromStdString(request.ip_address()));
            terminal.setStatusName(QStringLiteral("系统激活"));
            // The raw hello bytes are stored exactly as received; the initialisation list hands
            // them out again as proto_multimedia_control.
            terminal.setProtoMultimediaControl(payload);
            terminal.setSerialPortArray(QString::fromStdString(request.serial_port_array()));
            terminal.setScreenH(request.screen_h());
            terminal.setScreenW(request.screen_w());
            terminal.setVersion(request.version());
            terminal.setIsActivate(true);
            // Copied while the lock is held, so the answer can be built after the lambda returns.
            // The address is the text the terminal has just claimed, not the connection's address.
            name = terminal.terminalName();
            address = terminal.ipv4Adress();
        });
        if (!registered) {
            qDebug().noquote() << QStringLiteral("未注册智能终端第一次身份验证，IpV4地址是：")
                                      + QString::fromStdString(request.ip_address());
            // Status 800 takes its text from the status table; the answer stays empty but is still
            // sent below.
            conclude(800);
        } else {
            answer.set_terminal_name(name.toStdString());
            qDebug().noquote() << QStringLiteral("终端名称是：") + name;
            const int features = m_env->getFunction_Number();
            answer.set_is_internet(features & kInternetBit);
            answer.set_is_multimedia_ff(features & kMediaDistributionBit);
            // Without the multicast feature, is_multicast keeps its default whatever the list
            // holds. The multicast IP and port are sent either way.
            if (features & kMulticastBit)
                answer.set_is_multicast(isMulticastMember(address, m_env->getMulticast_Terminal_IPs()));
            answer.set_multicast_ip(m_env->getMulticast_Ip().toStdString());
            answer.set_multicast_port(m_env->getMulticast_Port());
            conclude(200, QStringLiteral("成功发送智能终端激活数据！"));
        }
    }
    // Reached on every path, including 402 and 800, so each hello gets exactly one reply with the
    // mask in its word.
    reply(answer, Word::Attach);
}

Msg_TM_Initilization::Msg_TM_Initilization(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_TM_Initilization"))
{
}

void Msg_TM_Initilization::handle(QByteArray& payload)
{
    protobuf_Data::Terminal_Init1 request;
    protobuf_Data::Terminal_Init2 answer;
    if (parseOrReject(request, payload)) {
        // The identity is shown for people; every request that parses gets the list.
        qDebug().noquote() << QStringLiteral("主机软件标识是") + QString::fromStdString(request.software_id());
        // From the table, not the map: stored terminals that are not registered are listed too.
        const QList<M_Terminal*> rows = m_sql->selectTerminals();
        for (const M_Terminal* row : rows) {
            protobuf_Data::Terminal_Init* entry = answer.add_init_data_array();
            entry->set_ipv4(row->ipv4());
            entry->set_terminal_name(row->terminalName().toStdString());
            entry->set_is_activate(row->isActivate());
            entry->set_screen_w(row->screenW());
            entry->set_screen_h(row->screenH());
            entry->set_serial_port_array(row->serialPortArray().toStdString());
            const QByteArray hello = row->protoMultimediaControl();
            // Passed with an explicit length so bytes after an embedded zero are not lost.
            entry->set_proto_multimedia_control(hello.constData(), size_t(hello.size()));
            entry->set_version(row->version());
        }
        // The table's rows belong to this handler once selected; they are freed only after every
        // field has been copied out.
        qDeleteAll(rows);
        conclude(200, QStringLiteral("成功备份中控主机配置数据！"));
    }
    // Keep word: no terminal's mask is attached to the list.
    reply(answer);
}

Msg_TM_Status::Msg_TM_Status(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_TM_Status"))
{
}

void Msg_TM_Status::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到智能终端状态更新消息请求！============");
    protobuf_Data::Status_Terminal report;
    // A report that does not parse is dropped with no status set and no operation row.
    if (!MessageIo::parse(report, payload))
        return;
    const QString status = QString::fromStdString(report.status_name());
    const bool registered = updateTerminalRow(m_session->peerIpv4(), [&](M_Terminal& terminal) {
        m_session->setUpdateFlags(quint32(terminal.updateIdArray()));
        terminal.setStatusName(status);
        // Any status text other than 关机 ("shut down") marks the terminal online.
        terminal.setOnline(status != QStringLiteral("关机"));
        terminal.setIsActivate(true);
    });
    if (registered)
        qDebug().noquote() << QStringLiteral("==========状态名称是！===") + status;
    // Status 200 and its row are written even when the peer is not registered.
    conclude(200, QStringLiteral("成功接收到智能终端状态！"));
}
