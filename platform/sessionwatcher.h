#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusMessage;

enum class SessionEvent { Logon, Logoff, Lock, Unlock, Sleep, Awake };

// systemd-logind's word on user sessions and sleep, from the system bus: a session starts or ends,
// any session is locked or unlocked, the machine goes to sleep or wakes up. Only signals sent by
// logind's own bus name count.
class LogindSessionWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kReplyTimeoutMs = 2000;

    struct ActiveSession
    {
        QString id;             // empty: seat0 has no active session (or logind did not answer)
        QString userName;
    };

    explicit LogindSessionWatcher(const QDBusConnection& bus = QDBusConnection::systemBus(),
                                  QObject* parent = nullptr);

    // Needs the application object. False when the bus is out of reach, a subscription fails or
    // logind is not on the bus.
    bool subscribe();
    // The session in front of seat0 and its user, asked of logind and waited for (bounded), so a
    // caller's lines stay next to the event that asked for them.
    ActiveSession activeSession() const;

signals:
    void occurred(SessionEvent event);

private slots:
    void onLogindSignal(const QDBusMessage& message);

private:
    QDBusConnection m_bus;
};
