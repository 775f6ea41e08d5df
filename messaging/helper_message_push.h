#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>

#include "framecodec.h"

#include <atomic>
#include <functional>
#include <memory>

class QTimer;
class Function_Message;
class SysEnvironment;
class Helper_Sql;

// The host's client link to the internet server: log-in, heartbeat, uploads and downloads of
// the host's configuration, status answers and remote commands. It lives in the main thread and
// never blocks it: every connection attempt runs asynchronously and a timer aborts it. A server
// counts as gone when a heartbeat (or log-in) it was sent has waited a whole answer time for any
// frame from it, counted from that request's sending and decided only once everything that has
// arrived is read: the link ends and reconnects at the next tick, and nothing goes out as sent
// meanwhile. A server that answers late, or answers other frames instead, keeps the link, and so
// does a stall of this program's own thread. Its times count on a monotonic clock, so a step of
// the wall clock moves no heartbeat.
class Helper_Message_Push : public QTcpSocket
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultServerPort = 8123;
    // The internet server's address lives in the settings file beside the program.
    static constexpr const char* kServerAddressKey = "internet/server_address";
    static constexpr const char* kDefaultServerAddress = "127.0.0.1";
    static QHostAddress configuredServerAddress();

    // Intervals of the link in milliseconds; tests shorten them.
    struct Timings
    {
        int heartbeatInterval = 30000;
        int heartbeatIdle = 30000;   // a heartbeat goes out only after this long without a reply
        int heartbeatAnswer = 60000; // the oldest unanswered heartbeat or log-in this old: gone
        int firstConnectTimeout = 30000;
        int reconnectTimeout = 15000;
    };

    static Helper_Message_Push* instance();

    explicit Helper_Message_Push(QObject* parent = nullptr);
    ~Helper_Message_Push() override;

    void setServer(const QHostAddress& address, quint16 port = kDefaultServerPort);
    QHostAddress serverAddress() const { return m_serverAddress; }
    quint16 serverPort() const { return m_serverPort; }
    void setTimings(const Timings& timings);
    const Timings& timings() const { return m_timings; }

    // Wires the socket, makes the first connection attempt, logs in and starts the heartbeat.
    void startLink();

    bool sendFrame(const QByteArray& payload, int length);
    int writeLog(const QString& operatorName, int code, const QString& tip);

    quint16 resultCode() const { return m_resultCode; }
    void setResultCode(quint16 code) { m_resultCode = code; }
    void setSessionId(quint32 low, quint32 high);
    quint64 sessionId() const { return m_sessionId.load(); }
    void setLoggedIn(bool loggedIn) { m_loggedIn.store(loggedIn); }
    bool isLoggedIn() const { return m_loggedIn.load(); }
    // Safe to call from any thread.
    bool hasSession();
    void setFromSessionId(quint32 low, quint32 high);
    quint64 fromSessionId() const { return m_fromSessionId; }

    quint32 seq() const { return m_seq; }
    quint32 updateFlags() const { return m_updateFlags; }
    bool isServerConnected() const { return m_connected; }
    bool isHeartbeatRunning() const;
    bool isConnecting() const { return m_attemptPending; }
    int errorCount() const { return m_errorCount; }
    Function_Message* functionMessage() const { return m_functions.get(); }

    // Asks for a connection when none is up (asynchronous; the outcome arrives through the
    // socket's notifications).
    void ensureConnected();

signals:
    void s_reconnectionHost();
    void s_close_connection();
    // A connection attempt ended; for callers and tests that want to follow the link.
    void connectAttemptFinished(bool connected);
    // A reply frame with a valid tail and checksum was taken from the stream.
    void frameDispatched(quint32 type);

public slots:
    void Login();
    void Backup_Center_Control_Config();
    void Backup_Lumivar_Config();
    void Backup_AI_Switch_Config();
    void Restore_Center_Control_Config();
    void Restore_Lumivar_Config();
    void Restore_AI_Switch_Config();
    void Send_Terminal_Status_Array();
    void Send_Switch_Status_Array();
    void server_connected();
    void server_disconnected();
    void read_respons_Data();
    void sendHeartbeat();
    void OnSocketError(QAbstractSocket::SocketError error);
    // Starts a reconnection attempt; its outcome arrives asynchronously.
    void reconnectionHost();
    bool close_connection();

private:
    enum AttemptPurpose : unsigned {
        StartPurpose = 0x1,
        ReconnectPurpose = 0x2,
        WriteFailurePurpose = 0x4,
    };

    void beginConnectAttempt(int timeoutMs, unsigned purpose);
    void onAttemptTimeout();
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void completeAttempt(bool connected, unsigned purposes);
    void awaitAnswer();
    void answered();
    void checkAnswer();
    bool serverGone() const;
    bool hasUnreadBytes() const;
    void endSilentLink();
    void sendMessage(quint32 type, const QByteArray& payload);
    void resetSession();

    FrameCodec::Reader m_receiveBuffer{FrameCodec::Kind::Reply};
    quint32 m_seq = 1;
    quint32 m_type = 0x50010001;
    quint32 m_length = 0;
    std::atomic<quint64> m_sessionId;
    quint16 m_resultCode = 0;
    quint32 m_updateFlags = 0;
    // Since the last valid reply frame (the heartbeat's idle gate); started at construction.
    QElapsedTimer m_sinceReceive;
    // Since the oldest heartbeat or log-in that no frame has answered yet went out, or since bytes
    // of a frame still incomplete last arrived; invalid while nothing waits for an answer.
    QElapsedTimer m_unansweredSince;
    QTimer* m_answerTimer = nullptr;
    bool m_connected = false;
    QHash<quint32, std::function<void(const QByteArray&)>> m_handlers;
    QTimer* m_heartbeatTimer = nullptr;
    std::atomic<bool> m_loggedIn{false};
    SysEnvironment* m_env = nullptr;
    Helper_Sql* m_sql = nullptr;
    quint64 m_fromSessionId = 0;
    int m_errorCount = 0;

    std::unique_ptr<Function_Message> m_functions;
    QHostAddress m_serverAddress;
    quint16 m_serverPort = kDefaultServerPort;
    Timings m_timings;
    QTimer* m_attemptTimer = nullptr;
    bool m_attemptPending = false;
    unsigned m_attemptPurposes = 0;
    bool m_started = false;
};
