#pragma once

#include "basemessage2.h"
#include "catalogueplan.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>


class SysEnvironment;

// The four media kinds of a slave (presentations, videos, pictures, archives): one table of
// what differs between them, and the list and file-download requests built on it.
namespace SlaveMedia {

enum class Kind { Ppt, Video, Picture, Rar };

// A file-download reply (file_name 1, file_md5 2, file_bytes 3) taken apart in place: every
// field points into the payload, which must outlive it.
struct DownloadReply
{
    QByteArray fileName;
    QByteArray md5;
    const char* bytes = nullptr;
    qsizetype size = 0;
};
// The four kinds share this wire form. A file's bytes are not copied out of the frame: for a large
// file that copy takes about as long as the transfer and doubles the memory a download needs.
bool readDownloadReply(const QByteArray& payload, DownloadReply& reply);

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
// name, whole or not at all: only a 200 reply whose bytes have the requested MD5 replaces what is
// there. The folder is the setting's as it was when the request was made.
class Msg_File_Download : public BaseMessage2
{
    Q_OBJECT
public:
    Msg_File_Download(SlaveMedia::Kind kind, Helper_Message_Push_Slave* link);
    // md5 is the listed lower-case hex text.
    void buildRequest(const QString& fileName, const QByteArray& md5);
    int handle(QByteArray& payload) override;
signals:
    void Initialization_Multimedia();

private:
    bool writeFile(const char* bytes, qsizetype size) const;

    SlaveMedia::Kind m_kind;
    QString m_folder;  // empty when the folder setting is
    QString m_fileName;
    QByteArray m_md5;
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
