#include "singleinstance.h"

#include "instancelockpath.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The name of the guard's socket: the temporary folder itself (its device and inode, whatever
// spelling of its path) and the program's key. Empty when the folder cannot be looked at or the
// key leaves no room. Readable in /proc/net/unix, like the lock file's name in the folder.
QByteArray guardName(const QString& key)
{
    struct stat folder {};
    if (::stat(QFile::encodeName(QDir::tempPath()).constData(), &folder) != 0)
        return QByteArray();
    const QByteArray name = QByteArrayLiteral(".single_instance_") + key.toUtf8() + '.'
                            + QByteArray::number(quint64(folder.st_dev), 16) + '.'
                            + QByteArray::number(quint64(folder.st_ino), 16);
    // The first byte of sun_path stays 0: that makes the name abstract.
    return name.size() < int(sizeof(sockaddr_un::sun_path)) ? name : QByteArray();
}

enum class Hold
{
    Taken,          // this copy holds the name now
    HeldElsewhere,  // a live process holds it
    Unavailable,    // no name to be had (an unreadable folder, no socket)
};

// Binds an abstract Unix socket under the name: bind() either takes a free name or fails, in one
// step, so two copies starting together cannot both take it. Any user may bind it, so root's copy
// sees a user's and the other way round. The kernel frees the name with the socket's last
// descriptor, however its holder ends, and nothing of it stays on disk or in the kernel's tables.
// Never listened on: nobody can connect to it.
Hold takeName(const QByteArray& name, int* fd)
{
    if (name.isEmpty())
        return Hold::Unavailable;
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0)
        return Hold::Unavailable;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.constData(), std::size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
    if (::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        *fd = socketFd;
        return Hold::Taken;
    }
    const int bindError = errno;
    ::close(socketFd);
    return bindError == EADDRINUSE ? Hold::HeldElsewhere : Hold::Unavailable;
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
        // A copy started while the lock file could not be used holds the name alone and runs
        // still. Without a name to be had, the lock carries the guard by itself.
        if (takeName(guardName(m_key), &m_nameFd) == Hold::HeldElsewhere) {
            release();
            return false;
        }
        return true;
    }

    // No lock file possible here: the name alone.
    if (takeName(guardName(m_key), &m_nameFd) == Hold::HeldElsewhere)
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
    if (m_nameFd >= 0) {
        ::close(m_nameFd);
        m_nameFd = -1;
    }
    if (m_lockFd >= 0) {
        ::flock(m_lockFd, LOCK_UN);
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}
