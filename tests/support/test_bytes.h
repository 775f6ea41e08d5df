#pragma once

// Bytes as the protocol tests write them: hex text with spaces for reading, a message's wire
// bytes, and the lower-case MD5 text files are named and checked by.
#include "message_io.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace testbytes {

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

template <typename Message>
QByteArray bytes(const Message& message)
{
    return MessageIo::toBytes(message);
}

inline QByteArray md5(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

}  // namespace testbytes
