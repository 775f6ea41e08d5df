/*
 * Gathers the per-kind table behind the slave's PPT, video, picture and RAR handling, the list
 * message that stores a master's list, and the download message that writes one file. A download
 * reply's payload is read in protocol buffer wire format by DownloadReplyReader as it arrives.
 * Top-level field 3 is the file: its bytes are hashed and written through a WholeFile::Writer, and
 * every other field is skipped. Each reply goes through replyBegins, then replyBytes, then
 * replyCut or replyEnds. Only replyEnds commits the file, and only with the reply wholly parsed, a
 * set folder, a plain name and an MD5 equal to the one asked for.
 */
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

#include <algorithm>

namespace SlaveMedia {

namespace {

// Checks the list by parsing it as the kind's message type and writes it back out in that type's
// serialized form. Returns false if either step fails.
template <typename List>
bool reserializeList(const QByteArray& payload, QByteArray& stored)
{
    List list;
    return MessageIo::parse(list, payload) && MessageIo::serialize(list, stored);
}

// The MD5 goes into the request as given, which is the hex text that replyEnds compares against,
// not raw digest bytes. The name goes in as UTF-8.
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

// info() indexes these rows by int(kind), and they follow kinds()'s order: PPT, Video, Picture,
// RAR. Each row ties a kind to its message types, its folder setting and list key, its log texts,
// and the template instances that pack, re-serialize and build its requests.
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
    // kind must be one of the four values that have a row.
    return kKinds[int(kind)];
}

const QVector<Kind>& kinds()
{
    static const QVector<Kind> order{Kind::Ppt, Kind::Video, Kind::Picture, Kind::Rar};
    return order;
}

void DownloadReplyReader::begin(quint64 length)
{
    // Reading starts at a tag with the whole payload left to read; groups left open by an earlier
    // reply are forgotten.
    m_state = State::Tag;
    m_payloadLeft = length;
    m_value = 0;
    m_varintBytes = 0;
    m_field = 0;
    m_fieldLeft = 0;
    m_groups.clear();
}

bool DownloadReplyReader::varintByte(quint8 byte, int maxBytes)
{
    // A varint longer than maxBytes fails the reply.
    if (m_varintBytes == maxBytes) {
        fail();
        return false;
    }
    // Seven bits per byte, lowest group first: bytes 0x96 0x01 give 0x16 + (1 << 7) = 150.
    m_value |= quint64(byte & 0x7F) << (7 * m_varintBytes);
    ++m_varintBytes;
    return (byte & 0x80) == 0;
}

void DownloadReplyReader::fieldHead(quint32 tag)
{
    // The wire type is in the low three bits and the field number above them: tag 0x1A is field 3,
    // type 2, the length-delimited form a file uses.
    m_field = tag >> 3;
    switch (tag & 7) {
    case 0:
        m_state = State::Varint;
        break;
    case 1:
    case 5:
        // Fixed 64- and 32-bit values are skipped as 8 or 4 bytes, failing at once when fewer
        // bytes remain in the payload.
        m_fieldLeft = (tag & 7) == 1 ? 8 : 4;
        m_state = m_fieldLeft <= m_payloadLeft ? State::Skip : State::Failed;
        break;
    case 2:
        m_state = State::Length;
        break;
    case 3:
        // A group is passed over whole, whatever fields it holds.
        if (m_groups.size() >= std::size_t(kMaxGroupDepth))
            fail();
        else
            m_groups.push_back(m_field);
        break;
    case 4:
        // An end-group must close the innermost open group, with the same field number. Wire types
        // 6 and 7 fail.
        if (m_groups.empty() || m_groups.back() != m_field)
            fail();
        else
            m_groups.pop_back();
        break;
    default:
        fail();
    }
}

bool DownloadReplyReader::take(const char* data, std::size_t size)
{
    // More bytes than the payload has left fail the reader, and then none of this piece is read.
    if (size > m_payloadLeft)
        fail();
    while (size > 0 && m_state != State::Failed) {
        // Inside a field's value, as many bytes as it still needs are taken at once. Only a file
        // field's bytes go to fileBytes.
        if (m_state == State::Skip || m_state == State::File) {
            const std::size_t piece = std::size_t(std::min<quint64>(size, m_fieldLeft));
            if (m_state == State::File && fileBytes)
                fileBytes(data, piece);
            data += piece;
            size -= piece;
            m_payloadLeft -= piece;
            m_fieldLeft -= piece;
            if (m_fieldLeft == 0)
                m_state = State::Tag;
            continue;
        }
        const quint8 byte = quint8(*data);
        ++data;
        --size;
        --m_payloadLeft;
        // Tags are 32-bit varints, lengths and numbers 64-bit ones.
        if (!varintByte(byte, m_state == State::Tag ? 5 : 10))
            continue;
        const quint64 value = m_value;
        m_value = 0;
        m_varintBytes = 0;
        if (m_state == State::Tag) {
            // A tag of 0 and a tag wider than 32 bits both fail.
            if (value == 0 || value > 0xFFFFFFFFu)
                fail();
            else
                fieldHead(quint32(value));
        } else if (m_state == State::Varint) {
            // A varint field's value is not needed; reading goes on at the next tag.
            m_state = State::Tag;
        } else if (value > m_payloadLeft) {
            fail();
        } else {
            m_fieldLeft = value;
            // Only field 3 outside any group is the file. fileStarts is called even for an empty
            // one, so an empty file field still replaces an earlier one.
            const bool file = m_field == 3 && m_groups.empty();
            if (file && fileStarts)
                fileStarts();
            m_state = value == 0 ? State::Tag : file ? State::File : State::Skip;
        }
    }
    return m_state != State::Failed;
}

bool DownloadReplyReader::complete() const
{
    // Complete only at a field boundary, with the whole payload read and every group closed. A
    // failed reader is never complete.
    return m_state == State::Tag && m_varintBytes == 0 && m_payloadLeft == 0 && m_groups.empty();
}

bool isPlainFileName(const QString& name)
{
    // Accepts only a name for an entry directly inside the folder: no separator of either kind, no
    // dot entries, and none of the writer's temporary names.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && !WholeFile::isTemporaryName(name);
}

QByteArray md5Text(const char* data, qsizetype size)
{
    // toHex gives lower-case hex, the form replyEnds compares the listed MD5 against.
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(data, int(size));
    return hash.result().toHex();
}

Msg_File_Download* newDownload(Kind kind, Helper_Message_Push_Slave* link)
{
    // Returns a new object for the kind; nullptr only for a value outside the four.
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
    // A payload that does not parse stores nothing, so the previous list stays; the method returns
    // 0 as it does on success.
    if (!kind.reserializeList(payload, stored)) {
        emit changeStatusTip(QString::fromUtf8(kind.listFailed));
        return 0;
    }
    // An empty list is the master's list too: the next synchronisation empties the folder.
    Helper_Sql::instance()->updateConfig(QLatin1String(kind.listKey), stored, QString(), 1);
    if (kind.signalsDownload)
        emit Download_Media_File();
    emit changeStatusTip(QString::fromUtf8(kind.listStored));
    // Follow-up requests are made only after a list has been stored.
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
    // The reader is a member, and its callbacks are bound to this object.
    m_reader.fileStarts = [this] { fileStarts(); };
    m_reader.fileBytes = [this](const char* data, std::size_t size) { fileBytes(data, size); };
}

void Msg_File_Download::buildRequest(const QString& fileName, const QByteArray& md5)
{
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(m_kind);
    // Name and MD5 are kept for the path and the check when the reply comes. The lambda holds its
    // own copies of both and the request-building function.
    m_fileName = fileName;
    m_md5 = md5;
    setType(kind.downloadType);
    const auto makeRequest = kind.downloadRequest;
    packNamingThisPc(
        [makeRequest, md5, fileName](const OwnCard& card) { return makeRequest(card.ipv4, md5, fileName); });
}

Msg_File_Download::~Msg_File_Download() = default;

QString Msg_File_Download::path() const
{
    // With an unset folder this is "/" followed by the name, which is why no writer is opened
    // then.
    return m_folder + QLatin1Char('/') + m_fileName;
}

int Msg_File_Download::handle(QByteArray& payload)
{
    // A reply read whole takes the same path as a streamed one, as a single piece, and is kept.
    replyBegins(quint64(payload.size()));
    replyBytes(payload.constData(), std::size_t(payload.size()));
    replyEnds(true);
    return 0;
}

void Msg_File_Download::replyBegins(quint64 length)
{
    m_reader.begin(length);
    m_hash.reset();
    m_fileFields = 0;
    m_writeError.clear();
    m_writer.reset();
    // Nothing is opened for a download that is not written anyway (reported at the end).
    if (m_folder.isEmpty() || !SlaveMedia::isPlainFileName(m_fileName))
        return;
    m_writer = std::make_unique<WholeFile::Writer>(path());
    // An open failure leaves its message in m_writeError for replyEnds; the bytes are still
    // hashed.
    if (!m_writer->open(&m_writeError))
        m_writer.reset();
}

void Msg_File_Download::replyBytes(const char* data, std::size_t size)
{
    // Bytes that are no download reply are not written on.
    if (!m_reader.take(data, size))
        m_writer.reset();
}

void Msg_File_Download::fileStarts()
{
    // The first file field uses what replyBegins opened; only a second or later field starts over.
    if (m_fileFields++ == 0)
        return;
    // A later file field replaces the earlier one.
    m_hash.reset();
    // The writer is opened again for the new field; a failure drops it and keeps the error.
    if (m_writer && !m_writer->open(&m_writeError))
        m_writer.reset();
}

void Msg_File_Download::fileBytes(const char* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        // addData takes an int length here, so large pieces are hashed in chunks of at most 1 GiB:
        // a 2.5 GiB piece goes in as 1, 1 and 0.5 GiB.
        const int piece = int(std::min<std::size_t>(size - done, std::size_t(1) << 30));
        m_hash.addData(data + done, piece);
        done += std::size_t(piece);
    }
    // A failed write removes its file; the rest is still hashed and the reply read to its end.
    if (m_writer && m_writer->isOpen())
        m_writer->append(data, qint64(size), &m_writeError);
}

