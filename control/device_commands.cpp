/*
 * Converts configured hex text to the bytes sent, and bytes back to upper-case hex text.
 */
#include "device_commands.h"

#include "sysenvironment.h"

QByteArray hexToBytes(const QString& text)
{
    QByteArray bytes;
    const int count = text.size() / 2;
    bytes.reserve(count);
    // Pairs are read at positions 2i and 2i+1, so a space is not skipped but takes a digit's
    // place.
    for (int i = 0; i < count; ++i) {
        const int high = SysEnvironment::hexDigitValue(text.at(2 * i));
        const int low = SysEnvironment::hexDigitValue(text.at(2 * i + 1));
        bytes.append(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

QString hexText(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}
