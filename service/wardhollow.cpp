#include "wardhollow.h"

#include "filelogger.h"
#include "instancelockpath.h"
#include "windowassist.h"

#include <QDebug>

#include <unistd.h>

namespace {

// Quorvane in a process group of its own: a terminal's Ctrl+C, which goes to the foreground
// group, ends only the service run in it.
class HostProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// Never deleted: QProcess's destructor would kill the program it keeps. Kept reachable from here
// so leak checkers see it is held on purpose.
QProcess* g_hostProcess = nullptr;

}  // namespace

Wardhollow::Wardhollow(int argc, char** argv)
    : SystemService<QCoreApplication>(argc, argv, QStringLiteral("Wardhollow")),
      m_windowAssist(new WindowAssist(this))
{
    setServiceDescription(QStringLiteral("中控系统服务器程序"));
    setServiceFlags(CanBeSuspended);
    m_restartTimer.setSingleShot(true);
    QObject::connect(&m_restartTimer, &QTimer::timeout, this, [this] { launchHost(); });
    QObject::connect(&m_runningCopy, &RunningCopyWatch::ended, this, [this](qint64 pid) {
        // Not our child: how it ended is not ours to know.
        qWarning("Brindlemark.exe process %lld, which this service did not start, has ended; its exit code is "
                 "not known.",
                 pid);
        if (!m_stopped)
            launchHost();
    });
}

Wardhollow::~Wardhollow() = default;

void Wardhollow::start()
{
    qDebug("Get into start().......");
    m_windowAssist->subscribe();
    InitLogFile();
    qInfo("Start Wardhollow...");
    StartHostProcess();
}

void Wardhollow::stop()
{
    qInfo("Stop Wardhollow...");
    m_stopped = true;
    m_restartTimer.stop();
    m_runningCopy.cancel();
}

void Wardhollow::pause()
{
    qInfo("Pause Wardhollow...");
}

void Wardhollow::resume()
{
    qInfo("Resume Wardhollow...");
}

QStringList Wardhollow::foldersToWrite() const
{
    const QString folder = QCoreApplication::applicationDirPath();
    return {folder, folder + QStringLiteral("/db"), folder + QStringLiteral("/log")};
}

void Wardhollow::InitLogFile()
{
    installFileLogger(QCoreApplication::applicationDirPath());
}

void Wardhollow::StartHostProcess()
{
    m_hostProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvane");
    // Quorvane inherits our environment, so its guard's lock file is where we look for it.
    m_hostLockFile = instanceLockPath(kHostInstanceKey);
    g_hostProcess = new HostProcess;
    // quorvane logs to standard error and nobody here reads it: it goes where ours goes (the
    // journal under systemd), so a full pipe can never stop it.
    g_hostProcess->setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(g_hostProcess, &QProcess::started, this, [this] { OnHostStarted(); });
    QObject::connect(g_hostProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                     [this](int exitCode, QProcess::ExitStatus exitStatus) { OnHostFinished(exitCode, exitStatus); });
    QObject::connect(g_hostProcess, &QProcess::errorOccurred, this,
                     [this](QProcess::ProcessError error) { OnHostError(error); });
    launchHost();
}

void Wardhollow::launchHost()
{
    if (watchRunningCopy())
        return;
    // An argument list, never a command line: a folder name with blanks stays one path.
    g_hostProcess->start(m_hostProgram, QStringList());
}

void Wardhollow::OnHostStarted()
{
    m_runClock.start();
    qDebug("Brindlemark.exe started!");
}

void Wardhollow::OnHostFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qWarning() << "Brindlemark.exe was terminated! "
               << "Exit code: " << exitCode << "Exit status: " << exitStatus;
    qWarning("Brindlemark.exe will restart... ");
    restartAfter(m_runClock.elapsed());
}

void Wardhollow::OnHostError(QProcess::ProcessError error)
{
    // A crash also ends in finished(), which restarts; a failed start ends in nothing else.
    if (error != QProcess::FailedToStart)
        return;
    qCritical().noquote() << QStringLiteral("Brindlemark.exe could not be started from \"%1\": %2")
                                 .arg(m_hostProgram, g_hostProcess->errorString());
    restartAfter(0);
}

// The launch looks for a running copy first, so each restart scans /proc once, after its wait.
void Wardhollow::restartAfter(qint64 runMs)
{
    if (m_stopped)
        return;
    const int delayMs = m_backoff.nextDelayMs(runMs);
    if (delayMs == 0)
        launchHost();
    else
        m_restartTimer.start(delayMs);
}

bool Wardhollow::watchRunningCopy()
{
    // Quorvane runs one copy at a time: a start now would end at once.
    switch (m_runningCopy.watch(m_hostProgram, m_hostLockFile)) {
    case RunningCopyWatch::NoneRuns:
        m_unseenCopyLogged = false;
        return false;
    case RunningCopyWatch::Watching:
        m_unseenCopyLogged = false;
        qWarning("Brindlemark.exe already runs as process %lld; it will be started when that one ends.",
                 m_runningCopy.pid());
        return true;
    case RunningCopyWatch::RunsUnseen:
        if (!m_unseenCopyLogged) {
            qWarning().noquote() << QStringLiteral(
                                        "Brindlemark.exe already runs in a process this service cannot see (it holds "
                                        "%1), so its end cannot be watched; the service looks again after each wait.")
                                        .arg(m_hostLockFile);
            m_unseenCopyLogged = true;
        }
        // Not a run that ended early: the wait is not lengthened for it, so the new copy comes up
        // within the wait in force once that one has ended.
        m_restartTimer.start(m_backoff.currentDelayMs());
        return true;
    }
    return false;
}
