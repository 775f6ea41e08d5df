#pragma once

// Shared by the host handler tests: a temporary application folder with a host database, stored
// terminals, the message server on 7123 with the host's handler table, clients that bind a
// 127.0.0.x source address (to be a registered terminal or a stranger), and a reader of T_Log.
// Runs inside the private network namespace of a NETNS test, where every 127.0.0.x is local.

#include "framecodec.h"
#include "helper_sql.h"
#include "hosthandlertable.h"
#include "m_terminal.h"
#include "message_io.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_messagepush_session.h"
#include "test_bytes.h"

#include "manager_center_control.pb.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace handlerfixture {

using testbytes::bytes;
using testbytes::hex;

inline quint32 ipv4(const QString& address)
{
    return QHostAddress(address).toIPv4Address();
}

// For a message's bytes fields.
inline std::string stdBytes(const QByteArray& bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// An operation row as Host::briefLogsAfter() gives it.
inline QString logRow(const QString& tag, int code, const QString& text)
{
    return QStringLiteral("%1|%2|%3").arg(tag).arg(code).arg(text);
}

inline QString logRow(const char* tag, int code, const QString& text)
{
    return logRow(QLatin1String(tag), code, text);
}

// ---- the database and the server ----

struct TerminalSeed
{
    QString address;
    QString name;
    quint64 mask = 0;
};

// One operation row, compared as "tag|code|text"; user and time are checked for every row read.
// A text column holding NULL is told apart from the empty text: the brief names it.
struct LogRow
{
    QString tag;
    QString user;
    QString text;
    int code = 0;
    qint64 time = 0;
    QStringList nullColumns;
    QString brief() const
    {
        const QString row = logRow(tag, code, text);
        return nullColumns.isEmpty() ? row : row + QStringLiteral(" [null %1]").arg(nullColumns.join(QLatin1Char(',')));
    }
};

inline QSqlQuery query(const QString& statement)
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    if (!q.exec(statement))
        qWarning("%s: %s", qPrintable(statement), qPrintable(q.lastError().text()));
    return q;
}

// First column of the first row; null when the statement fails or gives no row.
inline QVariant scalar(const QString& statement)
{
    QSqlQuery q = query(statement);
    return q.next() ? q.value(0) : QVariant();
}

// First column of the first row of a statement on one terminal's row (":ipv4" bound).
inline QVariant terminalColumn(const QString& column, quint32 number)
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    q.prepare(QStringLiteral("select %1 from T_Terminal where ipv4=:ipv4").arg(column));
    q.bindValue(QStringLiteral(":ipv4"), qint64(number));
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

