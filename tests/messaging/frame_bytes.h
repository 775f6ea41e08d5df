#pragma once

// Byte builders for frame tests, written out independently of the codec under test.

#include <QByteArray>
#include <QtEndian>
#include <QtGlobal>

namespace framebytes {

inline QByteArray le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

inline QByteArray le64(quint64 v)
{
    char b[8];
    qToLittleEndian(v, b);
    return QByteArray(b, 8);
}

// Adler-32 as RFC 1950 defines it, kept in 64 bits as the frames carry it.
inline quint64 adler32Reference(const QByteArray& data)
{
    quint32 s1 = 1, s2 = 0;
    for (const char c : data) {
        s1 = (s1 + quint8(c)) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (quint64(s2) << 16) | s1;
}

}  // namespace framebytes
