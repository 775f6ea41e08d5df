#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

// Waits for a running copy of a program that is not our child to end, held through a process
// file descriptor, so a process id reused meanwhile is never taken for it. A copy is found
// through /proc by its program file (also when that file was replaced since it started: an
// upgrade installs a new file in the old one's place), or as the process that holds the
// program's single-instance lock, whatever its file is called now and wherever it lies.
class RunningCopyWatch : public QObject
{
    Q_OBJECT
public:
    enum Result {
        NoneRuns,    // no copy runs, or none we may look at
        Watching,    // a copy runs; ended() tells when it has ended
        RunsUnseen,  // the lock is held by a process we cannot see (another pid namespace)
    };

    explicit RunningCopyWatch(QObject* parent = nullptr);
    ~RunningCopyWatch() override;

    // Starts watching a live process that runs `program` (an absolute path) or holds an flock()
    // on `lockFile` (empty: none).
    Result watch(const QString& program, const QString& lockFile = QString());
    // The watched process's id; 0 when none is watched.
    qint64 pid() const { return m_pid; }
    void cancel();

signals:
    // The watched process, of the given id, has ended; the watch is over.
    void ended(qint64 pid);

private:
    bool watchProcess(qint64 pid, const std::function<bool()>& stillTheOne);
    void onReadable();

    int m_fd = -1;
    qint64 m_pid = 0;
    QSocketNotifier* m_notifier = nullptr;
};
