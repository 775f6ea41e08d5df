/*
 * Finds processes by program name and sends them SIGKILL, through a back-end held by a Seam whose
 * default only logs. ProcKiller walks the numeric directories under its proc root and skips its
 * own PID. It matches each process against the names from matchingNames, by the file name of
 * either its executable link or its argv[0], and counts the kills that succeed. RecordingKiller
 * only records the names it is asked for, under a mutex.
 */
#include "processkiller.h"

#include "seam.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace {

class LoggingKiller : public ProcessKiller
{
public:
    int killByName(const QString& name) override
    {
        qWarning().noquote() << QStringLiteral("No process back-end installed: not ending \"%1\"").arg(name);
        return 0;
    }
};

LoggingKiller g_loggingKiller;
Seam<ProcessKiller> g_killer(&g_loggingKiller);

QString lastPathPart(const QString& path)
{
    // lastIndexOf gives -1 when there is no slash, so mid(0) keeps the whole string: "a/b/c" gives
    // "c", and "c" stays "c".
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// argv[0] of a process: its command line up to the first NUL. Empty for kernel threads.
QString firstArgument(const QString& processDir)
{
    QFile file(processDir + QStringLiteral("/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // At most 4096 bytes are read. If none of them is a NUL, all of them are taken as argv[0].
    const QByteArray line = file.read(4096);
    const int end = line.indexOf('\0');
    return QFile::decodeName(end < 0 ? line : line.left(end));
}

QString executable(const QString& processDir)
{
    // symLinkTarget gives an empty string when the link cannot be read.
    QString target = QFile::symLinkTarget(processDir + QStringLiteral("/exe"));
    // The kernel marks a program file replaced or removed since it started.
    const QString deleted = QStringLiteral(" (deleted)");
    // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", so a program replaced while running still
    // matches.
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

}  // namespace

ProcessKiller* ProcessKiller::current()
{
    return g_killer.current();
}

void ProcessKiller::install(ProcessKiller* backend)
{
    g_killer.install(backend);
}

ProcKiller::ProcKiller(const QString& procRoot) : m_procRoot(procRoot)
{
}

QStringList ProcKiller::matchingNames(const QString& name)
{
    QStringList names;
    if (name.isEmpty())
        return names;
    names << name;
    const QString suffix = QStringLiteral(".exe");
    // The size check stops ".exe" alone from yielding an empty name: "Tool.EXE" gives {"Tool.EXE",
    // "Tool"}, while ".exe" gives only {".exe"}.
    if (name.size() > suffix.size() && name.endsWith(suffix, Qt::CaseInsensitive))
        names << name.left(name.size() - suffix.size());
    return names;
}

int ProcKiller::killByName(const QString& name)
{
    const QStringList names = matchingNames(name);
    if (names.isEmpty())
        return 0;
    const qint64 self = ::getpid();
    int ended = 0;
    const QStringList entries = QDir(m_procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // Entries that are not numbers, and so not processes, are skipped, as are zero, negative
        // PIDs and this process.
        if (!numeric || pid <= 0 || pid == self)
            continue;
        const QString processDir = m_procRoot + QLatin1Char('/') + entry;
        // The executable link is unreadable for other users' processes; argv[0] still names them.
        const QString exe = lastPathPart(executable(processDir));
        const QString arg0 = lastPathPart(firstArgument(processDir));
        // Matching is exact and case-sensitive, and either name is enough.
        if (!names.contains(exe) && !names.contains(arg0))
            continue;
        // ESRCH means the process exited between the scan and the signal, so it is neither counted
        // nor logged.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            ++ended;
        } else if (errno != ESRCH) {
            qWarning().noquote() << QStringLiteral("Cannot end process %1 (%2): %3")
                                        .arg(pid)
                                        .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    // The count includes only signals that were sent successfully.
    qDebug().noquote() << QStringLiteral("Ended %1 process(es) named %2").arg(ended).arg(name);
    return ended;
}

int RecordingKiller::killByName(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_names << name;
    // Always 0, because no process is ended.
    return 0;
}

QStringList RecordingKiller::names() const
{
    QMutexLocker lock(&m_mutex);
    return m_names;
}

void RecordingKiller::clear()
{
    QMutexLocker lock(&m_mutex);
    m_names.clear();
}
