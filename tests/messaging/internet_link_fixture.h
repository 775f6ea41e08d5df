#pragma once

// Shared by the internet link's tests against the fake internet server: the request types they
// answer, this host's id (SW-1) and a log-in's answer that names it, and the link's intervals on a
// scale where a link second is a few milliseconds.
#include "helper_message_push.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QByteArray>
#include <QString>

namespace linkfixture {

constexpr quint32 kLogin = 0x50010001;
constexpr quint32 kHeartbeat = 0x70010000;

// This process's settings in dir, as the host SW-1.
inline void setUpHost(const QString& dir)
{
    SysEnvironment* env = SysEnvironment::instance();
    env->init(dir);
    env->setSoftware_ID(QStringLiteral("SW-1"));
}

// The log-in's answer: this host, with the session.
inline QByteArray loginReply(quint64 sessionId)
{
    protobuf_Data::LoginSystem2 reply;
    reply.add_center_control_id_array("SW-1");
    reply.set_session_id(sessionId);
    return QByteArray::fromStdString(reply.SerializeAsString());
}

// The link's heartbeat intervals (30 s) and answer time (60 s) at unitMs a link second; 5 s to
// connect.
inline Helper_Message_Push::Timings scaledTimings(double unitMs)
{
    const auto linkMs = [unitMs](int seconds) { return int(seconds * unitMs); };
    Helper_Message_Push::Timings timings;
    timings.heartbeatInterval = linkMs(30);
    timings.heartbeatIdle = linkMs(30);
    timings.heartbeatAnswer = linkMs(60);
    timings.firstConnectTimeout = 5000;
    timings.reconnectTimeout = 5000;
    return timings;
}

}  // namespace linkfixture
