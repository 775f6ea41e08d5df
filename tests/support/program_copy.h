#pragma once

// A program started from a private copy in the test's temporary folder (its application
// directory is the copy's folder; tests copy a binary, never link it), and a wait for a line of
// what it prints. Each caller sets the copy's environment itself.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QtTest>

namespace programcopy {

// Copies the program to `path`, runnable by its owner alone.
inline bool installCopy(const QString& source, const QString& path)
{
    return QFile::copy(source, path)
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Starts the copy with its limit on open files lowered to `limit`, soft and hard alike, so the
// program cannot raise it.
inline void startWithFileLimit(QProcess* process, const QString& program, int limit)
{
    process->start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("ulimit -n %1 && exec \"$0\"").arg(limit), program});
}

// Adds what the process printed to *output until it holds `text`; false once the process ended
// without printing it, or after the timeout. Serves events meanwhile, so the test's own sockets
// and timers keep running.
inline bool waitForOutput(QProcess* process, const QString& text, QByteArray* output, int timeoutMs)
{
    const auto printed = [&] {
        output->append(process->readAll());
        return QString::fromUtf8(*output).contains(text);
    };
    return QTest::qWaitFor([&] { return printed() || process->state() == QProcess::NotRunning; }, timeoutMs)
           && printed();
}

}  // namespace programcopy
