#include "singlecopylock.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString procPath(qint64 pid, const char* entry)
{
    return QStringLiteral("/proc/%1%2").arg(pid).arg(QLatin1String(entry));
}

QString programName(const QString& exeLink)
{
    return QFileInfo(QFileInfo(exeLink).symLinkTarget()).fileName();
}

// A running process of this user that runs a program of the same file name as this one. The
// lock holds the holder's pid alone, and a pid can be reused.
bool liveCopyOfThisUser(qint64 pid)
{
    struct stat info {};
    if (pid <= 0 || ::stat(QFile::encodeName(procPath(pid, "")).constData(), &info) != 0 || info.st_uid != ::geteuid())
        return false;
    const QString holder = programName(procPath(pid, "/exe"));
    return !holder.isEmpty() && holder == programName(QStringLiteral("/proc/self/exe"));
}

// Why the lock at `path` could not be taken, when no live copy of this user holds it.
QString failureReason(const QLockFile& lock, const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("the folder %1 does not exist").arg(folder);
    switch (lock.error()) {
    case QLockFile::PermissionError:
        return QStringLiteral("no permission to create it in %1").arg(folder);
    case QLockFile::LockFailedError: {
        qint64 pid = 0;
        QString host;
        QString application;
        if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0)
            return QStringLiteral("it exists and cannot be read or removed");
        if (::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            return QStringLiteral("process %1 of another user or program holds it").arg(pid);
        return QStringLiteral("process %1, which has ended, left it and it cannot be removed").arg(pid);
    }
    default:
        return QStringLiteral("it could not be written");
    }
}

}  // namespace

SingleCopyLock::SingleCopyLock(const QString& name) : m_path(path(name)), m_lock(m_path)
{
}

QString SingleCopyLock::path(const QString& name)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime) + QLatin1Char('/') + name + QStringLiteral(".lock");
    // Not QDir::tempPath(): for a missing folder it gives the empty text, and the lock would
    // land in the root folder.
    QString temp = qEnvironmentVariable("TMPDIR");
    if (temp.isEmpty())
        temp = QStringLiteral("/tmp");
    return QDir::cleanPath(temp) + QLatin1Char('/') + name + QStringLiteral("-%1.lock").arg(::geteuid());
}

SingleCopyLock::Outcome SingleCopyLock::take()
{
    // A live copy's lock never goes stale by age, however long it has been running; one whose
    // process has ended is taken over.
    m_lock.setStaleLockTime(0);
    if (m_lock.tryLock(0))
        return Held;
    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock.error() == QLockFile::LockFailedError && m_lock.getLockInfo(&pid, &host, &application)
        && liveCopyOfThisUser(pid))
        return AnotherCopyRuns;
    qWarning().noquote() << QStringLiteral("Single-copy lock %1 not taken: %2; running without it")
                                .arg(m_path, failureReason(m_lock, m_path));
    return Unguarded;
}
