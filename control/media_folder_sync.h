#pragma once

#include "slave_media.h"

class Helper_Message_Push_Slave;
class SysEnvironment;

// Brings a slave's media folders in step with the lists its master assigned: files that are not
// listed, or whose content has another MD5, are deleted, and every listed file that is missing
// is requested from the master. Only a regular file can match its listed MD5: anything else
// under a listed name is fetched again, except a directory, which is left alone. Runs on the
// main thread; nothing waits for the downloads.
class Media_Folder_Sync
{
public:
    Media_Folder_Sync(SysEnvironment* env, Helper_Message_Push_Slave* link);

    void syncPptFolder() { sync(SlaveMedia::Kind::Ppt); }
    void syncVideoFolder() { sync(SlaveMedia::Kind::Video); }
    void syncPictureFolder() { sync(SlaveMedia::Kind::Picture); }
    void syncRarFolder() { sync(SlaveMedia::Kind::Rar); }
    // The four, in the order PPT, Video, Picture, RAR.
    void syncAll();
    void sync(SlaveMedia::Kind kind);

private:
    SysEnvironment* m_env;
    Helper_Message_Push_Slave* m_link;
};
