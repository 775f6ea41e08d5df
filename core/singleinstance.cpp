#include "singleinstance.h"

#include "instancelockpath.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One copy per machine, whoever starts it: every user must be able to open the file, or a copy
// of a user who cannot runs unguarded beside the one that holds it.
constexpr mode_t kLockFileMode = 0666;

// The umask took bits from the mode the file was made with, or an older copy made it for its
// owner alone: the owner gives them back. Never to a file with another name too: in a folder
// that everyone may write, that could be a hard link to any file of ours.
void openToEveryUser(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid()
        && (info.st_mode & 07777) != kLockFileMode)
        ::fchmod(fd, kLockFileMode);
}

// Never waits, never follows a link, never becomes a controlling terminal.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Opens the lock file, made when missing, and only ever a regular file: another user may put a
// FIFO (whose open would wait for a writer) or anything else at its name in a temporary folder
// that everyone may write. For reading and writing where allowed, else for reading, which flock()
// needs no more than. -1 when it cannot be opened.
int openLockFile(const QByteArray& path)
{
    // Twice at most: a file removed between the look and the open is made again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kLockFileMode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Looked at before it is opened: opening some kinds of file waits or acts.
        struct stat named {};
        if (::lstat(path.constData(), &named) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (!S_ISREG(named.st_mode))
            return -1;
        fd = ::open(path.constData(), O_RDWR | kOpenFlags);
        if (fd < 0 && errno != ENOENT)
            fd = ::open(path.constData(), O_RDONLY | kOpenFlags);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        // Checked again once open: the name may have been given to something else meanwhile.
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
            return fd;
        ::close(fd);
        return -1;
    }
    return -1;
}

// Why the lock file at the name could not be used, in a few words.
QString unusableReason(const struct stat& found, int openError)
{
    switch (found.st_mode & S_IFMT) {
    case S_IFREG:
        return QString::fromLocal8Bit(std::strerror(openError));
    case S_IFLNK:
        return QStringLiteral("it is a symbolic link, which is not followed");
    case S_IFIFO:
        return QStringLiteral("it is a FIFO, not a regular file");
    case S_IFDIR:
        return QStringLiteral("it is a directory, not a regular file");
    case S_IFSOCK:
        return QStringLiteral("it is a socket, not a regular file");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("it is a device, not a regular file");
    default:
        return QStringLiteral("it is not a regular file");
    }
}

}  // namespace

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
    const QString path = instanceLockPath(m_key);
    const QByteArray lockPath = QFile::encodeName(path);
    const int fd = openLockFile(lockPath);
    const int openError = errno;

    if (fd >= 0) {
        openToEveryUser(fd);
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
    } else {
        struct stat info {};
        if (::lstat(lockPath.constData(), &info) == 0)
            qWarning().noquote()
                << QStringLiteral("Single-instance lock file %1 exists but cannot be opened (%2), so this copy runs "
                                  "without the guard and another copy may run beside it; remove the file (as its "
                                  "owner, uid %3, or as root) while no copy runs, and the next start makes it anew, "
                                  "open to every user.")
                       .arg(path, unusableReason(info, openError))
                       .arg(info.st_uid);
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
