#include "singleinstance.h"

#include "instancelockpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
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

// The semaphore's key, from the temporary folder itself (whatever spelling of its path) and the
// program's key; IPC_PRIVATE when the folder cannot be looked at. Not ftok(): it keeps only 16 bits
// of a file's inode number, which a new file takes over from deleted ones, so an object of another
// folder, or one long gone, would turn up under the key.
key_t presenceKey(const QString& key)
{
    struct stat folder {};
    if (::stat(QFile::encodeName(QDir::tempPath()).constData(), &folder) != 0)
        return IPC_PRIVATE;
    quint32 hash = 2166136261u;
    const auto mix = [&hash](const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            hash ^= static_cast<const unsigned char*>(data)[i];
            hash *= 16777619u;
        }
    };
    const quint64 device = folder.st_dev;
    const quint64 inode = folder.st_ino;
    const QByteArray name = key.toUtf8();
    mix(&device, sizeof device);
    mix(&inode, sizeof inode);
    mix(name.constData(), std::size_t(name.size()));
    return hash == quint32(IPC_PRIVATE) ? key_t(1) : static_cast<key_t>(hash);
}

enum class Presence
{
    Taken,          // this copy holds it now
    HeldElsewhere,  // a live copy holds it
    Unavailable,    // no semaphore to be had (a foreign one at the key, the system's limit)
};

// The semaphore's value counts its holders: taken only while it is zero, both in one step, so two
// copies starting together cannot both take it; SEM_UNDO has the kernel take a holder's count back
// however that copy ends. Made for every user: root's copy must see a user's and the other way
// round. The set stays when its holder ends, like the lock file, at zero.
Presence takePresence(key_t key, int* id)
{
    if (key == IPC_PRIVATE)
        return Presence::Unavailable;
    const int set = ::semget(key, 1, IPC_CREAT | 0666);
    if (set < 0)
        return Presence::Unavailable;
    sembuf steps[2] {};
    steps[0].sem_num = 0;
    steps[0].sem_op = 0;
    steps[0].sem_flg = IPC_NOWAIT;
    steps[1].sem_num = 0;
    steps[1].sem_op = 1;
    steps[1].sem_flg = SEM_UNDO | IPC_NOWAIT;
    int rc;
    do {
        rc = ::semop(set, steps, 2);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        *id = set;
        return Presence::Taken;
    }
    return errno == EAGAIN ? Presence::HeldElsewhere : Presence::Unavailable;
}

void givePresenceBack(int id)
{
    sembuf step {};
    step.sem_num = 0;
    step.sem_op = -1;
    step.sem_flg = SEM_UNDO | IPC_NOWAIT;
    ::semop(id, &step, 1);
}

}  // namespace

SingleInstance::SingleInstance(const QString& key)
    : m_key(key)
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
        // A copy started while the lock file could not be used holds the semaphore alone and runs
        // still. Without a semaphore to be had, the lock carries the guard by itself.
        if (takePresence(presenceKey(m_key), &m_presenceId) == Presence::HeldElsewhere) {
            release();
            return false;
        }
        return true;
    }

    // No lock file possible here: the semaphore alone.
    const Presence presence = takePresence(presenceKey(m_key), &m_presenceId);
    if (presence == Presence::HeldElsewhere)
        return false;
    struct stat info {};
    if (::lstat(lockPath.constData(), &info) == 0)
        qWarning().noquote()
            << QStringLiteral("Single-instance lock file %1 exists but cannot be opened (%2), so this copy runs "
                              "without the guard and another copy may run beside it; remove the file (as its "
                              "owner, uid %3, or as root) while no copy runs, and the next start makes it anew, "
                              "open to every user.")
                   .arg(path, unusableReason(info, openError))
                   .arg(info.st_uid);
    return true;
}

void SingleInstance::release()
{
    if (m_presenceId >= 0) {
        givePresenceBack(m_presenceId);
        m_presenceId = -1;
    }
    if (m_lockFd >= 0) {
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}
