#include "systemdunit.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

SystemdUnit::SystemdUnit(const QString& unitName, const QString& folder)
    : m_filePath(folder + QLatin1Char('/') + unitName + QStringLiteral(".service"))
{
}

bool SystemdUnit::exists() const
{
    return QFileInfo::exists(m_filePath);
}

bool SystemdUnit::write(const ServiceRecord& record, QString* error) const
{
    QSaveFile file(m_filePath);
    const QByteArray bytes = text(record).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("Cannot write %1: %2").arg(m_filePath, file.errorString());
        return false;
    }
    // systemd warns about unit files that are executable or writable by others.
    QFile::setPermissions(m_filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther);
    return true;
}

bool SystemdUnit::remove(QString* error) const
{
    QFile file(m_filePath);
    if (file.remove())
        return true;
    *error = QStringLiteral("Cannot remove %1: %2").arg(m_filePath, file.errorString());
    return false;
}

QString SystemdUnit::text(const ServiceRecord& record)
{
    QString text;
    const QString description = QString(record.description).replace(QLatin1Char('%'), QStringLiteral("%%"));
    text += QStringLiteral("[Unit]\nDescription=%1\n").arg(description);
    // Session events need logind on the bus: at boot, start after it (After= only, so the service
    // still starts where there is no logind). No network target: the program copes with a late
    // network itself, and any of them can hold the boot for a minute or more where a card waits
    // for DHCP (ifupdown's network.target waits for dhclient; network-online.target for any card
    // without a cable). Nor does the stop need the network: the programs the service started
    // outlive it (KillMode=process).
    text += QStringLiteral("After=systemd-logind.service\n\n");
    text += QStringLiteral("[Service]\nType=simple\nExecStart=%1\n").arg(execWord(record.program));
    // A stop ends the service's own process only; the programs it started keep running.
    text += QStringLiteral("KillMode=process\n");
    // A killed or crashed service comes back; it then finds the running program and watches it.
    text += QStringLiteral("Restart=on-failure\nRestartSec=2\n");
    if (!record.user.isEmpty())
        text += QStringLiteral("User=%1\n").arg(record.user);
    text += QStringLiteral("\n[Install]\nWantedBy=multi-user.target\n");
    return text;
}

bool SystemdUnit::canRunProgram(const QString& program)
{
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\\') || c.unicode() < 0x20
            || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QString SystemdUnit::execWord(const QString& program)
{
    return QLatin1Char('"') + QString(program).replace(QLatin1Char('%'), QStringLiteral("%%")) + QLatin1Char('"');
}

bool SystemdUnit::isValidUserName(const QString& user)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,31}$"));
    return pattern.match(user).hasMatch();
}

QString SystemctlRun::failureText(const QStringList& arguments) const
{
    const QString command = QStringLiteral("systemctl ") + arguments.join(QLatin1Char(' '));
    if (!started)
        return QStringLiteral("%1 could not be run: %2").arg(command, error);
    if (crashed)
        return QStringLiteral("%1 crashed").arg(command);
    return QStringLiteral("%1 failed (exit status %2)").arg(command).arg(exitCode);
}

SystemctlRun runSystemctl(const QStringList& arguments, bool captureOutput)
{
    SystemctlRun run;
    QProcess process;
    process.setProcessChannelMode(captureOutput ? QProcess::ForwardedErrorChannel : QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(QStringLiteral("systemctl"), arguments);
    if (!process.waitForStarted(-1)) {
        run.error = process.errorString();
        return run;
    }
    run.started = true;
    // systemctl bounds its own waits (a stop waits for the unit's stop timeout).
    process.waitForFinished(-1);
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    if (captureOutput)
        run.output = process.readAllStandardOutput();
    return run;
}
