#include "startup.h"

#include "hexdigit.h"
#include "singlecopylock.h"
#include "wakeonlan.h"

#include <QDebug>
#include <QLockFile>
#include <QStringList>

namespace Startup {

namespace {

constexpr int kMacTextLength = 17;

}  // namespace

std::unique_ptr<QLockFile> lockSingleCopy()
{
    auto lock = std::make_unique<QLockFile>(SingleCopyLock::path(QStringLiteral("tessaline.lock")));
    if (!SingleCopyLock::tryLock(*lock))
        return nullptr;
    return lock;
}

QByteArray wakeUpPacket(const QString& mac)
{
    if (mac.size() != kMacTextLength)
        return {};
    const QStringList groups = mac.split(QLatin1Char(':'));
    if (groups.size() != WakeOnLan::kAddressBytes)
        return {};
    QByteArray address;
    for (const QString& group : groups) {
        if (group.size() != 2)
            return {};
        address.append(static_cast<char>(hexDigitValue(group[0]) * 16 + hexDigitValue(group[1])));
    }
    return WakeOnLan::packet(address);
}

void logWakeUpPacket(const QString& mac)
{
    const QByteArray packet = wakeUpPacket(mac);
    if (!packet.isEmpty())
        qDebug() << "网络唤醒中控主机" << packet;
}

}  // namespace Startup
