/*
 * Holds startup helpers. One takes the per-user single-copy lock; the others build a Wake-on-LAN
 * packet for a MAC text, or log it, after a length check.
 */
#include "startup.h"

#include "singlecopylock.h"
#include "wakeonlan.h"

#include <QDebug>

namespace Startup {

namespace {

constexpr int kMacTextLength = 17;

}  // namespace

std::unique_ptr<SingleCopyLock> lockSingleCopy()
{
    auto lock = std::make_unique<SingleCopyLock>(QStringLiteral("tessaline"));
    // Only AnotherCopyRuns gives null. Every other result returns the lock object, whether or not
    // the lock is actually held.
    if (lock->take() == SingleCopyLock::AnotherCopyRuns)
        return nullptr;
    return lock;
}

QByteArray wakeUpPacket(const QString& mac)
{
    // With 17 characters, six groups can only be of two characters each.
    if (mac.size() != kMacTextLength)
        return {};
    return WakeOnLan::packetForText(mac);
}

void logWakeUpPacket(const QString& mac)
{
    const QByteArray packet = wakeUpPacket(mac);
    if (!packet.isEmpty())
        qDebug() << "网络唤醒中控主机" << packet;
}

}  // namespace Startup
