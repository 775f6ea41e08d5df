#ifndef MSG_STATUS_LISTS_H
#define MSG_STATUS_LISTS_H

#include "requesthandler.h"

// The state of every terminal and every smart switch as the host holds it in memory.

// 0x50050005: terminals in ascending order of their IPv4 number.
class Msg_Status_Terminal final : public RequestHandler
{
public:
    Msg_Status_Terminal(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x50050006: switches in ascending order of sn.
class Msg_Status_Switch final : public RequestHandler
{
public:
    Msg_Status_Switch(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

#endif  // MSG_STATUS_LISTS_H
