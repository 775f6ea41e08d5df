/*
 * Builds logind Properties.Get calls and reads a session reference out of their replies. Callers
 * send the message themselves and pass a session-valued reply to sessionRefFromReply.
 */
#include "logind.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace Logind {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kSeat = QStringLiteral("org.freedesktop.login1.Seat");
const QString kSeat0Path = QStringLiteral("/org/freedesktop/login1/seat/seat0");

QDBusMessage propertyGet(const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({interface, name});
    return message;
}

SessionRef sessionRefFromReply(const QDBusMessage& reply)
{
    SessionRef ref;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return ref;
    // A Get reply carries one variant, and a struct inside it arrives as a QDBusArgument still to
    // be read.
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (!value.canConvert<QDBusArgument>())
        return ref;
    const QDBusArgument argument = value.value<QDBusArgument>();
    // Any shape but a string and object path leaves both fields empty.
    if (argument.currentSignature() != QLatin1String("(so)"))
        return ref;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> ref.id >> path;
    argument.endStructure();
    // The path is kept only beside an id, so an empty id always comes with an empty path.
    if (!ref.id.isEmpty())
        ref.path = path.path();
    return ref;
}

}  // namespace Logind
