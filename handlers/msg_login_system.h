#ifndef MSG_LOGIN_SYSTEM_H
#define MSG_LOGIN_SYSTEM_H

#include "requesthandler.h"

// 0x50010001: a management client logs in with the administrator's mobile number and password.
// No operation row; a request that does not parse gets no reply at all.
class Msg_Login_System final : public RequestHandler
{
public:
    Msg_Login_System(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

#endif  // MSG_LOGIN_SYSTEM_H
