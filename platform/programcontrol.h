#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A started program as the kernel knows it. A process id alone is not an identity: once the
// program ends its id is free for the next process. The start time (clock ticks after boot)
// tells the two apart.
struct StartedProgram
{
    qint64 pid = 0;
    // 0 when the program had already ended by the time it was read: such a record names no
    // live process, so it is never ended.
    quint64 startTime = 0;
};

// A process file descriptor for `pid` (close it when done), or -1 with errno set.
int openPidfd(qint64 pid);

// The start time of a live process (field 22 of /proc/<pid>/stat); nothing when there is none.
std::optional<quint64> processStartTime(qint64 pid);

// Starting outside programs that run on by themselves, and ending one that was started here.
class ProgramControl
{
public:
    enum class EndResult {
        Signalled,   // SIGTERM went to the program
        NotRunning,  // no process has that id any more, or the record names none
        IdReused,    // the id now belongs to another process: left alone
        Failed,      // the signal could not be sent (no permission, say)
    };

    virtual ~ProgramControl() = default;

    // Starts `program` with `arguments` as they are (no shell). Returns once the program runs, or
    // nothing (with the reason in *error) when it could not be started.
    virtual std::optional<StartedProgram> start(const QString& program, const QStringList& arguments,
                                                QString* error = nullptr) = 0;
    // Asks the program to end (SIGTERM) only while its id still names it.
    virtual EndResult end(const StartedProgram& program) = 0;

    // The back-end in use: until a program installs one, a stand-in that logs and starts nothing.
    static ProgramControl* current();
    // Takes no ownership; nullptr goes back to the stand-in.
    static void install(ProgramControl* backend);
};

// Detached starts (the program gets its own session and outlives the caller) and ends through a
// process file descriptor, so the process whose start time was checked is the one signalled.
class DetachedPrograms : public ProgramControl
{
public:
    std::optional<StartedProgram> start(const QString& program, const QStringList& arguments,
                                        QString* error = nullptr) override;
    EndResult end(const StartedProgram& program) override;
};
