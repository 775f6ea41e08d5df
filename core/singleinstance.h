#pragma once

#include <QString>

// Keeps one copy of the program per machine (per temporary folder) under a key.
// An flock()ed file in the temporary folder decides, because the kernel drops that lock the
// moment its holder dies. Where no lock file can be used (something else sits at its name), a
// System V semaphore of the same folder and key stands in: it is taken with SEM_UNDO, so the
// kernel gives it back however its holder ends, and a copy that is gone never keeps the next one
// out. Every copy takes both where it can, so a copy of either kind sees the other. The guard is
// one per machine, whoever starts the copy, so every user may open the lock file (mode 0666,
// whatever the umask) and take the semaphore (mode 0666).
class SingleInstance
{
public:
    explicit SingleInstance(const QString& key);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another live copy holds the key; nothing has been created then.
    bool acquire();
    void release();

private:
    QString m_key;
    int m_lockFd = -1;
    // The semaphore set this copy holds, or -1.
    int m_presenceId = -1;
};
