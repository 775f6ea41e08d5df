#pragma once

// The one way messages become bytes and bytes become messages: frame payloads,
// database columns and settings all go through these few functions.

#include <QByteArray>
#include <QString>

#include <google/protobuf/message_lite.h>

#include <climits>
#include <string>
#include <type_traits>

namespace MessageIo {

// Text for a protobuf string field, which holds UTF-8.
inline std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A protobuf string field as text.
inline QString text(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

template <typename Message>
constexpr void checkMessageType()
{
    static_assert(std::is_base_of<google::protobuf::MessageLite, Message>::value,
                  "MessageIo works on generated protobuf messages only");
}

// Sizes the message once and writes it into a buffer of exactly that size.
// False only when the message cannot be represented (over 2 GB); `bytes` is then empty.
template <typename Message>
[[nodiscard]] bool serialize(const Message& message, QByteArray& bytes)
{
    checkMessageType<Message>();
    const size_t size = message.ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX)) {
        bytes.clear();
        return false;
    }
    bytes = QByteArray(static_cast<int>(size), Qt::Uninitialized);
    if (!message.SerializeToArray(bytes.data(), bytes.size())) {
        bytes.clear();
        return false;
    }
    return true;
}

// For callers that only need the bytes. An all-default message is legitimately empty, so a
// caller that must tell a failure apart uses serialize().
template <typename Message>
[[nodiscard]] QByteArray toBytes(const Message& message)
{
    QByteArray bytes;
    if (!serialize(message, bytes))
        return QByteArray();
    return bytes;
}

// Same as toBytes() but for a `bytes` field that holds another message.
template <typename Message>
[[nodiscard]] std::string toStdString(const Message& message)
{
    const QByteArray bytes = toBytes(message);
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Replaces the message's contents with exactly `size` bytes. On false the message holds
// whatever was read before the fault and must not be used: take the failure path.
template <typename Message>
[[nodiscard]] bool parse(Message& message, const char* data, qsizetype size)
{
    checkMessageType<Message>();
    if (size < 0 || size > INT_MAX) {
        message.Clear();
        return false;
    }
    return message.ParseFromArray(data, static_cast<int>(size));
}

template <typename Message>
[[nodiscard]] bool parse(Message& message, const QByteArray& bytes)
{
    return parse(message, bytes.constData(), bytes.size());
}

template <typename Message>
[[nodiscard]] bool parse(Message& message, const std::string& bytes)
{
    return parse(message, bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace MessageIo
