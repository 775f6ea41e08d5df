#pragma once

#include <QMutex>
#include <QStringList>

// Ending every running program of one name, at once and without asking it to save anything.
class ProcessKiller
{
public:
    virtual ~ProcessKiller() = default;

    // Ends every process whose program is called `name` (a file name, no folder); returns how
    // many were ended. A name ending in ".exe" (any case) also names the program without it.
    virtual int killByName(const QString& name) = 0;

    // Until a program installs a back-end, a stand-in that only logs: nothing is ever killed by
    // code that forgot to install one.
    static ProcessKiller* current();
    // Takes no ownership; nullptr goes back to the stand-in.
    static void install(ProcessKiller* backend);
};

// Scans /proc and sends SIGKILL to every process whose executable or argv[0] has the name as
// its last path part. This process is never one of them.
class ProcKiller : public ProcessKiller
{
public:
    // "/proc" unless a test points elsewhere.
    explicit ProcKiller(const QString& procRoot = QStringLiteral("/proc"));

    int killByName(const QString& name) override;

    // The names a process of this name set answers to: the name, and without ".exe" when it
    // ends so. Empty for an empty name.
    static QStringList matchingNames(const QString& name);

private:
    QString m_procRoot;
};

// Records the names asked for, in order, for tests; kills nothing.
class RecordingKiller : public ProcessKiller
{
public:
    int killByName(const QString& name) override;

    QStringList names() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QStringList m_names;
};
