#pragma once

#include <QList>
#include <QMutex>
#include <QString>

// Unpacking one archive into a folder; the call returns when the unpacking has ended.
class ArchiveUnpacker
{
public:
    virtual ~ArchiveUnpacker() = default;

    // `archiver` is the configured archive program (may be empty or missing); `archive` the
    // archive file; `target` the folder to unpack into. True when the unpacking program ran and
    // reported success.
    virtual bool unpack(const QString& archiver, const QString& archive, const QString& target) = 0;

    // Until a program installs a back-end, a stand-in that only logs.
    static ArchiveUnpacker* current();
    // Takes no ownership; nullptr goes back to the stand-in.
    static void install(ArchiveUnpacker* backend);
};

// Runs an archive program as a child process with an argument list (never a shell) and waits
// for it: the configured archiver as `archiver X <archive> <target>` when that file exists, else
// `bsdtar -xf <archive> -C <target>` for .zip, .rar and .7z archives. bsdtar runs without -P, so
// it refuses members with absolute paths or "..".
class ProcessUnpacker : public ArchiveUnpacker
{
public:
    // "bsdtar" from PATH unless a test names another program.
    explicit ProcessUnpacker(const QString& bsdtar = QStringLiteral("bsdtar"));

    bool unpack(const QString& archiver, const QString& archive, const QString& target) override;

    // The program and arguments unpack() runs; empty program when it runs nothing.
    struct Command
    {
        QString program;
        QStringList arguments;
    };
    Command commandFor(const QString& archiver, const QString& archive, const QString& target) const;

private:
    QString m_bsdtar;
};

// Records each request, in order, for tests; unpacks nothing and reports success.
class RecordingUnpacker : public ArchiveUnpacker
{
public:
    struct Request
    {
        QString archiver;
        QString archive;
        QString target;
    };

    bool unpack(const QString& archiver, const QString& archive, const QString& target) override;

    QList<Request> requests() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QList<Request> m_requests;
};
