#pragma once

#include <QObject>

#include "sessionwatcher.h"

// Logs user sessions starting, ending, locking and unlocking, and the machine going to sleep and
// waking, as logind reports them; log-on and unlock also log the active session and its user.
// Each event is also a signal, for whoever wants to react.
class WindowAssist : public QObject
{
    Q_OBJECT
public:
    explicit WindowAssist(QObject* parent = nullptr);

    // Needs the application object; a failure is logged and the service goes on without events.
    void subscribe(const QDBusConnection& bus = QDBusConnection::systemBus());

signals:
    void logon();
    void logoff();
    void locked();
    void unlocked();
    void sleep();
    void awake();

private:
    void onEvent(SessionEvent event);
    void LogActiveSessionUser();

    LogindSessionWatcher* m_watcher = nullptr;
};
