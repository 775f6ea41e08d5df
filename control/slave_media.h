#pragma once

#include "basemessage2.h"
#include "catalogueplan.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>


class SysEnvironment;
namespace WholeFile {
class Writer;
}

// The four media kinds of a slave (presentations, videos, pictures, archives): one table of
// what differs between them, and the list and file-download requests built on it.
namespace SlaveMedia {

enum class Kind { Ppt, Video, Picture, Rar };

// Reads a file-download reply (file_name 1, file_md5 2, file_bytes 3; the four kinds share this
// wire form) in pieces as they arrive, holding none of it: the file's bytes go to fileBytes as
// they come, every other field is passed over (the requested name and the listed MD5 are what
// count, not the reply's). Fields may come in any order; a file field that comes again replaces
// the earlier one, as in any protobuf reader, and fileStarts says so each time.
class DownloadReplyReader
{
public:
    std::function<void()> fileStarts;
    std::function<void(const char* data, std::size_t size)> fileBytes;

    // A payload of this many bytes follows.
    void begin(quint64 length);
    // False once the bytes cannot be a download reply; what follows is then ignored.
    bool take(const char* data, std::size_t size);
    // Whether the payload was taken whole and is one reply.
    bool complete() const;

private:
    enum class State { Tag, Length, Varint, Skip, File, Failed };
    static constexpr int kMaxGroupDepth = 100;

    void fail() { m_state = State::Failed; }
    // Adds one byte to the varint being read; true once it is whole.
    bool varintByte(quint8 byte, int maxBytes);
    void fieldHead(quint32 tag);

    State m_state = State::Tag;
    quint64 m_payloadLeft = 0;
    quint64 m_value = 0;
    int m_varintBytes = 0;
    quint32 m_field = 0;
    quint64 m_fieldLeft = 0;
    std::vector<quint32> m_groups;
};

// One per kind, in the order of Kind.
struct KindInfo
{
    const char* name;  // for log lines
    quint32 listType;
    quint32 downloadType;
    const char* listKey;  // the T_Config row of the stored list
    QString (SysEnvironment::*folderSetting)() const;
    QMap<QString, QByteArray>* (SysEnvironment::*md5Map)();
    CataloguePlan::MaskBit folderBit;  // its folder's; mediaPatterns() names the files synchronised
    const char* listReceived;
    const char* listStored;
    const char* listFailed;
    bool signalsDownload;  // the list request emits Download_Media_File()
    const char* fileReceived;
    const char* syncRequest;
    // The kinds share their messages' wire forms, not their classes.
    void (*packListRequest)(BaseMessage2& request, quint32 type);
    bool (*reserializeList)(const QByteArray& payload, QByteArray& stored);
    QByteArray (*downloadRequest)(quint32 ipv4, const QByteArray& md5, const QString& fileName);
};

const KindInfo& info(Kind kind);
// PPT, Video, Picture, RAR: the synchronisation's order.
const QVector<Kind>& kinds();

// A name that stays inside its folder: not empty, not "." or "..", no "/" or "\"; nor a name of
// the writer's temporary kind, which the synchronisation clears away as a leftover.
bool isPlainFileName(const QString& name);
// MD5 of the bytes as lower-case hex text, the form the lists carry.
QByteArray md5Text(const char* data, qsizetype size);

}  // namespace SlaveMedia

// Fetches this terminal's list of one media kind and stores it in its T_Config row; the
// synchronisation reads it after the settings are next loaded.
class Msg_Media_List : public BaseMessage2
{
    Q_OBJECT
public:
    Msg_Media_List(SlaveMedia::Kind kind, Helper_Message_Push_Slave* link);
    void buildRequest();
    int handle(QByteArray& payload) override;
signals:
    void Download_Media_File();

private:
    SlaveMedia::Kind m_kind;
};

class Msg_PPT_Update_List : public Msg_Media_List
{
public:
    explicit Msg_PPT_Update_List(Helper_Message_Push_Slave* link) : Msg_Media_List(SlaveMedia::Kind::Ppt, link) {}
};
class Msg_Video_Update_List : public Msg_Media_List
{
public:
    explicit Msg_Video_Update_List(Helper_Message_Push_Slave* link) : Msg_Media_List(SlaveMedia::Kind::Video, link) {}
};
class Msg_Picture_Update_List : public Msg_Media_List
{
public:
    explicit Msg_Picture_Update_List(Helper_Message_Push_Slave* link)
        : Msg_Media_List(SlaveMedia::Kind::Picture, link)
    {
    }
};
class Msg_RAR_Update_List : public Msg_Media_List
{
public:
    explicit Msg_RAR_Update_List(Helper_Message_Push_Slave* link) : Msg_Media_List(SlaveMedia::Kind::Rar, link) {}
};

// Fetches one media file by its MD5 and writes it into the kind's folder under the requested
// name, whole or not at all: only a sound 200 reply whose bytes have the requested MD5 replaces
// what is there. The folder is the setting's as it was when the request was made. The file's
// bytes go to a temporary file beside it as they arrive, hashed on the way, so a download holds
// a few buffers whatever the file's size; the temporary is renamed onto the name only at the end,
// once every check held, and removed otherwise.
class Msg_File_Download : public BaseMessage2
{
    Q_OBJECT
public:
    Msg_File_Download(SlaveMedia::Kind kind, Helper_Message_Push_Slave* link);
    ~Msg_File_Download() override;
    // md5 is the listed lower-case hex text.
    void buildRequest(const QString& fileName, const QByteArray& md5);
    // A whole payload, taken as if it had arrived in one piece.
    int handle(QByteArray& payload) override;

    bool streamsReply() const override { return true; }
    void replyBegins(quint64 length) override;
    void replyBytes(const char* data, std::size_t size) override;
    void replyEnds(bool keep) override;
    void replyCut() override;
signals:
    void Initialization_Multimedia();

private:
    QString path() const;
    void fileStarts();
    void fileBytes(const char* data, std::size_t size);

    SlaveMedia::Kind m_kind;
    QString m_folder;  // empty when the folder setting is
    QString m_fileName;
    QByteArray m_md5;
    SlaveMedia::DownloadReplyReader m_reader;
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    std::unique_ptr<WholeFile::Writer> m_writer;
    QString m_writeError;
    int m_fileFields = 0;
};

class Msg_PPT_File_Download : public Msg_File_Download
{
public:
    explicit Msg_PPT_File_Download(Helper_Message_Push_Slave* link) : Msg_File_Download(SlaveMedia::Kind::Ppt, link) {}
};
class Msg_Video_File_Download : public Msg_File_Download
{
public:
    explicit Msg_Video_File_Download(Helper_Message_Push_Slave* link)
        : Msg_File_Download(SlaveMedia::Kind::Video, link)
    {
    }
};
class Msg_Picture_File_Download : public Msg_File_Download
{
public:
    explicit Msg_Picture_File_Download(Helper_Message_Push_Slave* link)
        : Msg_File_Download(SlaveMedia::Kind::Picture, link)
    {
    }
};
class Msg_RAR_File_Download : public Msg_File_Download
{
public:
    explicit Msg_RAR_File_Download(Helper_Message_Push_Slave* link) : Msg_File_Download(SlaveMedia::Kind::Rar, link) {}
};

namespace SlaveMedia {
// The kind's download request, not yet built.
Msg_File_Download* newDownload(Kind kind, Helper_Message_Push_Slave* link);
}
