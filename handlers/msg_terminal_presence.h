#ifndef MSG_TERMINAL_PRESENCE_H
#define MSG_TERMINAL_PRESENCE_H

#include "requesthandler.h"

// A terminal's presence on the host: its hello, the initialisation list a client fetches, and
// the status text a terminal reports.

// 0x30010001: a registered terminal says hello; its record is refreshed and it gets its settings.
class Msg_TM_Active final : public RequestHandler
{
public:
    Msg_TM_Active(Tcp_MessagePush_Session* session, int type);

    // True when `address` is one of the comma-separated entries of `list` (blanks around an entry
    // ignored). An empty address is never a member.
    static bool isMulticastMember(const QString& address, const QString& list);

protected:
    void handle(QByteArray& payload) override;
};

// 0x30020006: the start-up data of every stored terminal, read from the table.
class Msg_TM_Initilization final : public RequestHandler
{
public:
    Msg_TM_Initilization(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x3001000f: a terminal reports its status text. Nothing is sent back: the status and the
// reply word set here travel with the connection's next reply.
class Msg_TM_Status final : public RequestHandler
{
public:
    Msg_TM_Status(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

#endif  // MSG_TERMINAL_PRESENCE_H
