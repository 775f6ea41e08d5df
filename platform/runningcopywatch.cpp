#include "runningcopywatch.h"

#include "programcontrol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A file as the kernel knows it: its device and inode, which still name a file that was
// replaced, moved or is reached by another name.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

FileId fileId(const QString& path)
{
    FileId id;
    struct stat info {};
    if (!path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0) {
        id.device = info.st_dev;
        id.inode = info.st_ino;
        id.known = true;
    }
    return id;
}

// The program file as the kernel shows a running program's: links resolved.
struct ProgramFile
{
    QString path;
    FileId id;
};

ProgramFile programFile(const QString& program)
{
    const QString canonical = QFileInfo(program).canonicalFilePath();
    return {canonical.isEmpty() ? program : canonical, fileId(program)};
}

// Whether the process runs that file: by its path, also as " (deleted)" once another file has
// taken its place, or by the file itself. False for a process that has ended, and for one whose
// file we may not look at.
bool runs(qint64 pid, const ProgramFile& file)
{
    const QString exe = QStringLiteral("/proc/%1/exe").arg(pid);
    const QString target = QFile::symLinkTarget(exe);
    if (target.isEmpty())
        return false;
    if (target == file.path || target == file.path + QStringLiteral(" (deleted)"))
        return true;
    if (!file.id.known)
        return false;
    const FileId running = fileId(exe);
    return running.known && running.device == file.id.device && running.inode == file.id.inode;
}

qint64 findRunningFile(const ProgramFile& file)
{
    const qint64 self = ::getpid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && pid != self && runs(pid, file))
            return pid;
    }
    return 0;
}

// The process that /proc/locks names as holding an flock() on the file; 0 when none is listed.
// A holder in a process-id namespace we cannot see into is not listed.
qint64 findLockHolder(const FileId& lock)
{
    if (!lock.known)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:131073 0 EOF"; a waiting request reads "1: -> FLOCK".
    // Only an exclusive lock is a copy's guard: a shared one is someone looking, as we do.
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(3) != "WRITE")
            continue;
        const QList<QByteArray> file = fields.at(5).split(':');
        bool pidOk = false, majorOk = false, minorOk = false, inodeOk = false;
        const qint64 pid = fields.at(4).toLongLong(&pidOk);
        if (file.size() != 3 || !pidOk || pid <= 0)
            continue;
        if (file.at(0).toUInt(&majorOk, 16) == ::major(lock.device) && majorOk
            && file.at(1).toUInt(&minorOk, 16) == ::minor(lock.device) && minorOk
            && file.at(2).toULongLong(&inodeOk) == lock.inode && inodeOk)
            return pid;
    }
    return 0;
}

// Whether someone holds the lock, found by asking for a shared one and giving it back at once.
bool lockIsHeld(const QString& lockFile)
{
    const int fd = ::open(QFile::encodeName(lockFile).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Whether the process a descriptor names is still alive: it turns readable when it ends.
bool alive(int pidfd)
{
    struct pollfd entry = {pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

RunningCopyWatch::RunningCopyWatch(QObject* parent) : QObject(parent)
{
}

RunningCopyWatch::~RunningCopyWatch()
{
    cancel();
}

RunningCopyWatch::Result RunningCopyWatch::watch(const QString& program, const QString& lockFile)
{
    cancel();
    const ProgramFile file = programFile(program);
    const qint64 running = findRunningFile(file);
    if (running != 0 && watchProcess(running, [&] { return runs(running, file); }))
        return Watching;
    if (lockFile.isEmpty())
        return NoneRuns;
    const FileId lock = fileId(lockFile);
    const qint64 holder = findLockHolder(lock);
    if (holder != 0 && holder != ::getpid() && watchProcess(holder, [&] { return findLockHolder(lock) == holder; }))
        return Watching;
    return lockIsHeld(lockFile) ? RunsUnseen : NoneRuns;
}

bool RunningCopyWatch::watchProcess(qint64 pid, const std::function<bool()>& stillTheOne)
{
    const int fd = openPidfd(pid);
    // Checked again once pinned and alive: the id may have passed to another program in between.
    if (fd < 0 || !alive(fd) || !stillTheOne()) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    m_fd = fd;
    m_pid = pid;
    // A process file descriptor turns readable when its process ends.
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    return true;
}

void RunningCopyWatch::cancel()
{
    if (m_notifier) {
        // Possibly from inside its own signal: disabled now, deleted later.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pid = 0;
}

void RunningCopyWatch::onReadable()
{
    const qint64 pid = m_pid;
    cancel();
    emit ended(pid);
}
