#include "runningcopywatch.h"

#include "programcontrol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <functional>

#include <dirent.h>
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

// Whether someone holds the lock, found by asking for a shared one and giving it back at once.
// Only a regular file is a copy's lock file: a lock on anything else at its name is a stranger's.
bool lockIsHeld(const QString& lockFile)
{
    // Looked at before it is opened: opening some kinds of file acts.
    const QByteArray name = QFile::encodeName(lockFile);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0
                      && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The lock file as /proc/locks may name it. That list gives the device of the filesystem, stat()
// that of the subvolume where a filesystem has several (btrfs): both are kept, the first read from
// the mount the file lies on. Inode numbers repeat across subvolumes (and across the layers of a
// stacked filesystem), so a match by the mount's device is no proof by itself.
struct LockFileId
{
    QString path;
    FileId file;
    dev_t mountDevice = 0;
    bool mountKnown = false;
};

// The device /proc/self/mountinfo gives the mount of that id; false when it is not listed.
bool mountDevice(quint64 mountId, dev_t* device)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    // "36 35 0:40 / /tmp rw,relatime - btrfs /dev/sda2 rw": the mount's id, its parent's, the device.
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        bool idOk = false;
        if (fields.size() < 3 || fields.at(0).toULongLong(&idOk) != mountId || !idOk)
            continue;
        const QList<QByteArray> numbers = fields.at(2).split(':');
        bool majorOk = false, minorOk = false;
        const unsigned major = numbers.value(0).toUInt(&majorOk);
        const unsigned minor = numbers.value(1).toUInt(&minorOk);
        if (numbers.size() != 2 || !majorOk || !minorOk)
            return false;
        *device = ::makedev(major, minor);
        return true;
    }
    return false;
}

// Unknown unless a regular file stands at the name: a copy takes its lock on nothing else (a
// FIFO, a folder, what a link points at), so a lock on any such thing is a stranger's.
LockFileId lockFileId(const QString& path)
{
    LockFileId id;
    id.path = path;
    const QByteArray name = QFile::encodeName(path);
    struct statx info {};
    if (::statx(AT_FDCWD, name.constData(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0
        || (info.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) || !S_ISREG(info.stx_mode))
        return id;
    id.file.device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
    id.file.inode = info.stx_ino;
    id.file.known = true;
    if ((info.stx_mask & STATX_MNT_ID) != 0)
        id.mountKnown = mountDevice(info.stx_mnt_id, &id.mountDevice);
    return id;
}

enum class Holds { Yes, No, Unknown };

// Whether the process has the file open; Unknown when its descriptors are not ours to look at
// (another user's, and we are not root).
Holds holdsOpen(qint64 pid, const FileId& file)
{
    const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* descriptors = ::opendir(folder.constData());
    if (!descriptors)
        return errno == EACCES ? Holds::Unknown : Holds::No;
    Holds result = Holds::No;
    while (const struct dirent* entry = ::readdir(descriptors)) {
        struct stat info {};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(descriptors), entry->d_name, &info, 0) == 0
            && info.st_dev == file.device && info.st_ino == file.inode) {
            result = Holds::Yes;
            break;
        }
    }
    ::closedir(descriptors);
    return result;
}

// The process that /proc/locks names as holding an flock() on the lock file; 0 when none is
// listed. A holder in a process-id namespace we cannot see into is not listed.
qint64 findLockHolder(const LockFileId& lock)
{
    if (!lock.file.known)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    // A holder on the mount's device whose open files we may not look into (another user's).
    qint64 unconfirmed = 0;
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
        const unsigned major = file.at(0).toUInt(&majorOk, 16);
        const unsigned minor = file.at(1).toUInt(&minorOk, 16);
        if (!majorOk || !minorOk || file.at(2).toULongLong(&inodeOk) != lock.file.inode || !inodeOk)
            continue;
        const dev_t device = ::makedev(major, minor);
        if (device == lock.file.device)
            return pid;
        // Any other device (that of the mount, or of the layer below a stacked filesystem) is
        // confirmed by the holder's open files.
        const Holds holds = holdsOpen(pid, lock.file);
        if (holds == Holds::Yes)
            return pid;
        if (holds == Holds::Unknown && lock.mountKnown && device == lock.mountDevice && unconfirmed == 0)
            unconfirmed = pid;
    }
    // Another file of the filesystem may carry the same inode number: one we cannot look into is
    // taken for the lock's holder only while the lock file itself is held, else it is a stranger's.
    return unconfirmed != 0 && lockIsHeld(lock.path) ? unconfirmed : 0;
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
    // A copy that takes the lock after the list was read is listed once the probe finds it held,
    // so the list is read again then; only a holder still not listed is one we cannot see.
    for (int look = 0; look < 3; ++look) {
        const LockFileId lock = lockFileId(lockFile);
        const qint64 holder = findLockHolder(lock);
        if (holder != 0 && holder != ::getpid()
            && watchProcess(holder, [&] { return findLockHolder(lock) == holder; }))
            return Watching;
        if (!lockIsHeld(lockFile))
            return NoneRuns;
    }
    return RunsUnseen;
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
