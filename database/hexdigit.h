#pragma once

#include <QChar>

// The value of one character of hex text as the command paths read it: '1'-'9', 'A'-'F' and
// 'a'-'f' by value, any other character (including '0') 0. Shared by every program that turns
// hex text into bytes.
inline int hexDigitValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '1' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return 0;
}
