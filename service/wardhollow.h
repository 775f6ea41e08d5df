#pragma once

#include "restartbackoff.h"
#include "runningcopywatch.h"
#include "systemservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTimer>

class WindowAssist;

// The keep-alive service: starts quorvane from its own folder and starts it again whenever it
// ends, logs every message of its process to log/center_control.log beside itself, and logs
// session and sleep events. A stop leaves the running quorvane alone. While a quorvane runs that
// it did not start (left by a stopped service, say: one of this folder, or any that holds
// Quorvane's single-instance lock), it waits for that one to end instead of starting second
// copies that end at once.
class Wardhollow : public SystemService<QCoreApplication>, public QObject
{
public:
    Wardhollow(int argc, char** argv);
    ~Wardhollow() override;

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    QStringList foldersToWrite() const override;

private:
    static void InitLogFile();
    void StartHostProcess();
    void launchHost();
    void OnHostStarted();
    void OnHostFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void OnHostError(QProcess::ProcessError error);
    void restartAfter(qint64 runMs);
    bool watchRunningCopy();

    WindowAssist* m_windowAssist;
    QString m_hostProgram;
    QString m_hostLockFile;
    QTimer m_restartTimer;
    QElapsedTimer m_runClock;
    RestartBackoff m_backoff;
    RunningCopyWatch m_runningCopy;
    bool m_stopped = false;
    bool m_unseenCopyLogged = false;
};
