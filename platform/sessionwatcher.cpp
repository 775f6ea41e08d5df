#include "sessionwatcher.h"

#include "logind.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

using namespace Logind;

namespace {

// logind's signals and what they mean. PrepareForSleep carries true before sleep, false after waking.
// The names are pointers to logind.h's strings, so the table needs no start-up code of its own.
struct Subscription
{
    const QString* path;  // null: every object path (each session has its own)
    const QString* interface;
    const char* member;
    SessionEvent event;
};

const Subscription kSubscriptions[] = {
    {&kManagerPath, &kManager, "PrepareForSleep", SessionEvent::Sleep},
    {&kManagerPath, &kManager, "SessionNew", SessionEvent::Logon},
    {&kManagerPath, &kManager, "SessionRemoved", SessionEvent::Logoff},
    {nullptr, &kSession, "Lock", SessionEvent::Lock},
    {nullptr, &kSession, "Unlock", SessionEvent::Unlock},
};

}  // namespace

LogindSessionWatcher::LogindSessionWatcher(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus)
{
}

bool LogindSessionWatcher::subscribe()
{
    if (!m_bus.isConnected())
        return false;
    for (const Subscription& subscription : kSubscriptions) {
        if (!m_bus.connect(kService, subscription.path ? *subscription.path : QString(), *subscription.interface,
                           QString::fromLatin1(subscription.member), this, SLOT(onLogindSignal(QDBusMessage))))
            return false;
    }
    // A round trip after the match rules also makes sure the bus has them before we go on.
    return m_bus.interface()->isServiceRegistered(kService).value();
}

LogindSessionWatcher::ActiveSession LogindSessionWatcher::activeSession() const
{
    ActiveSession session;
    const SessionRef active = sessionRefFromReply(
        m_bus.call(propertyGet(kSeat0Path, kSeat, QStringLiteral("ActiveSession")), QDBus::Block, kReplyTimeoutMs));
    session.id = active.id;
    if (active.id.isEmpty())
        return session;
    const QDBusMessage name =
        m_bus.call(propertyGet(active.path, kSession, QStringLiteral("Name")), QDBus::Block, kReplyTimeoutMs);
    if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty())
        session.userName = name.arguments().constFirst().value<QDBusVariant>().variant().toString();
    return session;
}

void LogindSessionWatcher::onLogindSignal(const QDBusMessage& message)
{
    for (const Subscription& subscription : kSubscriptions) {
        if (message.member() != QLatin1String(subscription.member)
            || message.interface() != *subscription.interface)
            continue;
        if (subscription.event != SessionEvent::Sleep) {
            emit occurred(subscription.event);
            return;
        }
        const QVariantList arguments = message.arguments();
        if (arguments.size() == 1 && arguments.constFirst().type() == QVariant::Bool)
            emit occurred(arguments.constFirst().toBool() ? SessionEvent::Sleep : SessionEvent::Awake);
        return;
    }
}
