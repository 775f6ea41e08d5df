#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Device commands as configured (hex text or plain text) and their two network transports,
// shared by forward commands and schedule points.

// Pairs of hex digits, either case, high digit first; any other character counts as 0 and a
// last odd character is dropped. "a0 01" gives A0 00.
QByteArray hexToBytes(const QString& text);
// Two upper-case hex digits per byte, no separators: the form command sources hand over.
QString hexText(const QByteArray& bytes);

// Commands from TCP 5000 and the serial port have no framing: what has gathered once it exceeds
// this many bytes is one command (one read, for the serial port).
constexpr int kUnframedCommandThreshold = 9;

constexpr int kDeviceConnectTimeoutMs = 30000;
constexpr int kDeviceWriteTimeoutMs = 8000;

// Writes each payload, in order, to the device at address:port. When the device is connected to
// our TCP 5000 from exactly that address and port and has not gone silent, through that
// connection (each write waits until it is out, up to 30 s); else through a connection of its
// own (up to 30 s to connect, 8 s to write), logging whether the write went out. Returns when
// done, true when the commands were written; blocks the calling thread. With `stopWaiting`, a
// connection of its own to an IPv4 address is given up as soon as it returns true, asked every
// kDeviceConnectSliceMs while the connection waits.
bool sendTcpCommands(const QString& address, quint16 port, const QList<QByteArray>& payloads,
                     const std::function<bool()>& stopWaiting = std::function<bool()>());
constexpr int kDeviceConnectSliceMs = 250;
// One datagram per payload, in order; true when every one was written.
bool sendUdpCommands(const QString& address, quint16 port, const QList<QByteArray>& payloads);
