#include "singlecopylock.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The lock's folder, held open so that the file is made in the folder that was checked, and
// the file's name in it.
struct LockPlace
{
    QString folder;
    QString file;
    int folderFd = -1;  // -1 when the folder cannot be opened
    int folderError = 0;
};

int openFolder(const QString& folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The runtime folder guards only when it is ours alone: a folder of another user (root run with
// a user's environment, say) or one that others may write would let them hold or replace the
// lock file.
bool isOwnPrivateFolder(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

LockPlace lockPlace(const QString& name)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) {
        const int fd = openFolder(runtime);
        if (fd >= 0 && isOwnPrivateFolder(fd))
            return {QDir::cleanPath(runtime), name + QStringLiteral(".lock"), fd, 0};
        if (fd >= 0)
            ::close(fd);
    }
    // Not QDir::tempPath(): for a missing folder it gives the empty text, and the lock would
    // land in the root folder.
    QString temp = qEnvironmentVariable("TMPDIR");
    if (!QDir::isAbsolutePath(temp))
        temp = QStringLiteral("/tmp");
    temp = QDir::cleanPath(temp);
    const int fd = openFolder(temp);
    return {temp, name + QStringLiteral("-%1.lock").arg(::geteuid()), fd, fd < 0 ? errno : 0};
}

// A lock file of our own that we may not read (made under a restrictive umask by an older copy):
// readable again, through a descriptor that does not follow links, and opened anew from it.
// -1 with errno EACCES for anything else.
int reopenOwnFile(int folderFd, const QByteArray& file)
{
    const int pathFd = ::openat(folderFd, file.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0)
        return -1;
    int fd = -1;
    struct stat info {};
    if (::fstat(pathFd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(pathFd);
        if (::chmod(self.constData(), 0600) == 0)
            fd = ::open(self.constData(), kFileFlags & ~O_NOFOLLOW);
    }
    ::close(pathFd);
    if (fd < 0)
        errno = EACCES;
    return fd;
}

int openLockFile(int folderFd, const QByteArray& file)
{
    // Twice at most: a file removed between the two opens is made again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(folderFd, file.constData(), kFileFlags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            // Whatever the umask took away: a later copy must be able to open it for reading.
            ::fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::openat(folderFd, file.constData(), kFileFlags);
        if (fd >= 0)
            return fd;
        if (errno == EACCES)
            return reopenOwnFile(folderFd, file);
        if (errno != ENOENT)
            return -1;
    }
    return -1;
}

}  // namespace

SingleCopyLock::SingleCopyLock(const QString& name) : m_name(name)
{
}

SingleCopyLock::~SingleCopyLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString SingleCopyLock::path(const QString& name)
{
    const LockPlace place = lockPlace(name);
    if (place.folderFd >= 0)
        ::close(place.folderFd);
    return place.folder + QLatin1Char('/') + place.file;
}

SingleCopyLock::Outcome SingleCopyLock::take()
{
    const LockPlace place = lockPlace(m_name);
    m_path = place.folder + QLatin1Char('/') + place.file;
    // Never through a link: whoever may write the folder could point it at any file of ours.
    // Not kept across exec, so programs started later do not hold it on.
    const int fd = place.folderFd < 0 ? -1 : openLockFile(place.folderFd, QFile::encodeName(place.file));
    const int openError = place.folderFd < 0 ? place.folderError : errno;
    if (place.folderFd >= 0)
        ::close(place.folderFd);
    QString reason;
    if (fd < 0) {
        reason = failureReason(openError);
    } else {
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            reason = QString::fromLocal8Bit(std::strerror(errno));
        else if (!S_ISREG(info.st_mode))
            reason = QStringLiteral("it is not a regular file");
        // Another user could hold a lock on their own file for as long as they like.
        else if (info.st_uid != ::geteuid())
            reason = QStringLiteral("it belongs to user %1").arg(info.st_uid);
        else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return Held;
        } else if (errno == EWOULDBLOCK) {
            ::close(fd);
            return AnotherCopyRuns;
        } else {
            reason = QStringLiteral("it cannot be locked: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        ::close(fd);
    }
    qWarning().noquote() << QStringLiteral("Single-copy lock %1 not taken: %2; running without it").arg(m_path, reason);
    return Unguarded;
}

// Why the lock file could not be opened.
QString SingleCopyLock::failureReason(int error) const
{
    const QString folder = QFileInfo(m_path).absolutePath();
    struct stat info {};
    const bool exists = ::lstat(QFile::encodeName(m_path).constData(), &info) == 0;
    if (error == ELOOP || (exists && S_ISLNK(info.st_mode)))
        return QStringLiteral("it is a symbolic link, which is not followed");
    if (error == ENOENT || error == ENOTDIR)
        return QStringLiteral("the folder %1 does not exist").arg(folder);
    if (exists && info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (error == EACCES && !exists)
        return QStringLiteral("no permission to create it in %1").arg(folder);
    return QString::fromLocal8Bit(std::strerror(error));
}
