/*
 * Keeps each of a terminal's four media lists in two forms: the serialized protobuf bytes and a
 * map from name to digest. It also keeps a mask of update bits. Loading parses the bytes into the
 * map and stores the bytes as given. Rebuilding serializes the map and loads the result back so
 * both forms agree, then raises that type's update bit. The file-type dispatchers send PPT, video,
 * picture and RAR work to the matching fields and message type, and return false, null or an empty
 * result for any other type.
 */
#include "m_terminal.h"

#include "manager_mediashow.pb.h"

#include <string>

namespace {

// Rebuilds a name-to-digest map from a serialized list; Entries yields the list's elements.
template <typename List, typename Entries>
void loadList(const QByteArray& bytes, QByteArray& stored, M_Terminal::MediaMap& map, Entries entries)
{
    // Empty bytes leave the map unchanged, but the stored bytes are still replaced. Non-empty
    // bytes clear the map first, so bytes that fail to parse leave an empty map.
    if (!bytes.isEmpty()) {
        map.clear();
        List list;
        if (list.ParseFromArray(bytes.constData(), bytes.size())) {
            for (const protobuf_Data::FileName_Md5& entry : entries(list)) {
                const std::string& name = entry.file_name();
                const std::string& md5 = entry.file_md5();
                // insert replaces the digest of a name already present, so a repeated name keeps
                // the digest of its last entry.
                map.insert(QString::fromUtf8(name.data(), int(name.size())),
                           QByteArray(md5.data(), int(md5.size())));
            }
        }
    }
    // The input bytes are stored as given rather than re-serialized, so they can differ from what
    // the map would serialize to.
    stored = bytes;
}

template <typename List, typename Add>
QByteArray serializeList(const M_Terminal::MediaMap& map, Add add)
{
    List list;
    // Entries are added in the map's iteration order.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        protobuf_Data::FileName_Md5* entry = add(list);
        // Names are written as UTF-8, which is how loadList reads them back.
        entry->set_file_name(it.key().toStdString());
        // The digest bytes are copied raw with an explicit length, so zero bytes inside them are
        // kept.
        entry->set_file_md5(it.value().constData(), size_t(it.value().size()));
    }
    std::string out;
    list.SerializeToString(&out);
    return QByteArray(out.data(), int(out.size()));
}

}

M_Terminal::M_Terminal(QObject* parent)
    : QObject(parent)
{
}

M_Terminal::~M_Terminal() = default;

quint32 M_Terminal::raiseUpdateBits(quint32 bits)
{
    // Bits are ORed into the mask and the new mask is returned. With a mask of 0x5, raising 0x2
    // gives 0x7.
    const quint32 mask = quint32(m_updateIdArray) | bits;
    m_updateIdArray = mask;
    return mask;
}

quint32 M_Terminal::clearUpdateBits(quint32 bits)
{
    // Only the given bits are cleared. With a mask of 0x7, clearing 0x4 gives 0x3.
    const quint32 mask = quint32(m_updateIdArray) & ~bits;
    m_updateIdArray = mask;
    return mask;
}

void M_Terminal::loadPictureArray(const QByteArray& list)
{
    // The lambda returns a reference to the repeated field, so loadList iterates the message
    // without copying the field.
    loadList<protobuf_Data::Picture_Update2>(list, m_pictureArray, m_pictureMap,
        [](const protobuf_Data::Picture_Update2& l) -> const auto& { return l.picture_name_arry(); });
}

void M_Terminal::loadVideoArray(const QByteArray& list)
{
    loadList<protobuf_Data::Video_Update2>(list, m_videoArray, m_videoMap,
        [](const protobuf_Data::Video_Update2& l) -> const auto& { return l.video_name_arry(); });
}

void M_Terminal::loadPptArray(const QByteArray& list)
{
    loadList<protobuf_Data::PPT_Update2>(list, m_pptArray, m_pptMap,
        [](const protobuf_Data::PPT_Update2& l) -> const auto& { return l.ppt_name_arry(); });
}

void M_Terminal::loadRarArray(const QByteArray& list)
{
    loadList<protobuf_Data::RAR_Update2>(list, m_rarArray, m_rarMap,
        [](const protobuf_Data::RAR_Update2& l) -> const auto& { return l.rar_name_arry(); });
}

// Returns a pointer into this object that stays valid while the object lives, or null for an
// unknown type.
M_Terminal::MediaMap* M_Terminal::mediaMap(int fileType)
{
    switch (fileType) {
    case PptFile: return &m_pptMap;
    case VideoFile: return &m_videoMap;
    case PictureFile: return &m_pictureMap;
    case RarFile: return &m_rarMap;
    default: return nullptr;
    }
}

QByteArray M_Terminal::mediaArray(int fileType) const
{
    switch (fileType) {
    case PptFile: return m_pptArray;
    case VideoFile: return m_videoArray;
    case PictureFile: return m_pictureArray;
    case RarFile: return m_rarArray;
    default: return QByteArray();
    }
}

// Returns false only for an unknown type; a known type still returns true when its bytes fail to
// parse.
bool M_Terminal::loadMediaArray(int fileType, const QByteArray& list)
{
    switch (fileType) {
    case PptFile: loadPptArray(list); return true;
    case VideoFile: loadVideoArray(list); return true;
    case PictureFile: loadPictureArray(list); return true;
    case RarFile: loadRarArray(list); return true;
    default: return false;
    }
}

// Depends only on the map passed in; an unknown type gives a null array.
QByteArray M_Terminal::serializeMediaMap(int fileType, const MediaMap& map)
{
    switch (fileType) {
    case PptFile:
        return serializeList<protobuf_Data::PPT_Update2>(map,
            [](protobuf_Data::PPT_Update2& l) { return l.add_ppt_name_arry(); });
    case VideoFile:
        return serializeList<protobuf_Data::Video_Update2>(map,
            [](protobuf_Data::Video_Update2& l) { return l.add_video_name_arry(); });
    case PictureFile:
        return serializeList<protobuf_Data::Picture_Update2>(map,
            [](protobuf_Data::Picture_Update2& l) { return l.add_picture_name_arry(); });
    case RarFile:
        return serializeList<protobuf_Data::RAR_Update2>(map,
            [](protobuf_Data::RAR_Update2& l) { return l.add_rar_name_arry(); });
    default:
        return QByteArray();
    }
}

bool M_Terminal::rebuildMediaArray(int fileType)
{
    MediaMap* map = mediaMap(fileType);
    if (!map)
        return false;
    // Serializing and then loading keeps the stored bytes and the map in step. An empty map
    // serializes to empty bytes, which loadList stores while leaving the map unchanged.
    loadMediaArray(fileType, serializeMediaMap(fileType, *map));
    // File type n raises bit n-1: with type 3, 1u << 2 = 0x4.
    raiseUpdateBits(1u << (fileType - 1));
    return true;
}
