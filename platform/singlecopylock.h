#pragma once

#include <QLockFile>
#include <QString>

// The lock file that keeps a second copy of a program from running. Shared by the programs that
// run once per user session. Only a live copy of the same user keeps a start out: a lock left by
// a process that has ended never does, and any other failure to take the lock is logged and the
// program runs without it, so a guard is never why a PC shows nothing.
class SingleCopyLock
{
public:
    enum Outcome {
        Held,             // this copy holds the lock until the object goes
        AnotherCopyRuns,  // a live copy of this user holds it: end quietly
        Unguarded,        // not taken, and logged why: run all the same
    };

    // `name` without extension, e.g. "corvessa".
    explicit SingleCopyLock(const QString& name);
    SingleCopyLock(const SingleCopyLock&) = delete;
    SingleCopyLock& operator=(const SingleCopyLock&) = delete;

    // "<name>.lock" in $XDG_RUNTIME_DIR when that is set; otherwise "<name>-<uid>.lock" in the
    // temporary folder ($TMPDIR, else /tmp). Either way a folder where each user can remove
    // their own lock, and nothing is written outside it.
    static QString path(const QString& name);

    // Takes the lock without waiting.
    Outcome take();

private:
    QString m_path;
    QLockFile m_lock;
};
