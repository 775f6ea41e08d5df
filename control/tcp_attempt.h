#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QTcpSocket;
class QTimer;

// One connection of our own for one command to a device. Its sockets and timers are its children,
// so ending the attempt is deleting it. It tells what it hears as it hears it, and its outcome
// once, unless it was cancelled; a hook may cancel it, and it then does nothing more.
class TcpAttempt : public QObject
{
public:
    enum class Outcome {
        Delivered,
        // Its connect limit passed without a connection.
        LimitSpent,
        // Connected, but the bytes did not all leave within the write limit, or the connection
        // broke while they went.
        WriteFailed,
        // Its connect gave way (routeCheck): nothing was written, and nothing failed.
        GaveWay,
    };

    // What a connect still waiting does as its way to the device is looked at.
    enum class RouteCheck {
        Stay,
        // Its way changed: it starts afresh now, with a whole limit.
        Afresh,
        // It ends now, undelivered: another command has the device's word.
        GiveWay,
    };

    struct Limits
    {
        int connectMs;
        int writeMs;
        // A refused or unreachable connect is tried again this long after, within the limit.
        int retryMs;
        // A connect that heard nothing for this long starts afresh, within the limit.
        int roundMs;
    };

    struct Hooks
    {
        // The connection was made: the device answers.
        std::function<void()> answered;
        // A connect was refused, found the device unreachable, or its name did not resolve; it is
        // tried again after retryMs.
        std::function<void(const QString& error)> refused;
        // A connect heard nothing for a round; it starts afresh now.
        std::function<void()> silentRound;
        // A connect is about to be tried again (after a refusal or a round).
        std::function<void()> retrying;
        // Asked every kRouteCheckMs while connecting.
        std::function<RouteCheck()> routeCheck;
        std::function<void(Outcome)> ended;
    };

    static constexpr int kRouteCheckMs = 250;

    TcpAttempt(const QString& connectTo, quint16 port, const QList<QByteArray>& payloads, const Limits& limits,
               Hooks hooks, QObject* parent);

    void start();
    // Nothing of the command has been written yet.
    bool isConnecting() const { return !m_connected; }
    // Ends it without an outcome: its owner ends the command itself.
    void cancel();
    // The last thing a connect of it heard that was not silence; empty if none.
    QString lastError() const { return m_lastError; }

private:
    void connectOnce();
    void dropSocket();
    // Stops its timers; false when it was over already.
    bool stop();
    void end(Outcome outcome);

    QTcpSocket* m_socket = nullptr;
    QTimer* m_limit;
    // The next connect: a retry after a refusal, or a fresh round.
    QTimer* m_again;
    QTimer* m_routeCheck = nullptr;
    QString m_connectTo;
    quint16 m_port;
    QList<QByteArray> m_payloads;
    Limits m_limits;
    Hooks m_hooks;
    QString m_lastError;
    bool m_retryAfterRefusal = false;
    bool m_connected = false;
    bool m_over = false;
};
