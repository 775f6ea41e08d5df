#include "slave_media.h"

#include "helper_message_push_slave.h"
#include "helper_sql.h"
#include "message_io.h"
#include "slave_requests.h"
#include "sysenvironment.h"
#include "wholefile.h"

#include "manager_mediashow.pb.h"

#include <QCryptographicHash>
#include <QDebug>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace SlaveMedia {

namespace {

template <typename List>
bool reserializeList(const QByteArray& payload, QByteArray& stored)
{
    List list;
    return MessageIo::parse(list, payload) && MessageIo::serialize(list, stored);
}

template <typename Request>
QByteArray downloadRequest(quint32 ipv4, const QByteArray& md5, const QString& fileName)
{
    Request request;
    request.set_ipv4(ipv4);
    request.set_file_md5(md5.constData(), size_t(md5.size()));
    request.set_file_name(fileName.toUtf8().toStdString());
    return MessageIo::toBytes(request);
}

using namespace protobuf_Data;

const KindInfo kKinds[] = {
    {"PPT", SlaveRequests::kPptList, SlaveRequests::kPptDownload, "_PPT_Array", &SysEnvironment::getPPT,
     &SysEnvironment::pptMd5Map, CataloguePlan::PptFolderExists, "===========接收到PPT列表数据================", "PPT Files Update OK!",
     "PPT Files Update Fail!", true, "===========接收到PPT文件================", "准备下载PPT:",
     &SlaveRequests::packOwnAddress<PPT_Update>, &reserializeList<PPT_Update2>, &downloadRequest<PPT_File_Download>},
    {"Video", SlaveRequests::kVideoList, SlaveRequests::kVideoDownload, "_Video_Array", &SysEnvironment::getVideo,
     &SysEnvironment::videoMd5Map, CataloguePlan::VideoFolderExists, "===========接收到视频列表数据================",
     "Video File Update OK!", "Video Download Fail!", false, "===========接收到视频文件================",
     "准备下载视频:", &SlaveRequests::packOwnAddress<Video_Update>, &reserializeList<Video_Update2>,
     &downloadRequest<Video_File_Download>},
    {"Picture", SlaveRequests::kPictureList, SlaveRequests::kPictureDownload, "_Picture_Array",
     &SysEnvironment::getPicture, &SysEnvironment::pictureMd5Map, CataloguePlan::PictureFolderExists,
     "===========接收到图片列表数据================", "Picture Files Update OK!", "Download Mulitimedia Fail!", true,
     "===========接收到图片文件================", "准备下载图片:", &SlaveRequests::packOwnAddress<Picture_Update>,
     &reserializeList<Picture_Update2>, &downloadRequest<Picture_File_Download>},
    {"RAR", SlaveRequests::kRarList, SlaveRequests::kRarDownload, "_RAR_Array", &SysEnvironment::getRAR,
     &SysEnvironment::rarMd5Map, CataloguePlan::RarFolderExists, "===========接收到RAR列表数据================", "RAR Files Update OK!",
     "RAR Files Download Fail!", true, "===========接收到RAR文件================", "准备下载RAR:",
     &SlaveRequests::packOwnAddress<RAR_Update>, &reserializeList<RAR_Update2>, &downloadRequest<RAR_File_Download>},
};

}  // namespace

const KindInfo& info(Kind kind)
{
    return kKinds[int(kind)];
}

const QVector<Kind>& kinds()
{
    static const QVector<Kind> order{Kind::Ppt, Kind::Video, Kind::Picture, Kind::Rar};
    return order;
}

bool readDownloadReply(const QByteArray& payload, DownloadReply& reply)
{
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const quint8*>(payload.constData()), payload.size());
    for (;;) {
        const quint32 tag = in.ReadTag();
        if (tag == 0)
            return in.ConsumedEntireMessage();
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED || field < 1 || field > 3) {
            if (!WireFormatLite::SkipField(&in, tag))
                return false;
            continue;
        }
        quint32 length = 0;
        if (!in.ReadVarint32(&length))
            return false;
        const void* data = nullptr;
        int available = 0;
        // The payload is one buffer: a field lies in it whole, or the payload was cut short.
        if (length > 0 && (!in.GetDirectBufferPointer(&data, &available) || quint32(available) < length))
            return false;
        const char* at = static_cast<const char*>(data);
        if (field == 1)
            reply.fileName = QByteArray(at, int(length));
        else if (field == 2)
            reply.md5 = QByteArray(at, int(length));
        else {
            reply.bytes = at;
            reply.size = qsizetype(length);
        }
        if (!in.Skip(int(length)))
            return false;
    }
}

bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && !WholeFile::isTemporaryName(name);
}

QByteArray md5Text(const char* data, qsizetype size)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(data, int(size));
    return hash.result().toHex();
}

Msg_File_Download* newDownload(Kind kind, Helper_Message_Push_Slave* link)
{
    switch (kind) {
    case Kind::Ppt:
        return new Msg_PPT_File_Download(link);
    case Kind::Video:
        return new Msg_Video_File_Download(link);
    case Kind::Picture:
        return new Msg_Picture_File_Download(link);
    case Kind::Rar:
        return new Msg_RAR_File_Download(link);
    }
    return nullptr;
}

}  // namespace SlaveMedia

// ---- lists ----

Msg_Media_List::Msg_Media_List(SlaveMedia::Kind kind, Helper_Message_Push_Slave* link)
    : BaseMessage2(link),
      m_kind(kind)
{
}

void Msg_Media_List::buildRequest()
{
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(m_kind);
    kind.packListRequest(*this, kind.listType);
}

int Msg_Media_List::handle(QByteArray& payload)
{
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(m_kind);
    qDebug().noquote() << QString::fromUtf8(kind.listReceived);
    QByteArray stored;
    if (!kind.reserializeList(payload, stored)) {
        emit changeStatusTip(QString::fromUtf8(kind.listFailed));
        return 0;
    }
    // An empty list is the master's list too: the next synchronisation empties the folder.
    Helper_Sql::instance()->updateConfig(QLatin1String(kind.listKey), stored, QString(), 1);
    if (kind.signalsDownload)
        emit Download_Media_File();
    emit changeStatusTip(QString::fromUtf8(kind.listStored));
    requestFollowUps();
    return 0;
}

// ---- file downloads ----

Msg_File_Download::Msg_File_Download(SlaveMedia::Kind kind, Helper_Message_Push_Slave* link)
    : BaseMessage2(link),
      m_kind(kind)
{
    // An unset folder stays unset: a download then writes nothing rather than into the program's
    // own folder.
    const QString setting = (settings->*SlaveMedia::info(kind).folderSetting)();
    if (!setting.isEmpty())
        m_folder = settings->resolveFolder(setting);
}

void Msg_File_Download::buildRequest(const QString& fileName, const QByteArray& md5)
{
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(m_kind);
    m_fileName = fileName;
    m_md5 = md5;
    setType(kind.downloadType);
    packRequest(kind.downloadRequest(SysEnvironment::localIpv4Number(), md5, fileName));
}

int Msg_File_Download::handle(QByteArray& payload)
{
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(m_kind);
    SlaveMedia::DownloadReply reply;
    if (!SlaveMedia::readDownloadReply(payload, reply)) {
        qDebug().noquote() << QStringLiteral("媒体文件下载回复解析失败：") << m_fileName;
        return 0;
    }
    const QString path = m_folder + QLatin1Char('/') + m_fileName;
    qDebug().noquote() << QString::fromUtf8(kind.fileReceived) << path;
    if (m_folder.isEmpty()) {
        qDebug().noquote() << QStringLiteral("%1文件夹未设置，不写入文件：").arg(QLatin1String(kind.name)) << m_fileName;
        return 0;
    }
    if (!SlaveMedia::isPlainFileName(m_fileName)) {
        qDebug().noquote() << QStringLiteral("文件名不合法，不写入文件：") << m_fileName;
        return 0;
    }
    // No bytes (the master's answer for a file it lacks) or other bytes keep what is there.
    const QByteArray md5 = SlaveMedia::md5Text(reply.bytes, reply.size);
    if (md5 != m_md5) {
        qDebug().noquote() << QStringLiteral("文件校验失败，不写入文件：") << m_fileName << md5
                           << QStringLiteral("不等于") << m_md5;
        return 0;
    }
    if (writeFile(reply.bytes, reply.size))
        emit Initialization_Multimedia();
    return 0;
}

bool Msg_File_Download::writeFile(const char* bytes, qsizetype size) const
{
    const QString path = m_folder + QLatin1Char('/') + m_fileName;
    QString error;
    if (!WholeFile::write(path, bytes, size, &error)) {
        qDebug().noquote() << QStringLiteral("写入文件失败：") << path << error;
        return false;
    }
    return true;
}
