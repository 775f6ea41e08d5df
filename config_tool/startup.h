#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class SingleCopyLock;

namespace Startup {

// The lock that keeps one copy of the tool per user: "tessaline" (see SingleCopyLock::path).
// Null when another live copy of this user holds it; otherwise the tool runs, holding the lock
// or, when it could not be taken, without it.
std::unique_ptr<SingleCopyLock> lockSingleCopy();

// The Wake-on-LAN packet for a MAC text of six two-character groups joined by ':' (17
// characters): six 0xFF bytes, then the six address bytes sixteen times. Empty for any other text.
QByteArray wakeUpPacket(const QString& mac);

// Writes the packet for the master host's MAC as one debug line; nothing when there is none.
// The packet is only shown, never sent.
void logWakeUpPacket(const QString& mac);

}  // namespace Startup
