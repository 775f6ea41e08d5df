#pragma once

#include "slave_media.h"

#include <QThreadPool>

#include <atomic>
#include <memory>

class Helper_Message_Push_Slave;
class SysEnvironment;

// Brings a slave's media folders in step with the lists its master assigned: files of the kind's
// name patterns that are not listed, or whose content has another MD5, are deleted, and every
// listed file, whatever its name, that is not there with its listed MD5 is requested from the
// master. Only a regular file can match its listed MD5: anything else under a listed name is
// fetched again, except a directory, which is left alone. The temporary files of cut-off
// downloads are removed first. Nothing waits for the downloads, but a file already queued or on
// its way (same folder, name and MD5) is not asked for again, so runs that follow each other
// while downloads are under way fetch each missing file once.
//
// start() runs it on a thread of its own: hashing a video of several GB takes many seconds, and
// commands and the hello must not wait for it.
class Media_Folder_Sync
{
public:
    Media_Folder_Sync(SysEnvironment* env, Helper_Message_Push_Slave* link);
    // Ends a running synchronisation at its next piece and waits for it.
    ~Media_Folder_Sync();

    // The four, on the synchronisation's thread, one run after the other; a start while a run
    // waits for its turn adds none.
    void start();
    // The temporary files of cut-off downloads in the four folders go, on the same thread.
    void startLeftoverCleanup();
    // Waits until nothing runs or waits; false when the time ran out.
    bool waitUntilIdle(int timeoutMs);
    // The program ends: what runs gives up without deleting anything more, what waits is
    // dropped. False when it had not ended within the time.
    bool stop(int timeoutMs);

    // The work itself, on the calling thread.
    void syncPptFolder() { sync(SlaveMedia::Kind::Ppt); }
    void syncVideoFolder() { sync(SlaveMedia::Kind::Video); }
    void syncPictureFolder() { sync(SlaveMedia::Kind::Picture); }
    void syncRarFolder() { sync(SlaveMedia::Kind::Rar); }
    // The four, in the order PPT, Video, Picture, RAR.
    void syncAll();
    void sync(SlaveMedia::Kind kind);
    void removeLeftovers();

private:
    class Downloads;

    // The kind's folder; empty when its setting is (that would name the program's own folder).
    QString folderOf(SlaveMedia::Kind kind) const;
    void ask(SlaveMedia::Kind kind, const QString& folder, const QString& name, const QByteArray& md5);

    SysEnvironment* m_env;
    // Shared with the requests, which may end after this object.
    std::shared_ptr<Downloads> m_downloads;
    Helper_Message_Push_Slave* m_link;
    QThreadPool m_thread;
    std::atomic<bool> m_runWaiting{false};
    std::atomic<bool> m_cancel{false};
};
