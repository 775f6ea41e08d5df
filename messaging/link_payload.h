#pragma once

#include <QByteArray>

#include <google/protobuf/message_lite.h>

// Payload form of the link's messages: exactly ByteSizeLong bytes out, exactly the payload in.
namespace LinkPayload {

inline QByteArray toBytes(const google::protobuf::MessageLite& message)
{
    QByteArray bytes(int(message.ByteSizeLong()), Qt::Uninitialized);
    if (!bytes.isEmpty())
        message.SerializeToArray(bytes.data(), bytes.size());
    return bytes;
}

inline bool parse(const QByteArray& payload, google::protobuf::MessageLite& message)
{
    return message.ParseFromArray(payload.constData(), payload.size());
}

} // namespace LinkPayload
