#ifndef MSG_HOST_BACKUP_H
#define MSG_HOST_BACKUP_H

#include "requesthandler.h"

#include <string>

namespace protobuf_Data {
class CenterControl_Config;
}

// A management client keeps copies of the host's own settings and of its terminal, switch and
// schedule tables. "Backup" runs from the client to the host (the client's copy replaces the
// host's, all of it or nothing), "restore" from the host to the client.

// 0x4001000a: the client's settings record becomes the host's settings.
class Msg_Bak_ZQV final : public RequestHandler
{
public:
    Msg_Bak_ZQV(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;

private:
    bool takeSettings(const protobuf_Data::CenterControl_Config& config);
};

// 0x4001000d: the host's settings as a record.
class Msg_Restore_ZQV final : public RequestHandler
{
public:
    Msg_Restore_ZQV(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// The terminal and switch tables: a backup is taken only under the host's identifier, all rows or
// none; a restore sends the table, read before the request is looked at, under the request's
// identifier, or the host's when it brings none.
class HostTableHandler : public RequestHandler
{
protected:
    using RequestHandler::RequestHandler;

    // replace(request) stores the table and returns whether it did.
    template <typename Request, typename Ack, typename Replace>
    void takeTable(const QByteArray& payload, Replace&& replace, const QString& success)
    {
        Request request;
        Ack answer;
        if (parseOrReject(request, payload)) {
            if (request.software_id() != hostIdentifier())
                conclude(706);
            else if (!replace(request))
                conclude(500);
            else
                conclude(200, success);
        }
        answer.set_software_id(request.software_id());
        reply(answer);
    }

    // Returns whether the reply was written.
    template <typename Request, typename List>
    bool answerWithTable(const QByteArray& payload, List& table, const QString& success)
    {
        Request request;
        if (parseOrReject(request, payload)) {
            table.set_software_id(request.software_id().empty() ? hostIdentifier() : request.software_id());
            conclude(200, success);
        }
        return reply(table);
    }

private:
    std::string hostIdentifier() const;
};

// 0x4001000b: the client's terminal table replaces the host's, and the terminal map follows it.
class Msg_Bak_Terminal final : public HostTableHandler
{
public:
    Msg_Bak_Terminal(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x4001000c: the client's switch table replaces the host's (numbered anew in list order), and
// the switch map follows it.
class Msg_Bak_Switch final : public HostTableHandler
{
public:
    Msg_Bak_Switch(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x40010031: the client's schedules and their points replace the host's.
class Msg_Bak_Timer_Contrl final : public RequestHandler
{
public:
    Msg_Bak_Timer_Contrl(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x4001000e
class Msg_Restore_Terminal final : public HostTableHandler
{
public:
    Msg_Restore_Terminal(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x4001000f
class Msg_Restore_Switch final : public HostTableHandler
{
public:
    Msg_Restore_Switch(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x40010032: every schedule with its points, for a request with the host's identifier.
class Msg_Restore_Timer_Control final : public RequestHandler
{
public:
    Msg_Restore_Timer_Control(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

#endif  // MSG_HOST_BACKUP_H
