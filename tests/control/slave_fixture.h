#pragma once

// Shared by the slave-mode tests: a slave's settings and database in a temporary folder, its
// hall control (catalogue and dispatcher) with the MMCM commands, and helpers that hand a
// request a reply frame the way the link does. Runs inside the private network namespace of a
// NETNS test, where this PC's own address is 127.0.0.1.

#include "basemessage2.h"
#include "framecodec.h"
#include "hall_control.h"
#include "helper_message_push_slave.h"
#include "media_folder_sync.h"
#include "helper_sql.h"
#include "message_io.h"
#include "reply_stream.h"
#include "slave_media.h"
#include "slave_mode.h"
#include "slave_requests.h"
#include "sysenvironment.h"
#include "test_bytes.h"

#include "manager_mediashow.pb.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutexLocker>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <memory>

namespace slavefixture {

// Request types by their initials, as the tests list them.
const quint32 H = SlaveRequests::kHello;
const quint32 U = SlaveRequests::kUploadConfig;
const quint32 B = SlaveRequests::kRestoreBaseConfig;
const quint32 F = SlaveRequests::kRestoreForwardConfig;
const quint32 K = SlaveRequests::kRestoreKeyboadConfig;
const quint32 M = SlaveRequests::kRestoreMouseConfig;
const quint32 P = SlaveRequests::kPptList;
const quint32 V = SlaveRequests::kVideoList;

using testbytes::bytes;
using testbytes::hex;
using testbytes::md5;

inline quint32 ownIpv4()
{
    return SysEnvironment::localIpv4Number();
}

// The payload of a request frame.
inline QByteArray payloadOf(const QByteArray& frame)
{
    return frame.mid(20, frame.size() - FrameCodec::kRequestOverhead);
}

// The reply frame the master sends for a request of `type`.
inline QByteArray reply(quint32 type, quint16 status, const QByteArray& payload, quint32 flags = 0)
{
    return FrameCodec::replyFrame(type, 1, flags, status, payload);
}

// Hands the bytes to the request as the link does, through its reader waiting for the reply with
// this sequence number (reply() gives 1), at once or in pieces of the given size; the result is
// the first that is not "need more".
inline int feed(BaseMessage2& request, const QByteArray& bytes, quint32 seq = 1, int piece = 0)
{
    ReplyStream stream;
    stream.await(&request, seq);
    int result = BaseMessage2::kNeedMore;
    const int step = piece > 0 ? piece : qMax(1, bytes.size());
    for (int at = 0; at < bytes.size(); at += step) {
        const int fed = stream.feed(bytes.constData() + at, size_t(qMin(step, bytes.size() - at)));
        if (result == BaseMessage2::kNeedMore)
            result = fed;
    }
    stream.endAwait();
    return result;
}

// A media list reply {name: md5} of any of the four kinds (they share one wire form).
inline QByteArray mediaList(const QList<QPair<QString, QByteArray>>& entries)
{
    protobuf_Data::Video_Update2 list;
    for (const auto& entry : entries) {
        protobuf_Data::FileName_Md5* item = list.add_video_name_arry();
        item->set_file_name(entry.first.toStdString());
        item->set_file_md5(entry.second.toStdString());
    }
    return bytes(list);
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

inline bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Every file under the folder, as "relative path=content md5".
inline QStringList folderState(const QString& root)
{
    QStringList state;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QStringLiteral("/db/")))
            continue;
        state << QDir(root).relativeFilePath(path) + QLatin1Char('=') + QString::fromLatin1(md5(readFile(path)));
    }
    state.sort();
    return state;
}

// One column of a table, in sn order.
inline QStringList columnOf(const QString& table, const QString& column)
{
    QStringList values;
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.exec(QStringLiteral("select %1 from %2 order by sn").arg(column, table));
    while (query.next())
        values << query.value(0).toString();
    return values;
}

// Every row of a table, as text, in rowid order.
inline QStringList tableRows(const QString& table)
{
    QStringList rows;
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.exec(QStringLiteral("select * from %1 order by rowid").arg(table));
    while (query.next()) {
        QStringList fields;
        for (int i = 0; i < query.record().count(); ++i)
            fields << query.value(i).toString();
        rows << fields.join(QLatin1Char('|'));
    }
    return rows;
}

// The settings, the database and the dispatcher of one slave, kept for the whole test program.
class Slave
{
public:
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        env = SysEnvironment::instance();
        env->init(m_dir.path());
        control = std::make_unique<HallControl>(env);
        env->Refresh_button();
        env->setCenter_control_Ipv4(QStringLiteral("127.0.0.1"));
        return true;
    }

    void stop()
    {
        sync.reset();
        link.reset();
        control.reset();
    }

    // A new link (not started) with the MMCM commands bound to it; the old one goes.
    Helper_Message_Push_Slave* newLink()
    {
        link.reset();
        link = std::make_unique<Helper_Message_Push_Slave>();
        sync = SlaveMode::installCommands(control->dispatch(), env, link.get());
        return link.get();
    }

    // The synchronisation the MMCM command started has ended.
    bool waitForSync(int timeoutMs = 30000) { return sync->waitUntilIdle(timeoutMs); }

    // The queued requests' types; the requests are freed.
    QList<quint32> drainQueue()
    {
        QList<quint32> types;
        for (BaseMessage2* request : link->takeQueued()) {
            types << request->getType();
            delete request;
        }
        return types;
    }

    QString appDir() const { return m_dir.path(); }
    QString path(const QString& relative) const { return m_dir.path() + QLatin1Char('/') + relative; }

    // The name -> MD5 map of a kind, as the synchronisation reads it.
    void setListed(SlaveMedia::Kind kind, const QMap<QString, QByteArray>& listed)
    {
        QMutexLocker locker(&env->recordMapsLock());
        *(env->*SlaveMedia::info(kind).md5Map)() = listed;
    }

    SysEnvironment* env = nullptr;
    std::unique_ptr<HallControl> control;
    std::unique_ptr<Helper_Message_Push_Slave> link;
    std::shared_ptr<Media_Folder_Sync> sync;

private:
    QTemporaryDir m_dir;
};

}  // namespace slavefixture
