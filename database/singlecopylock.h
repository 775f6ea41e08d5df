#pragma once

#include <QDir>
#include <QLockFile>
#include <QString>

// The lock file that keeps a second copy of a program from running: `fileName` in the temporary
// folder. Shared by the programs that run once per machine; each decides what a failure means.
namespace SingleCopyLock {

inline QString path(const QString& fileName)
{
    return QDir::tempPath() + QLatin1Char('/') + fileName;
}

// Takes the lock without waiting. A live copy's lock never goes stale by age, however long it
// has been running; one left by a copy that crashed names a process that is gone, so the next
// start takes it over. On failure `lock.error()` tells why.
inline bool tryLock(QLockFile& lock)
{
    lock.setStaleLockTime(0);
    return lock.tryLock(0);
}

}  // namespace SingleCopyLock