void Msg_File_Download::replyCut()
{
    // A cut is logged only when a writer was open for this download.
    if (m_writer)
        qDebug().noquote() << QStringLiteral("媒体文件下载未完成，不写入文件：") << m_fileName;
    m_writer.reset();
}

void Msg_File_Download::replyEnds(bool keep)
{
    // Removed on every way out but the rename.
    const std::unique_ptr<WholeFile::Writer> writer = std::move(m_writer);
    // A cut or failed reply ends here, with the writer released.
    if (!keep)
        return;
    const SlaveMedia::KindInfo& kind = SlaveMedia::info(m_kind);
    // A reply that stopped mid-field, left bytes unread or failed parsing writes nothing.
    if (!m_reader.complete()) {
        qDebug().noquote() << QStringLiteral("媒体文件下载回复解析失败：") << m_fileName;
        return;
    }
    qDebug().noquote() << QString::fromUtf8(kind.fileReceived) << path();
    if (m_folder.isEmpty()) {
        qDebug().noquote() << QStringLiteral("%1文件夹未设置，不写入文件：").arg(QLatin1String(kind.name)) << m_fileName;
        return;
    }
    if (!SlaveMedia::isPlainFileName(m_fileName)) {
        qDebug().noquote() << QStringLiteral("文件名不合法，不写入文件：") << m_fileName;
        return;
    }
    // No bytes (the master's answer for a file it lacks) or other bytes keep what is there.
    const QByteArray md5 = m_hash.result().toHex();
    // Compared as hex text, so a listed MD5 in upper case never matches.
    if (md5 != m_md5) {
        qDebug().noquote() << QStringLiteral("文件校验失败，不写入文件：") << m_fileName << md5
                           << QStringLiteral("不等于") << m_md5;
        return;
    }
    // Starts from the earlier open or write error, which is logged when the writer is gone or
    // closed; commit may replace it with its own.
    QString error = m_writeError;
    if (!writer || !writer->isOpen() || !writer->commit(&error)) {
        qDebug().noquote() << QStringLiteral("写入文件失败：") << path() << error;
        return;
    }
    // Sent only after a successful commit.
    emit Initialization_Multimedia();
}
