/*
 * Checks a login request against the host's stored administrator mobile number and then its
 * password, and replies with the user identifier only when both match; the checks run in that
 * order, so a wrong number is reported as 600 before the password is looked at.
 */
#include "msg_login_system.h"

#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QDebug>

Msg_Login_System::Msg_Login_System(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Login_System"))
{
}

void Msg_Login_System::handle(QByteArray& payload)
{
    protobuf_Data::LoginSystem request;
    if (!MessageIo::parse(request, payload))
        return;
    qDebug().noquote() << QStringLiteral("============系统登录开始=============");

    // Stays empty on 600 and 602, so only a 200 reply carries user_id.
    protobuf_Data::LoginSystem2 answer;
    // Exact comparisons: letter case and blanks count.
    if (request.bind_mobile() != m_env->getUser_Mobile().toStdString()) {
        setReplyStatus(600);
    } else {
        const QByteArray stored = m_env->getPassword_DES();
        // Passwords are compared as decrypted text; neither text nor ciphertext is logged.
        if (!m_env->passwordsMatch(request.password_des(), std::string(stored.constData(), size_t(stored.size())))) {
            setReplyStatus(602);
        } else {
            answer.set_user_id(m_env->getUser_ID().toStdString());
            setReplyStatus(200);
        }
    }
    reply(answer);
}
