#pragma once

#include "restartbackoff.h"
#include "systemservice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTimer>

class WindowAssist;

// The keep-alive service: starts quorvane from its own folder and starts it again whenever it
// ends, logs every message of its process to log/center_control.log beside itself, and logs
// session and sleep events. A stop leaves the running quorvane alone.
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

private:
    static void InitLogFile();
    void StartHostProcess();
    void launchHost();
    void OnHostStarted();
    void OnHostFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void OnHostError(QProcess::ProcessError error);
    void restartAfter(qint64 runMs);

    WindowAssist* m_windowAssist;
    QString m_hostProgram;
    QTimer m_restartTimer;
    QElapsedTimer m_runClock;
    RestartBackoff m_backoff;
    bool m_stopped = false;
};
