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

SingleCopyLock::SingleCopyLock(const QString& name) : m_path(path(name))
{
}

SingleCopyLock::~SingleCopyLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString SingleCopyLock::path(const QString& name)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime) + QLatin1Char('/') + name + QStringLiteral(".lock");
    // Not QDir::tempPath(): for a missing folder it gives the empty text, and the lock would
    // land in the root folder.
    QString temp = qEnvironmentVariable("TMPDIR");
    if (!QDir::isAbsolutePath(temp))
        temp = QStringLiteral("/tmp");
    return QDir::cleanPath(temp) + QLatin1Char('/') + name + QStringLiteral("-%1.lock").arg(::geteuid());
}

SingleCopyLock::Outcome SingleCopyLock::take()
{
    // Never through a link: whoever may write the folder could point it at any file of ours.
    // Not kept across exec, so programs started later do not hold it on.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    QString reason;
    if (fd < 0) {
        reason = failureReason(errno);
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
