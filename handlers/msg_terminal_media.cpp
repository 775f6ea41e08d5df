#include "msg_terminal_media.h"

#include "helper_sql.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "filestream.h"
#include "tcp_messagepush_session.h"

#include "manager_mediashow.pb.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <memory>
#include <string>

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

// A download's file, opened to answer for it: its reply's start and its size, or why not.
struct OpenedFile
{
    enum class State { Open, Missing, Unreadable };
    State state = State::Missing;
    std::unique_ptr<QFile> file;
    QString path;
    // The serialized reply without its file, then the file's tag and length (see openForReply).
    QByteArray prefix;
    qint64 size = 0;
    // Why an existing file could not be opened.
    QString error;
};

// The start of a download's serialized reply: `head` (the reply without its file) followed by the
// tag and length of the file as the length-delimited field `fieldNumber`; the file's bytes follow
// it on the wire. Protobuf writes fields in number order and skips an empty bytes field, so for
// the highest-numbered field this is exactly what serializing the whole message gives.
// Missing when the path is no regular file or its reply would exceed `maxBytes`; Unreadable when
// it is one but cannot be opened (no permission, no descriptor left).
OpenedFile openForReply(const google::protobuf::MessageLite& head, int fieldNumber, const QString& path,
                        qint64 maxBytes)
{
    OpenedFile opened;
    auto file = std::make_unique<QFile>();
    qint64 size = 0;
    QString error;
    switch (openRegularFile(path, *file, &size, &error)) {
    case RegularFileOpen::Opened:
        break;
    case RegularFileOpen::NotRegular:
        // A folder, device or pipe in the file's place is no file to send.
        return opened;
    case RegularFileOpen::Failed:
        if (QFileInfo(path).isFile()) {
            opened.state = OpenedFile::State::Unreadable;
            opened.error = error;
        }
        return opened;
    }
    const qint64 headSize = qint64(head.ByteSizeLong());
    qint64 fieldHead = 0;
    if (size > 0) {
        fieldHead = qint64(WireFormatLite::TagSize(fieldNumber, WireFormatLite::TYPE_BYTES)
                           + CodedOutputStream::VarintSize64(quint64(size)));
    }
    if (size < 0 || headSize > maxBytes || fieldHead + size > maxBytes - headSize) {
        qWarning().noquote() << QStringLiteral("多媒体文件太大，无法发送：") << path << size;
        return opened;
    }

    QByteArray prefix(int(headSize + fieldHead), Qt::Uninitialized);
    auto* at = reinterpret_cast<quint8*>(prefix.data());
    if (!head.SerializeToArray(at, int(headSize)))
        return opened;
    if (size > 0) {
        at = WireFormatLite::WriteTagToArray(fieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, at + headSize);
        CodedOutputStream::WriteVarint64ToArray(quint64(size), at);
    }
    opened.state = OpenedFile::State::Open;
    opened.file = std::move(file);
    opened.path = path;
    opened.prefix = prefix;
    opened.size = size;
    return opened;
}

}  // namespace

// What sets the four kinds apart: their messages, type, mask bit and texts.
struct PptMedia
{
    using ListRequest = protobuf_Data::PPT_Update;
    using DownloadRequest = protobuf_Data::PPT_File_Download;
    using DownloadReply = protobuf_Data::PPT_File_Download2;
    static constexpr int fileType = M_Terminal::PptFile;
    static constexpr quint32 bit = M_Terminal::PptListBit;
    static constexpr bool listAttaches = false;
    static constexpr const char* listReceipt = "==========接收到智能终端PPT文件列表更新消息请求！============";
    static constexpr const char* downloadReceipt = "==========接收到智能终端ＰＰＴ文件下载消息请求！============";
};

struct VideoMedia
{
    using ListRequest = protobuf_Data::Video_Update;
    using DownloadRequest = protobuf_Data::Video_File_Download;
    using DownloadReply = protobuf_Data::Video_File_Download2;
    static constexpr int fileType = M_Terminal::VideoFile;
    static constexpr quint32 bit = M_Terminal::VideoListBit;
    // The one list whose reply word then shows the asking peer's own mask.
    static constexpr bool listAttaches = true;
    static constexpr const char* listReceipt = "==========接收到智能终端视频文件列表更新消息请求！============";
    static constexpr const char* downloadReceipt = "==========接收到智能终端视频文件下载消息请求！============";
};

