#include "runningcopywatch.h"

#include "programcontrol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <unistd.h>

namespace {

QString programFileOf(qint64 pid)
{
    // Empty for a process that has ended, and for one whose file we may not look at.
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

// The path as the kernel shows a running program's file: links resolved.
QString resolved(const QString& program)
{
    const QString canonical = QFileInfo(program).canonicalFilePath();
    return canonical.isEmpty() ? program : canonical;
}

}  // namespace

RunningCopyWatch::RunningCopyWatch(QObject* parent) : QObject(parent)
{
}

RunningCopyWatch::~RunningCopyWatch()
{
    cancel();
}

qint64 RunningCopyWatch::findRunning(const QString& program)
{
    const QString wanted = resolved(program);
    const qint64 self = ::getpid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && pid != self && programFileOf(pid) == wanted)
            return pid;
    }
    return 0;
}

qint64 RunningCopyWatch::watch(const QString& program)
{
    cancel();
    const qint64 pid = findRunning(program);
    if (pid == 0)
        return 0;
    const int fd = openPidfd(pid);
    // Checked again once pinned: the id may have passed to another program in between.
    if (fd < 0 || programFileOf(pid) != resolved(program)) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    m_fd = fd;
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
}

void RunningCopyWatch::onReadable()
{
    cancel();
    emit ended();
}
