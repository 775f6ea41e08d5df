#pragma once

#include <QString>

// Keeps one copy of the program per machine (per temporary folder) under a key.
// An flock()ed file in the temporary folder decides, because the kernel drops that lock the
// moment its holder dies. Where no lock file can be used (something else sits at its name), an
// abstract Unix socket named after the same folder and key stands in: the kernel frees the name
// with its holder too, however it ends, and keeps nothing of it once it is free, so a copy that is
// gone never keeps the next one out and nothing piles up per folder. The name is seen within one
// network namespace only; the lock file, across them. Every copy takes both where it can, so a
// copy of either kind sees the other. The guard is one per machine, whoever starts the copy, so
// every user may open the lock file (mode 0666, whatever the umask) and bind the name.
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
    // The socket whose name this copy holds, or -1.
    int m_nameFd = -1;
};