struct PictureMedia
{
    using ListRequest = protobuf_Data::Picture_Update;
    using DownloadRequest = protobuf_Data::Picture_File_Download;
    using DownloadReply = protobuf_Data::Picture_File_Download2;
    static constexpr int fileType = M_Terminal::PictureFile;
    static constexpr quint32 bit = M_Terminal::PictureListBit;
    static constexpr bool listAttaches = false;
    static constexpr const char* listReceipt = "==========接收到智能终端图片文件列表更新消息请求！============";
    static constexpr const char* downloadReceipt = "==========接收到智能终端图片文件下载消息请求！============";
};

struct RarMedia
{
    using ListRequest = protobuf_Data::RAR_Update;
    using DownloadRequest = protobuf_Data::RAR_File_Download;
    using DownloadReply = protobuf_Data::RAR_File_Download2;
    static constexpr int fileType = M_Terminal::RarFile;
    static constexpr quint32 bit = M_Terminal::RarListBit;
    static constexpr bool listAttaches = false;
    static constexpr const char* listReceipt = "==========接收到智能终端RAR文件列表更新消息请求！============";
    static constexpr const char* downloadReceipt = "==========接收到智能终端RAR文件下载消息请求！============";
};

// ---- lists ----

template <typename Kind>
TerminalMediaList<Kind>::TerminalMediaList(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_TM_Files"))
{
}

template <typename Kind>
void TerminalMediaList<Kind>::handle(QByteArray& payload)
{
    qDebug().noquote() << QString::fromUtf8(Kind::listReceipt);
    typename Kind::ListRequest request;
    QByteArray list;
    if (parseOrReject(request, payload)) {
        const quint32 number = request.ipv4();
        quint32 mask = 0;
        const bool registered = withTerminal(number, [&](M_Terminal& terminal) {
            list = terminal.mediaArray(Kind::fileType);
            mask = terminal.clearUpdateBits(Kind::bit);
            m_session->setUpdateFlags(mask);
        });
        if (registered) {
            m_sql->updateTerminalUpdateIdArray(number, mask);
            conclude(200, QStringLiteral("发送智能终端多媒体文件数据成功！"));
        } else {
            conclude(400, QStringLiteral("发送智能终端多媒体文件数据失败！"));
        }
    }
    replyBytes(list, Kind::listAttaches ? Word::Attach : Word::Keep);
}

// ---- downloads ----

template <typename Kind>
TerminalMediaDownload<Kind>::TerminalMediaDownload(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_TM_Download")), m_store(m_env->appDir())
{
}

template <typename Kind>
void TerminalMediaDownload<Kind>::handle(QByteArray& payload)
{
    using Reply = typename Kind::DownloadReply;
    static_assert(Reply::kFileBytesFieldNumber > Reply::kFileNameFieldNumber
                      && Reply::kFileBytesFieldNumber > Reply::kFileMd5FieldNumber,
                  "the file must be the reply's last field to be appended after the others");

    qDebug().noquote() << QString::fromUtf8(Kind::downloadReceipt);
    typename Kind::DownloadRequest request;
    Reply head;
    OpenedFile opened;
    if (parseOrReject(request, payload)) {
        head.set_file_md5(request.file_md5());
        head.set_file_name(request.file_name());
        const std::string& md5 = request.file_md5();
        const QString md5Text = QString::fromUtf8(md5.data(), int(md5.size()));
        const QString path = m_store.filePath(Kind::fileType, QByteArray::fromRawData(md5.data(), int(md5.size())));
        // The file_name plays no part: the MD5 alone names the file.
        if (!path.isEmpty())
            opened = openForReply(head, Reply::kFileBytesFieldNumber, path, kMaxReplyBytes);
        switch (opened.state) {
        case OpenedFile::State::Open:
            conclude(200, QStringLiteral("成功下载多媒体文件到智能终端！"));
            break;
        case OpenedFile::State::Missing:
            conclude(400, QStringLiteral("文件不存在！文件名是：") + md5Text);
            break;
        case OpenedFile::State::Unreadable:
            // The file is there: saying it is missing would send the operator looking for it.
            qWarning().noquote() << QStringLiteral("多媒体文件无法打开：") << path << opened.error;
            conclude(500, QStringLiteral("文件无法打开！文件名是：%1，原因：%2").arg(md5Text, opened.error));
            break;
        }
    }
    if (opened.file)
        replyWithFile(opened.prefix, std::move(opened.file), opened.path, opened.size, Word::Attach);
    else
        reply(head, Word::Attach);
}

template class TerminalMediaList<PptMedia>;
template class TerminalMediaList<VideoMedia>;
template class TerminalMediaList<PictureMedia>;
template class TerminalMediaList<RarMedia>;
template class TerminalMediaDownload<PptMedia>;
template class TerminalMediaDownload<VideoMedia>;
template class TerminalMediaDownload<PictureMedia>;
template class TerminalMediaDownload<RarMedia>;
