#pragma once

// Runs a private copy of wardhollow beside a fake quorvane, in a folder whose name has a blank,
// from the working directory "/". The fake is a shell script that appends "start <pid> <time>" to
// the file "runs" beside it, then does what the test asks. Everything the run starts carries a
// marker in its environment, so the clean-up ends only processes of its own.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef QV_WARDHOLLOW_BINARY
#error "QV_WARDHOLLOW_BINARY must name the built wardhollow"
#endif

// Starts its program as the leader of a new process group, as a terminal's shell starts a job.
class GroupLeaderProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

class WardhollowRun
{
public:
    // A log line: the time, a level tag, ", Line 0: " and the text, nothing else.
    static QRegularExpression lineFormat()
    {
        return QRegularExpression(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (\\[[A-Za-z]+\\]), Line 0: (.*)$"));
    }

    WardhollowRun() : m_folder(m_root.path() + QStringLiteral("/ward hollow"))
    {
        QDir().mkpath(m_folder);
        QFile::copy(QStringLiteral(QV_WARDHOLLOW_BINARY), program());
    }

    ~WardhollowRun()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        for (const qint64 pid : runPids()) {
            if (isOurs(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    bool isValid() const { return m_root.isValid() && QFile::exists(program()); }
    QString folder() const { return m_folder; }
    // The service's temporary folder, where Quorvane's single-instance lock lies: private to the
    // run, by default in its own folder.
    QString tempFolder() const { return m_tempFolder.isEmpty() ? m_root.path() : m_tempFolder; }
    void setTempFolder(const QString& folder) { m_tempFolder = folder; }
    QString program() const { return m_folder + QStringLiteral("/wardhollow"); }
    QString logPath() const { return m_folder + QStringLiteral("/log/center_control.log"); }

    // Puts the fake in place whole (written aside, then renamed), so it never runs half-written.
    // `body` runs after the start line; $dir is the fake's folder and $run the number of this run.
    bool writeFake(const QString& body)
    {
        const QString script = QStringLiteral(
                                   "#!/bin/sh\n"
                                   "dir=$(dirname \"$0\")\n"
                                   "echo \"start $$ $(date +%s.%N)\" >> \"$dir/runs\"\n"
                                   // When the service forked it, in clock ticks since boot: free
                                   // of how long a loaded machine took to get the shell going.
                                   "echo \"fork $$ $(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f20)\" >> \"$dir/runs\"\n"
                                   "run=$(grep -c '^start' \"$dir/runs\")\n")
                               + body + QLatin1Char('\n');
        const QString aside = m_root.path() + QStringLiteral("/quorvane.new");
        QFile file(aside);
        if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
            return false;
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return giveToServiceUser(aside) && QFile::rename(aside, m_folder + QStringLiteral("/quorvane"));
    }

    // A line for the fake's script that records the run's end.
    static QString recordEnd() { return QStringLiteral("echo \"end $$ $(date +%s.%N)\" >> \"$dir/runs\""); }

    // Runs the service through a command that then starts it (the service's path and arguments
    // follow the command's own).
    void runThrough(const QStringList& command) { m_through = command; }

    // Runs the service, and so the fakes it starts, as the user nobody, as a unit's User= does:
    // the service's folder and program become that user's, the run's folder is open to it. Needs
    // root; empty when arranged, otherwise why not.
    QString serveAsUser()
    {
        if (::geteuid() != 0)
            return QStringLiteral("running the service as another user needs root");
        const struct passwd* user = ::getpwnam("nobody");
        const struct group* group = ::getgrnam("nogroup");
        if (!user || !group || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            return QStringLiteral("needs the user nobody, the group nogroup and setpriv");
        m_uid = user->pw_uid;
        m_gid = group->gr_gid;
        if (::chmod(QFile::encodeName(m_root.path()).constData(), 0755) != 0 || !giveToServiceUser(m_folder)
            || !giveToServiceUser(program()))
            return QStringLiteral("cannot give the service's folder to nobody");
        m_through = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(m_uid),
                                QStringLiteral("--regid=%1").arg(m_gid), QStringLiteral("--clear-groups"),
                                QStringLiteral("--")};
        return QString();
    }

    bool start(const QString& systemBus, const QStringList& arguments = {QStringLiteral("-e")},
               bool ownProcessGroup = false)
    {
        m_process = ownProcessGroup ? std::make_unique<GroupLeaderProcess>() : std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
        env.insert(QStringLiteral("QV_WARDHOLLOW_TEST_RUN"), m_root.path());
        // Quorvane's single-instance lock lies there: private to the run.
        env.insert(QStringLiteral("TMPDIR"), tempFolder());
        m_process->setProcessEnvironment(env);
        m_process->setWorkingDirectory(QDir::rootPath());
        // Files, not pipes: the fakes inherit them and may outlive the service.
        m_process->setStandardOutputFile(m_root.path() + QStringLiteral("/stdout"));
        m_process->setStandardErrorFile(m_root.path() + QStringLiteral("/stderr"));
        if (m_through.isEmpty())
            m_process->start(program(), arguments);
        else
            m_process->start(m_through.first(), m_through.mid(1) + QStringList(program()) + arguments);
        return m_process->waitForStarted(10000);
    }

    bool isRunning() const { return m_process && m_process->state() == QProcess::Running; }
    bool signal(int number) const { return m_process && ::kill(pid_t(m_process->processId()), number) == 0; }
    // To the process group the service leads (started with ownProcessGroup).
    bool signalGroup(int number) const
    {
        return m_process && m_process->processId() > 0 && ::kill(-pid_t(m_process->processId()), number) == 0;
    }

    // The service ended by itself with status 0.
    bool waitForEnd() const
    {
        return m_process->waitForFinished(30000) && m_process->exitStatus() == QProcess::NormalExit
               && m_process->exitCode() == 0;
    }

    // SIGTERM; the service must then end by itself with status 0.
    bool stopCleanly() const
    {
        return signal(SIGTERM) && waitForEnd();
    }

    QByteArray standardError() const { return readFile(m_root.path() + QStringLiteral("/stderr")); }
    QByteArray logBytes() const { return readFile(logPath()); }

    QStringList logLines() const
    {
        QStringList lines = QString::fromUtf8(logBytes()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.constLast().isEmpty())
            lines.removeLast();
        return lines;
    }

    // "[Level] text" per line; a line of another shape comes back whole, prefixed "?? ".
    QStringList entries() const
    {
        QStringList result;
        const QRegularExpression format = lineFormat();
        for (const QString& line : logLines()) {
            const QRegularExpressionMatch match = format.match(line);
            result << (match.hasMatch() ? match.captured(1) + QLatin1Char(' ') + match.captured(2)
                                        : QStringLiteral("?? ") + line);
        }
        return result;
    }

    // Waits until the log holds `count` entries equal to `entry`.
    bool waitForEntry(const QString& entry, int count = 1, int timeoutMs = 30000) const
    {
        return waitFor([&] { return entries().count(entry) >= count; }, timeoutMs);
    }

    bool waitForEntryMatching(const QRegularExpression& pattern, int timeoutMs = 30000) const
    {
        return waitFor([&] { return !entries().filter(pattern).isEmpty(); }, timeoutMs);
    }

    template <typename Predicate>
    static bool waitFor(Predicate ready, int timeoutMs)
    {
        return QTest::qWaitFor(ready, timeoutMs);
    }

    // The fake's runs: (kind, pid, seconds) for each "start" and "end" line.
    struct RunMark
    {
        QString kind;
        qint64 pid;
        double time;
    };
    QList<RunMark> runMarks() const
    {
        QList<RunMark> marks;
        for (const QString& line : QString::fromUtf8(readFile(m_folder + QStringLiteral("/runs"))).split('\n')) {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (parts.size() == 3)
                marks << RunMark{parts.at(0), parts.at(1).toLongLong(), parts.at(2).toDouble()};
        }
        return marks;
    }
    QList<double> times(const QString& kind) const
    {
        QList<double> result;
        for (const RunMark& mark : runMarks()) {
            if (mark.kind == kind)
                result << mark.time;
        }
        return result;
    }
    int runCount() const { return times(QStringLiteral("start")).size(); }

    // When the service forked each run, in seconds on the clock of bootTime().
    QList<double> forkTimes() const
    {
        QList<double> result;
        for (const double ticks : times(QStringLiteral("fork")))
            result << ticks / double(::sysconf(_SC_CLK_TCK));
        return result;
    }

    // Seconds since boot, the clock a process's fork time is kept on.
    static double bootTime()
    {
        struct timespec now {};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

    // The times, on the clock of bootTime(), of the service's log lines whose text starts with
    // `text`.
    QList<double> logBootTimes(const QString& text) const
    {
        const double bootMinusWall = bootTime() - double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        QList<double> result;
        const QRegularExpression format = lineFormat();
        for (const QString& line : logLines()) {
            const QRegularExpressionMatch match = format.match(line);
            if (match.hasMatch() && match.captured(2).startsWith(text))
                result << double(QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                                     .toMSecsSinceEpoch())
                                  / 1000.0
                              + bootMinusWall;
        }
        return result;
    }

    QList<qint64> runPids() const
    {
        QList<qint64> pids;
        for (const RunMark& mark : runMarks()) {
            if (mark.kind == QLatin1String("start"))
                pids << mark.pid;
        }
        return pids;
    }

    // A live process started by this run (its environment carries the marker).
    bool isOurs(qint64 pid) const
    {
        const QByteArray environ = readFile(QStringLiteral("/proc/%1/environ").arg(pid));
        return environ.contains("QV_WARDHOLLOW_TEST_RUN=" + m_root.path().toUtf8() + '\0');
    }

private:
    // To the user the service runs as (serveAsUser); true where it runs as ours.
    bool giveToServiceUser(const QString& path) const
    {
        return m_uid == uid_t(-1) || ::chown(QFile::encodeName(path).constData(), m_uid, m_gid) == 0;
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_root;
    QString m_folder;
    QString m_tempFolder;
    QStringList m_through;
    uid_t m_uid = uid_t(-1);
    gid_t m_gid = gid_t(-1);
    std::unique_ptr<QProcess> m_process;
};