// Every row of a table in rowid order, each value as its type and bytes: two equal dumps mean
// the table did not change.
inline QStringList tableDump(const QString& table)
{
    QStringList rows;
    QSqlQuery q = query(QStringLiteral("select * from %1 order by rowid").arg(table));
    while (q.next()) {
        QStringList cells;
        for (int i = 0; i < q.record().count(); ++i) {
            const QVariant value = q.value(i);
            cells << (value.isNull() ? QStringLiteral("null")
                                     : QStringLiteral("%1:%2").arg(QLatin1String(value.typeName()),
                                                                   QString::fromLatin1(value.toByteArray().toHex())));
        }
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// The last T_Log row's sn: rows written later have greater ones.
inline int logMark()
{
    QSqlQuery q = query(QStringLiteral("select coalesce(max(sn),0) from T_Log"));
    return q.next() ? q.value(0).toInt() : 0;
}

class Host
{
public:
    // Once per test program: the terminals are stored before the host starts, so its terminal
    // map is loaded from them as at a real start.
    bool start(const QList<TerminalSeed>& terminals, const QString& userName = QStringLiteral("值班员"))
    {
        if (!m_dir.isValid())
            return false;
        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        // A new database starts as a slave; the host's handlers serve in host mode.
        if (!sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0))
            return false;
        protobuf_Data::Terminal_Config1 configs;
        for (const TerminalSeed& seed : terminals) {
            protobuf_Data::Terminal_Config* config = configs.add_terminal_array();
            config->set_terminal_name(seed.name.toStdString());
            config->set_ipv4(ipv4(seed.address));
            config->set_ipv4_adress(seed.address.toStdString());
        }
        if (!sql->replaceTerminalTable(configs))
            return false;
        for (const TerminalSeed& seed : terminals)
            query(QStringLiteral("update T_Terminal set update_id_array=%1 where ipv4=%2")
                      .arg(seed.mask)
                      .arg(ipv4(seed.address)));

        SysEnvironment* env = SysEnvironment::instance();
        env->init(m_dir.path());
        env->setUser_Name(userName);
        if (!env->terminals() || !HostHandlerTable::install())
            return false;
        Tcp_MessagePush_Server::instance();
        return true;
    }

    QString appDir() const { return m_dir.path(); }

    // The map's record (tests run on the handlers' thread, so reading it between requests is safe).
    M_Terminal* terminal(const QString& address) const
    {
        return SysEnvironment::instance()->terminals()->value(ipv4(address)).data();
    }
    quint64 recordMask(const QString& address) const
    {
        const M_Terminal* t = terminal(address);
        return t ? t->updateIdArray() : ~quint64(0);
    }
    quint64 rowMask(const QString& address) const
    {
        return terminalColumn(QStringLiteral("update_id_array"), ipv4(address)).toULongLong();
    }
    // Record and row together, as a handler changes them.
    void setMask(const QString& address, quint64 mask) const
    {
        {
            QMutexLocker locker(&SysEnvironment::instance()->recordMapsLock());
            terminal(address)->setUpdateIdArray(mask);
        }
        query(QStringLiteral("update T_Terminal set update_id_array=%1 where ipv4=%2").arg(mask).arg(ipv4(address)));
    }

    // ---- T_Log ----
    static QList<LogRow> logsAfter(int mark)
    {
        QList<LogRow> rows;
        QSqlQuery q = query(QStringLiteral("select operator_name,user_name,tip_message,message_code,operator_time "
                                           "from T_Log where sn>%1 order by sn")
                                .arg(mark));
        const char* const textColumns[] = {"operator_name", "user_name", "tip_message"};
        while (q.next()) {
            LogRow row{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toInt(),
                       q.value(4).toLongLong(), {}};
            for (int i = 0; i < 3; ++i) {
                if (q.value(i).isNull())
                    row.nullColumns << QLatin1String(textColumns[i]);
            }
            rows << row;
        }
        return rows;
    }
    // The rows written since `mark` as "tag|code|text", each checked for the User_Name setting
    // and a time in whole seconds no earlier than `sinceSecs`.
    static QStringList briefLogsAfter(int mark, qint64 sinceSecs)
    {
        QStringList briefs;
        const QString user = SysEnvironment::instance()->getUser_Name();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (const LogRow& row : logsAfter(mark)) {
            QString brief = row.brief();
            if (row.user != user)
                brief += QStringLiteral(" [user %1]").arg(row.user);
            if (row.time < sinceSecs || row.time > now)
                brief += QStringLiteral(" [time %1]").arg(row.time);
            briefs << brief;
        }
        return briefs;
    }

private:
    QTemporaryDir m_dir;
};

// ---- a client of the message server ----

struct Reply
{
    quint32 type = 0;
    quint32 seq = 0;
    quint32 word = 0;
    quint16 status = 0;
    QByteArray payload;
};

class Client
{
public:
    explicit Client(const QString& localAddress)
    {
        m_socket.bind(QHostAddress(localAddress));
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_socket.connectToHost(QHostAddress::LocalHost, Tcp_MessagePush_Server::kDefaultPort);
    }

    // The server runs on this thread too, so every wait keeps the event loop turning.
    bool connected()
    {
        if (m_socket.state() == QAbstractSocket::ConnectedState)
            return true;
        QSignalSpy spy(&m_socket, &QTcpSocket::connected);
        return spy.wait(5000);
    }

    quint32 nextSeq() { return ++m_seq; }

    void send(quint32 type, const QByteArray& payload, quint32 seq = 0)
    {
        m_socket.write(FrameCodec::requestFrame(FrameCodec::kNoSession, type, seq ? seq : nextSeq(), payload));
        m_socket.flush();
    }

    // Waits for `count` replies; fewer when they do not come within the time.
    QList<Reply> replies(int count, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_replies.size() < count && timer.elapsed() < timeoutMs) {
            if (m_socket.bytesAvailable() == 0) {
                QSignalSpy spy(&m_socket, &QTcpSocket::readyRead);
                if (!spy.wait(int(qMax<qint64>(1, timeoutMs - timer.elapsed()))))
                    continue;
            }
            m_reader.appendFrom(&m_socket);
            FrameCodec::Frame frame;
            while (m_reader.next(frame) == FrameCodec::Reader::Result::Complete)
                m_replies << Reply{frame.type, frame.seq, frame.updateFlags, frame.status,
                                   QByteArray(frame.payload, int(frame.length))};
        }
        const QList<Reply> out = m_replies.mid(0, count);
        m_replies = m_replies.mid(count);
        return out;
    }

    // A heartbeat, answered 200 with the peer terminal's mask as the word.
    Reply heartbeat()
    {
        send(FrameCodec::kHeartbeatType, QByteArray());
        const QList<Reply> got = replies(1);
        return got.isEmpty() ? Reply() : got.first();
    }

    // Sends the request with a heartbeat right behind it and returns what came before the
    // heartbeat's answer: the request's reply, or nothing when it is answered with silence.
    QList<Reply> exchange(quint32 type, const QByteArray& payload)
    {
        const quint32 seq = nextSeq();
        send(type, payload, seq);
        const quint32 sentinel = nextSeq();
        send(FrameCodec::kHeartbeatType, QByteArray(), sentinel);
        QList<Reply> before;
        for (int i = 0; i < 3; ++i) {
            const QList<Reply> got = replies(1);
            if (got.isEmpty())
                break;
            if (got.first().type == FrameCodec::kHeartbeatType && got.first().seq == sentinel)
                return before;
            before << got.first();
        }
        before << Reply{0xFFFFFFFF, 0, 0, 0, QByteArray("no heartbeat answer")};
        return before;
    }

    // The one reply of a request that must be answered; an all-zero reply when none came.
    Reply ask(quint32 type, const QByteArray& payload)
    {
        const QList<Reply> got = exchange(type, payload);
        return got.size() == 1 ? got.first() : Reply();
    }

    QTcpSocket& socket() { return m_socket; }

    // The server's connection object of this client; null until the server has accepted it.
    Tcp_MessagePush_Session* session() const
    {
        const auto sessions =
            Tcp_MessagePush_Server::instance()->listener()->findChildren<Tcp_MessagePush_Session*>();
        for (Tcp_MessagePush_Session* session : sessions) {
            if (session->peerPort() == m_socket.localPort())
                return session;
        }
        return nullptr;
    }

private:
    QTcpSocket m_socket;
    FrameCodec::Reader m_reader{FrameCodec::Kind::Reply};
    QList<Reply> m_replies;
    quint32 m_seq = 0;
};

}  // namespace handlerfixture
