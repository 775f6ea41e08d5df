#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Waits for a running copy of a program that is not our child to end: the copy is found through
// /proc by its program file and held through a process file descriptor, so a process id reused
// meanwhile is never taken for it. A copy whose file was replaced since it started (an upgrade
// installs a new file in the old one's place) still counts as a copy of that program.
class RunningCopyWatch : public QObject
{
    Q_OBJECT
public:
    explicit RunningCopyWatch(QObject* parent = nullptr);
    ~RunningCopyWatch() override;

    // Starts watching a live process that runs `program` (an absolute path); its id, or 0 when
    // none runs or none we may look at (another user's, unless we are root).
    qint64 watch(const QString& program);
    void cancel();

signals:
    // The watched process, of the given id, has ended; the watch is over.
    void ended(qint64 pid);

private:
    void onReadable();

    int m_fd = -1;
    qint64 m_pid = 0;
    QSocketNotifier* m_notifier = nullptr;
};
