#include "programcontrol.h"

#include "seam.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// /proc/<pid>/stat is one short line; its second field, the command name in parentheses, may
// hold blanks and parentheses itself, so the fields after it are counted from the last ')'.
constexpr qint64 kStatLimit = 4096;
constexpr int kStartTimeField = 22;
constexpr int kFirstFieldAfterName = 3;  // the state

bool sendThroughPidfd(int fd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u) == 0;
}

class LoggingPrograms : public ProgramControl
{
public:
    std::optional<StartedProgram> start(const QString& program, const QStringList&, QString* error) override
    {
        qWarning().noquote() << QStringLiteral("No program back-end installed: %1 not started").arg(program);
        if (error)
            *error = QStringLiteral("no program back-end installed");
        return std::nullopt;
    }

    EndResult end(const StartedProgram& program) override
    {
        qWarning("No program back-end installed: process %lld not ended", program.pid);
        return EndResult::Failed;
    }
};

struct ProcessStat
{
    char state;
    quint64 startTime;
};

std::optional<ProcessStat> readProcessStat(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.read(kStatLimit);
    const int nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(nameEnd + 1).simplified().split(' ');
    const int index = kStartTimeField - kFirstFieldAfterName;
    if (fields.size() <= index || fields.constFirst().size() != 1)
        return std::nullopt;
    bool ok = false;
    const quint64 startTime = fields.at(index).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ProcessStat{fields.constFirst().at(0), startTime};
}

LoggingPrograms g_loggingPrograms;
Seam<ProgramControl> g_programs(&g_loggingPrograms);

}  // namespace

int openPidfd(qint64 pid)
{
    // Called through syscall(): Debian 12's C library declares the wrappers without C linkage.
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0u));
}

std::optional<quint64> processStartTime(qint64 pid)
{
    const std::optional<ProcessStat> stat = readProcessStat(pid);
    if (!stat)
        return std::nullopt;
    return stat->startTime;
}

ProgramControl* ProgramControl::current()
{
    return g_programs.current();
}

void ProgramControl::install(ProgramControl* backend)
{
    g_programs.install(backend);
}

std::optional<StartedProgram> DetachedPrograms::start(const QString& program, const QStringList& arguments,
                                                      QString* error)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    qint64 pid = 0;
    // Returns true only once the program image runs (a failed exec is reported back to us).
    if (!process.startDetached(&pid) || pid <= 0) {
        if (error) {
            const QFileInfo file(program);
            *error = !file.exists()          ? QStringLiteral("no such file")
                     : !file.isExecutable() ? QStringLiteral("not executable")
                                            : QStringLiteral("the program could not be started");
        }
        return std::nullopt;
    }
    StartedProgram started;
    started.pid = pid;
    started.startTime = processStartTime(pid).value_or(0);
    return started;
}

ProgramControl::EndResult DetachedPrograms::end(const StartedProgram& program)
{
    if (program.pid <= 0 || program.startTime == 0)
        return EndResult::NotRunning;
    // Pin the process first, then check that the pinned one is ours: an id reused after the
    // check cannot receive the signal, because it goes through the descriptor.
    const int fd = openPidfd(program.pid);
    if (fd < 0)
        return errno == ESRCH ? EndResult::NotRunning : EndResult::Failed;
    EndResult result;
    const std::optional<ProcessStat> stat = readProcessStat(program.pid);
    if (!stat)
        result = EndResult::NotRunning;
    else if (stat->startTime != program.startTime)
        result = EndResult::IdReused;
    else if (stat->state == 'Z')
        result = EndResult::NotRunning;  // ended, only not yet collected by its parent
    else if (sendThroughPidfd(fd, SIGTERM))
        result = EndResult::Signalled;
    else
        result = errno == ESRCH ? EndResult::NotRunning : EndResult::Failed;
    ::close(fd);
    return result;
}
