#ifndef MSG_TERMINAL_MEDIA_H
#define MSG_TERMINAL_MEDIA_H

#include "mediastore.h"
#include "requesthandler.h"

#include <limits>

// What a slave host fetches of the media library: its four media lists (PPT, video, picture,
// RAR), each sent as the terminal record holds it, and the files on them, one whole file per
// reply frame, read from disk as the connection drains.

// The four kinds; defined beside the handlers.
struct PptMedia;
struct VideoMedia;
struct PictureMedia;
struct RarMedia;

// 0x30010007 to 0x3001000a: a terminal's list of one kind. Fetching it clears the kind's
// pending-update bit, and the reply word shows the listed terminal's new mask.
template <typename Kind>
class TerminalMediaList : public RequestHandler
{
public:
    TerminalMediaList(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;
};

// 0x3001000b to 0x3001000e: one file of the kind's media folder, named by its MD5 text.
template <typename Kind>
class TerminalMediaDownload : public RequestHandler
{
public:
    // The largest reply a download sends: what a slave can hold in one byte array. A file whose
    // reply would be larger is refused before reading.
    static constexpr qint64 kMaxReplyBytes = std::numeric_limits<int>::max() - 64;

    TerminalMediaDownload(Tcp_MessagePush_Session* session, int type);

protected:
    void handle(QByteArray& payload) override;

private:
    const MediaStore m_store;
};

extern template class TerminalMediaList<PptMedia>;
extern template class TerminalMediaList<VideoMedia>;
extern template class TerminalMediaList<PictureMedia>;
extern template class TerminalMediaList<RarMedia>;
extern template class TerminalMediaDownload<PptMedia>;
extern template class TerminalMediaDownload<VideoMedia>;
extern template class TerminalMediaDownload<PictureMedia>;
extern template class TerminalMediaDownload<RarMedia>;

class Msg_TM_Update_PPT final : public TerminalMediaList<PptMedia>
{
public:
    using TerminalMediaList::TerminalMediaList;
};

class Msg_TM_Update_Video final : public TerminalMediaList<VideoMedia>
{
public:
    using TerminalMediaList::TerminalMediaList;
};

class Msg_TM_Update_Picture final : public TerminalMediaList<PictureMedia>
{
public:
    using TerminalMediaList::TerminalMediaList;
};

class Msg_TM_Update_RAR final : public TerminalMediaList<RarMedia>
{
public:
    using TerminalMediaList::TerminalMediaList;
};

class Msg_TM_Download_PPT final : public TerminalMediaDownload<PptMedia>
{
public:
    using TerminalMediaDownload::TerminalMediaDownload;
};

class Msg_TM_Download_Video final : public TerminalMediaDownload<VideoMedia>
{
public:
    using TerminalMediaDownload::TerminalMediaDownload;
};

class Msg_TM_Download_Picture final : public TerminalMediaDownload<PictureMedia>
{
public:
    using TerminalMediaDownload::TerminalMediaDownload;
};

class Msg_TM_Download_RAR final : public TerminalMediaDownload<RarMedia>
{
public:
    using TerminalMediaDownload::TerminalMediaDownload;
};

#endif  // MSG_TERMINAL_MEDIA_H
