#include "msg_media_library.h"

#include "helper_sql.h"
#include "message_io.h"
#include "sysenvironment.h"
#include "wholefile.h"

#include "manager_mediashow.pb.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <string>

namespace {

// Parts of a distribution list text; an empty text has none.
QStringList listParts(const QString& list)
{
    return list.isEmpty() ? QStringList() : list.split(QLatin1Char(','));
}

// The parts of `from` that `other` lacks, compared as text, in order, duplicates kept.
QStringList partsMissingFrom(const QStringList& from, const QStringList& other)
{
    QStringList missing;
    for (const QString& part : from) {
        if (!other.contains(part))
            missing.append(part);
    }
    return missing;
}

// A file written through a temporary one and renamed into place, so a failed write leaves the
// earlier file (or none) rather than a partial one; never through a link planted under its name.
// What earlier uploads cut off by a kill or a power cut left in the folder goes first.
bool writeWhole(const QString& path, const std::string& bytes)
{
    WholeFile::removeLeftovers(QFileInfo(path).path());
    QString error;
    if (!WholeFile::write(path, bytes.data(), qint64(bytes.size()), &error)) {
        qWarning().noquote() << QStringLiteral("多媒体文件写入失败：") << path << error;
        return false;
    }
    return true;
}

}  // namespace

// ---- registration ----

Msg_File_Check::Msg_File_Check(Tcp_MessagePush_Session* session, int type)
    : MediaLibraryHandler(session, type, QStringLiteral("Msg_Check_File"))
{
}

void Msg_File_Check::handle(QByteArray& payload)
{
    protobuf_Data::Check_File request;
    protobuf_Data::Check_File2 answer;
    if (parseOrReject(request, payload)) {
        qDebug().noquote() << QStringLiteral("============检查文件状态开始=============");
        const QByteArray md5 = QByteArray::fromStdString(request.file_md5());
        if (!MediaStore::isMediaType(request.file_type()) || !MediaStore::isMd5Text(md5)) {
            // A row that no upload could fill (a type or MD5 that names no file) is never made.
            conclude(402);
        } else {
            bool stored = false;
            answer = m_sql->upsertMedia(request, &stored);
            if (!stored) {
                answer.Clear();
                conclude(500);
            } else {
                addToLists(distributionTerminals(MessageIo::text(request.discribute_teminal_array())),
                           request.file_type(), MessageIo::text(request.file_name()), md5);
                conclude(200, QStringLiteral("成功检测多媒体文件状态数据！"));
            }
        }
    }
    reply(answer);
}

// ---- upload ----

