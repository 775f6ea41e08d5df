#include "runningcopywatch.h"

#include "programcontrol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program file as the kernel shows a running program's: links resolved, and its device and
// inode, which still name a file that was replaced or is reached by another name.
struct ProgramFile
{
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

ProgramFile programFile(const QString& program)
{
    ProgramFile file;
    const QString canonical = QFileInfo(program).canonicalFilePath();
    file.path = canonical.isEmpty() ? program : canonical;
    struct stat info {};
    if (::stat(QFile::encodeName(program).constData(), &info) == 0) {
        file.device = info.st_dev;
        file.inode = info.st_ino;
        file.known = true;
    }
    return file;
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
    struct stat info {};
    return file.known && ::stat(QFile::encodeName(exe).constData(), &info) == 0 && info.st_dev == file.device
           && info.st_ino == file.inode;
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

}  // namespace

RunningCopyWatch::RunningCopyWatch(QObject* parent) : QObject(parent)
{
}

RunningCopyWatch::~RunningCopyWatch()
{
    cancel();
}

qint64 RunningCopyWatch::watch(const QString& program)
{
    cancel();
    const ProgramFile file = programFile(program);
    const qint64 pid = findRunningFile(file);
    if (pid == 0)
        return 0;
    const int fd = openPidfd(pid);
    // Checked again once pinned: the id may have passed to another program in between.
    if (fd < 0 || !runs(pid, file)) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    m_fd = fd;
    m_pid = pid;
    // A process file descriptor turns readable when its process ends.
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    return pid;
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
