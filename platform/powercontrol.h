#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QStringList>

// Powering the PC off, restarting it and ending the desktop session. Callers fire and forget:
// a failure is logged by the back-end, never waited for.
class PowerControl
{
public:
    virtual ~PowerControl() = default;

    virtual void powerOff() = 0;
    virtual void reboot() = 0;
    virtual void logOff() = 0;

    // The back-end in use. Until a program installs one, a stand-in that only logs, so code run
    // without a back-end (a test that forgot one) can never switch the machine off.
    static PowerControl* current();
    // Takes no ownership; nullptr goes back to the stand-in.
    static void install(PowerControl* backend);
};

// systemd-logind on the system bus. Every call is asynchronous with a bounded reply time, and is
// made from the object's own (main) thread whichever thread asks.
class LogindPower : public QObject, public PowerControl
{
    Q_OBJECT
public:
    static constexpr int kReplyTimeoutMs = 3000;

    explicit LogindPower(const QDBusConnection& bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

    void powerOff() override;
    void reboot() override;
    void logOff() override;

private:
    Q_INVOKABLE void callManager(const QString& method);
    Q_INVOKABLE void terminateOwnSession();
    void terminateActiveSession();
    void terminateSessionAt(const QString& sessionPath);
    bool busReady(const char* action) const;

    QDBusConnection m_bus;
};

// Records what was asked, in order, for tests; does nothing else.
class RecordingPower : public QObject, public PowerControl
{
    Q_OBJECT
public:
    explicit RecordingPower(QObject* parent = nullptr);

    void powerOff() override { record(QStringLiteral("powerOff")); }
    void reboot() override { record(QStringLiteral("reboot")); }
    void logOff() override { record(QStringLiteral("logOff")); }

    QStringList calls() const;
    // Milliseconds since the recorder was made, one per call.
    QList<qint64> times() const;
    void clear();

signals:
    void called(const QString& name);

private:
    void record(const QString& name);

    mutable QMutex m_mutex;
    QElapsedTimer m_clock;
    QStringList m_calls;
    QList<qint64> m_times;
};