Msg_File_Upload::Msg_File_Upload(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_File_Upload")), m_store(m_env->appDir())
{
}

void Msg_File_Upload::handle(QByteArray& payload)
{
    protobuf_Data::File_Upload request;
    protobuf_Data::File_Upload2 answer;
    const bool parsed = MessageIo::parse(request, payload);
    // The parsed request holds its own copy of the file; the frame's copy can go now.
    payload.clear();
    const QByteArray md5 = QByteArray::fromStdString(request.file_md5());
    const QString path = parsed ? m_store.filePath(request.file_type(), md5) : QString();
    if (path.isEmpty()) {
        setReplyStatus(402);
    } else if (!QDir().mkpath(m_store.folderPath(request.file_type()))
               || !writeWhole(path, request.file_bytes())) {
        setReplyStatus(500);
    } else {
        bool marked = false;
        const quint32 sn = m_sql->markMediaUploaded(md5, &marked);
        if (marked) {
            // sn 0: the file was never registered; it is kept all the same, unlisted.
            answer.set_sn(sn);
            setReplyStatus(200);
        } else {
            setReplyStatus(500);
        }
    }
    reply(answer);
}

// ---- listing ----

Msg_File_List_Media::Msg_File_List_Media(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_List_Media_File"))
{
}

void Msg_File_List_Media::handle(QByteArray& payload)
{
    protobuf_Data::File_List request;
    protobuf_Data::File_List2 answer;
    if (parseOrReject(request, payload)) {
        bool listed = false;
        answer = m_sql->queryFileList(request, &listed);
        if (listed)
            conclude(200, QStringLiteral("成功列表查询多媒体文件！"));
        else
            conclude(501);
    }
    reply(answer);
}

// ---- distribution ----

Msg_File_Discribute_Update::Msg_File_Discribute_Update(Tcp_MessagePush_Session* session, int type)
    : MediaLibraryHandler(session, type, QStringLiteral("Msg_Update_Multimedia"))
{
}

void Msg_File_Discribute_Update::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到修改多媒体分发地址消息请求！============");
    protobuf_Data::Discribute_Update request;
    // Always answered with sn 0.
    const protobuf_Data::Discribute_Update2 answer;
    if (parseOrReject(request, payload)) {
        const QByteArray md5 = QByteArray::fromStdString(request.file_md5());
        const QString before = m_sql->mediaTerminals(md5);
        const QString after = MessageIo::text(request.discribute_teminals());
        if (before == after) {
            setReplyStatus(400);
            writeLog(QStringLiteral("Msg_File_Discribute_Update"), 400,
                     QStringLiteral("新旧分发地址相同，无需修改文件分发地址！"));
        } else if (!m_sql->updateMediaTerminals(request)) {
            // Stored first: lists edited for a text that was not kept would disagree with it.
            conclude(500);
        } else {
            // Parts compare as text, so the same terminals in another order edit nothing.
            const QStringList oldParts = listParts(before);
            const QStringList newParts = listParts(after);
            const QString name = MessageIo::text(request.file_name());
            removeFromLists(terminalNumbers(partsMissingFrom(oldParts, newParts)), request.file_type(), name);
            addToLists(terminalNumbers(partsMissingFrom(newParts, oldParts)), request.file_type(), name, md5);
            conclude(200, QStringLiteral("成功更新多媒体文件！"));
        }
    }
    reply(answer);
}

// ---- forbidding ----

Msg_File_Forbidden::Msg_File_Forbidden(Tcp_MessagePush_Session* session, int type)
    : MediaLibraryHandler(session, type, QStringLiteral("Msg_Forbidden_File"))
{
}

void Msg_File_Forbidden::handle(QByteArray& payload)
{
    protobuf_Data::File_Forbidden request;
    if (parseOrReject(request, payload)) {
        if (!m_sql->setMediaForbidden(QByteArray::fromStdString(request.file_md5()))) {
            conclude(500);
        } else {
            removeFromLists(distributionTerminals(MessageIo::text(request.discribute_teminals())),
                            request.file_type(), MessageIo::text(request.file_name()));
            conclude(200, QStringLiteral("成功禁用多媒体文件！"));
        }
    }
    // The request goes back as it was read, a partly parsed one included.
    reply(request);
}

// ---- deletion ----

Msg_File_Delete::Msg_File_Delete(Tcp_MessagePush_Session* session, int type)
    : MediaLibraryHandler(session, type, QStringLiteral("Msg_Delete_File")), m_store(m_env->appDir())
{
}

void Msg_File_Delete::handle(QByteArray& payload)
{
    protobuf_Data::File_Delete request;
    if (parseOrReject(request, payload)) {
        qDebug().noquote() << QStringLiteral("============多媒体文件删除=============");
        const QByteArray md5 = QByteArray::fromStdString(request.file_md5());
        const QString path = m_store.filePath(request.file_type(), md5);
        int removedRows = 0;
        if (path.isEmpty()) {
            conclude(402);
        } else if (!m_sql->deleteMedia(md5, &removedRows)) {
            conclude(500);
        } else {
            // The file goes only with its row: a file kept without one (an upload never
            // registered) is not a library file to delete. A file already gone is no failure.
            if (removedRows > 0)
                QFile::remove(path);
            removeFromLists(distributionTerminals(MessageIo::text(request.discribute_teminals())),
                            request.file_type(), MessageIo::text(request.file_name()));
            conclude(200, QStringLiteral("成功删除多媒体文件！"));
        }
    }
    reply(request);
}
