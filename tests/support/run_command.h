#pragma once

// Runs a command to its end (30 s at most) for a test's set-up: true when it ended well. Its output
// (standard error merged in) goes to *output when asked; a failure is logged with it.
#include <QDebug>
#include <QLatin1Char>
#include <QProcess>
#include <QString>
#include <QStringList>

inline bool runCommand(const QStringList& command, QString* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    if (!ok)
        qWarning().noquote() << command.join(QLatin1Char(' ')) << text;
    return ok;
}
