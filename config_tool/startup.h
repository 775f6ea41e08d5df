#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QLockFile;

namespace Startup {

// The lock that keeps one copy of the tool per machine: "tessaline.lock" in the temporary
// folder. Null when another live copy holds it. A lock left by a copy that crashed names a
// process that is gone, so the next start takes it over.
std::unique_ptr<QLockFile> lockSingleCopy();

// The Wake-on-LAN packet for a MAC text of six two-character groups joined by ':' (17
// characters): six 0xFF bytes, then the six address bytes sixteen times. Empty for any other text.
QByteArray wakeUpPacket(const QString& mac);

// Writes the packet for the master host's MAC as one debug line; nothing when there is none.
// The packet is only shown, never sent.
void logWakeUpPacket(const QString& mac);

}  // namespace Startup
