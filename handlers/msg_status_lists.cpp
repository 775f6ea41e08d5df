/*
 * Builds the terminal and smart switch status replies from the records the environment keeps in
 * memory, copying each record's fields into a repeated protobuf entry. Both handlers hold the
 * environment's record maps lock only while copying, and conclude and reply after releasing it.
 * Each reply's to_session_id echoes the request's from_session_id, and a request that does not
 * parse is still answered, with no entries.
 */
#include "msg_status_lists.h"

#include "m_switch.h"
#include "m_terminal.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDebug>
#include <QMutexLocker>

Msg_Status_Terminal::Msg_Status_Terminal(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Status_Terminal"))
{
}

void Msg_Status_Terminal::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到智能终端状态更新消息请求！============");
    protobuf_Data::status_Terminal1 request;
    protobuf_Data::status_Terminal2 answer;
    if (parseOrReject(request, payload)) {
        answer.set_to_session_id(request.from_session_id());
        {
            // Both the unaddressed list and the address map are read while this is held.
            QMutexLocker locker(&m_env->recordMapsLock());
            // With no terminal map, neither loop runs, unaddressed rows included, and the reply is
            // 200 with an empty list.
            if (const TerminalRecords* terminals = m_env->terminals()) {
                // Writes through the captured answer, so both loops append to the same
                // status_array in call order.
                const auto add = [&answer](quint32 id, const M_Terminal* terminal) {
                    protobuf_Data::status_Terminal* entry = answer.add_status_array();
                    entry->set_terminal_id(id);
                    entry->set_status_name(terminal->statusName().toStdString());
                    entry->set_terminal_name(terminal->terminalName().toStdString());
                    entry->set_is_active(terminal->isActivate());
                    entry->set_is_online(terminal->isOnline());
                };
                // Rows without an address are listed as number 0, so before every address.
                for (const QSharedPointer<M_Terminal>& terminal : m_env->unaddressedTerminals())
                    add(0, terminal.data());
                // The map's keys are unsigned, so 9.x.x.x comes before 10.x.x.x and 192.x.x.x last.
                for (auto it = terminals->cbegin(); it != terminals->cend(); ++it)
                    add(it.key(), it.value().data());
            }
        }
        conclude(200, QStringLiteral("成功智能终端状态数据！"));
    }
    reply(answer);
}

Msg_Status_Switch::Msg_Status_Switch(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Status_Switch"))
{
}

void Msg_Status_Switch::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到智能开关状态更新消息请求！============");
    protobuf_Data::status_Switch1 request;
    protobuf_Data::status_Switch2 answer;
    if (parseOrReject(request, payload)) {
        {
            QMutexLocker locker(&m_env->recordMapsLock());
            // qAsConst keeps the range loop from detaching the shared container while it is
            // iterated.
            for (const QSharedPointer<M_Switch>& item : qAsConst(*m_env->switches())) {
                protobuf_Data::status_Switch* entry = answer.add_status_array();
                entry->set_switch_remark(item->remark().toStdString());
                entry->set_is_open(item->isOpen());
                entry->set_switch_name(item->switchName().toStdString());
                // Clients read the switch's area from this field.
                entry->set_terminal_name(item->areaName().toStdString());
            }
        }
        answer.set_to_session_id(request.from_session_id());
        // 200 is given even when there are no switches.
        conclude(200, QStringLiteral("成功智能开关状态数据！"));
    }
    reply(answer);
}
