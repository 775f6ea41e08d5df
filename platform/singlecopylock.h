#pragma once

#include <QString>

// Keeps a second copy of a program of the same user from running: an advisory lock on a per-user
// file, which the kernel holds for the process and drops when it ends, however it ends. So a
// lock file left behind never keeps a start out, and two copies started at once cannot both get
// it. Any failure to take the lock is logged and the program runs without it, so a guard is
// never why a PC shows nothing.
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
    ~SingleCopyLock();
    SingleCopyLock(const SingleCopyLock&) = delete;
    SingleCopyLock& operator=(const SingleCopyLock&) = delete;

    // "<name>.lock" in $XDG_RUNTIME_DIR when that is an absolute path to a folder of the running
    // user that no one else may write; otherwise "<name>-<uid>.lock" in $TMPDIR when that is an
    // absolute path, else in /tmp. A relative folder would put the lock under whatever the
    // working directory is; a folder that others may write (or root's run with a user's
    // environment) would let them spoil the guard.
    static QString path(const QString& name);

    // Takes the lock without waiting.
    Outcome take();

private:
    QString failureReason(int error) const;

    QString m_name;
    QString m_path;
    int m_fd = -1;
};
