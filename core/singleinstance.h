#pragma once

#include <QSharedMemory>
#include <QString>

// Keeps one copy of the program per machine under a shared-memory key.
// A System V segment outlives a killed process, so the segment alone cannot tell a live copy
// from a crashed one: an flock()ed file beside the segment's key file decides, because the
// kernel drops that lock the moment its holder dies. A segment found while holding the lock
// was left behind by a dead copy and is taken over. The guard is one per machine, whoever starts
// the copy, so every user may open the lock file (mode 0666, whatever the umask).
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
    QSharedMemory m_segment;
};
