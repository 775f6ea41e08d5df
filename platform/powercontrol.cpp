/*
 * Routes power-off, restart and log-off requests to the back-end installed through a Seam, which
 * by default only logs. LogindPower moves each request onto its own thread with invokeMethod, then
 * sends it asynchronously to logind. Each reply is handled on that thread by a lambda passed to
 * whenAnswered, so no caller ever blocks. Log-off is a chain of calls: find this process's session
 * (or else seat0's active one), read its Id, then send TerminateSession. RecordingPower keeps each
 * call and its time under a mutex for tests.
 */
#include "powercontrol.h"

#include "logind.h"
#include "seam.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDebug>
#include <QMutexLocker>

#include <unistd.h>

using namespace Logind;

namespace {

// The default back-end: every request only writes a warning, so nothing reaches the machine.
class LoggingPower : public PowerControl
{
public:
    void powerOff() override { qWarning("No power back-end installed: power-off ignored"); }
    void reboot() override { qWarning("No power back-end installed: restart ignored"); }
    void logOff() override { qWarning("No power back-end installed: log-off ignored"); }
};

LoggingPower g_loggingPower;
Seam<PowerControl> g_power(&g_loggingPower);

// Runs `done` with the reply once it arrives (or fails or times out), on the caller's thread.
template <typename Done>
void whenAnswered(const QDBusConnection& bus, const QDBusMessage& message, QObject* context, Done done)
{
    // The watcher is parented to context, so it is destroyed with context and done then never
    // runs. On finish it deletes itself later, after done has used the reply.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, LogindPower::kReplyTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}

// True, after logging the error name and message, for any reply that is not a normal reply, a
// timeout reported as an error included.
bool failed(const QDBusMessage& reply, const char* what)
{
    if (reply.type() == QDBusMessage::ReplyMessage)
        return false;
    qWarning().noquote() << QStringLiteral("logind %1 failed: %2 %3")
                                .arg(QString::fromLatin1(what), reply.errorName(), reply.errorMessage());
    return true;
}

}  // namespace

PowerControl* PowerControl::current()
{
    return g_power.current();
}

void PowerControl::install(PowerControl* backend)
{
    g_power.install(backend);
}

LogindPower::LogindPower(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
}

void LogindPower::powerOff()
{
    // AutoConnection queues the call when it comes from another thread, so the D-Bus call is made
    // on this object's thread. callManager must stay Q_INVOKABLE for this lookup by name.
    QMetaObject::invokeMethod(this, "callManager", Qt::AutoConnection, Q_ARG(QString, QStringLiteral("PowerOff")));
}

void LogindPower::reboot()
{
    QMetaObject::invokeMethod(this, "callManager", Qt::AutoConnection, Q_ARG(QString, QStringLiteral("Reboot")));
}

void LogindPower::logOff()
{
    QMetaObject::invokeMethod(this, "terminateOwnSession", Qt::AutoConnection);
}

bool LogindPower::busReady(const char* action) const
{
    if (m_bus.isConnected())
        return true;
    qWarning().noquote() << QStringLiteral("logind %1 failed: no system bus (%2)")
                                .arg(QString::fromLatin1(action), m_bus.lastError().message());
    return false;
}

void LogindPower::callManager(const QString& method)
{
    // Held as Latin-1 bytes so the reply lambda can keep the action name by value after this call
    // returns.
    const QByteArray action = method.toLatin1();
    if (!busReady(action.constData()))
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, method);
    // false: do not ask interactively for authorisation; a refusal comes back as an error.
    message.setArguments({false});
    // The reply is only checked for failure, because a success needs no further step.
    whenAnswered(m_bus, message, this, [action](const QDBusMessage& reply) { failed(reply, action.constData()); });
}

void LogindPower::terminateOwnSession()
{
    if (!busReady("log-off"))
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kManagerPath, kManager,
                                                          QStringLiteral("GetSessionByPID"));
    // The uint cast makes the PID marshal as an unsigned 32-bit D-Bus integer.
    message.setArguments({uint(::getpid())});
    whenAnswered(m_bus, message, this, [this](const QDBusMessage& reply) {
        // An error reply, such as for a process outside any session, or an empty reply falls
        // through to seat0's active session.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            terminateSessionAt(reply.arguments().constFirst().value<QDBusObjectPath>().path());
            return;
        }
        // Not started inside a session (a service, say): end the one in front of the screen.
        terminateActiveSession();
    });
}

void LogindPower::terminateActiveSession()
{
    whenAnswered(m_bus, propertyGet(kSeat0Path, kSeat, QStringLiteral("ActiveSession")), this,
                 [this](const QDBusMessage& reply) {
                     const QString path = sessionRefFromReply(reply).path;
                     // Both an empty path and the root path are taken as no session.
                     if (path.isEmpty() || path == QLatin1String("/")) {
                         qWarning("logind log-off: no session of ours and no active session on seat0; nothing ended");
                         return;
                     }
                     terminateSessionAt(path);
                 });
}

void LogindPower::terminateSessionAt(const QString& sessionPath)
{
    // TerminateSession takes a session id, not an object path, so the session's Id is read first.
    whenAnswered(m_bus, propertyGet(sessionPath, kSession, QStringLiteral("Id")), this,
                 [this](const QDBusMessage& reply) {
                     if (failed(reply, "log-off (session id)") || reply.arguments().isEmpty())
                         return;
                     // The Id arrives wrapped in a variant. toString gives an empty id if the
                     // value is of another type.
                     const QString id = reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
                     QDBusMessage terminate = QDBusMessage::createMethodCall(kService, kManagerPath, kManager,
                                                                             QStringLiteral("TerminateSession"));
                     terminate.setArguments({id});
                     // The outcome is only logged, so log-off stays fire-and-forget.
                     whenAnswered(m_bus, terminate, this,
                                  [](const QDBusMessage& answer) { failed(answer, "TerminateSession"); });
                 });
}

RecordingPower::RecordingPower(QObject* parent) : QObject(parent)
{
    // Started here, so times() counts from the recorder's construction.
    m_clock.start();
}

QStringList RecordingPower::calls() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy, so the caller can read it while other threads keep recording.
    return m_calls;
}

QList<qint64> RecordingPower::times() const
{
    QMutexLocker lock(&m_mutex);
    return m_times;
}

void RecordingPower::clear()
{
    // Both lists are cleared under one lock so their entries stay paired one to one.
    QMutexLocker lock(&m_mutex);
    m_calls.clear();
    m_times.clear();
}

void RecordingPower::record(const QString& name)
{
    {
        QMutexLocker lock(&m_mutex);
        m_calls << name;
        m_times << m_clock.elapsed();
    }
    // Emitted after the lock is released, so a receiver can call calls() or times() without
    // deadlocking on the mutex.
    emit called(name);
}
