#include "singleinstance.h"

#include "instancelockpath.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SingleInstance::SingleInstance(const QString& key)
    : m_key(key), m_segment(key)
{
}

SingleInstance::~SingleInstance()
{
    release();
}

bool SingleInstance::acquire()
{
    const QByteArray lockPath = QFile::encodeName(instanceLockPath(m_key));
    int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);

    if (fd >= 0) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return false;
        }
        m_lockFd = fd;
        // Holding the lock means no live copy exists: a segment still there is stale.
        // Detaching the last attachment removes it.
        if (m_segment.attach(QSharedMemory::ReadWrite))
            m_segment.detach();
    } else if (m_segment.attach(QSharedMemory::ReadWrite)) {
        // No lock file possible here: fall back to the segment alone.
        m_segment.detach();
        return false;
    }

    // The guard works without the segment too (the lock carries it), so a failed create is
    // not fatal.
    m_segment.create(1, QSharedMemory::ReadWrite);
    return true;
}

void SingleInstance::release()
{
    if (m_segment.isAttached())
        m_segment.detach();
    if (m_lockFd >= 0) {
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}
