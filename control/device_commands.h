#pragma once

#include <QByteArray>
#include <QString>

// Device commands as configured (hex text or plain text), shared by forward commands, schedule
// points and the command sources. DeviceSender sends them.

// Pairs of hex digits, either case, high digit first; any other character counts as 0 and a
// last odd character is dropped. "a0 01" gives A0 00.
QByteArray hexToBytes(const QString& text);
// Two upper-case hex digits per byte, no separators: the form command sources hand over.
QString hexText(const QByteArray& bytes);

// Commands from TCP 5000 and the serial port have no framing: what has gathered once it exceeds
// this many bytes is one command (one read, for the serial port).
constexpr int kUnframedCommandThreshold = 9;
