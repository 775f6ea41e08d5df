#pragma once

// A host-mode copy of Quorvane under a lowered open-file limit, for tests that watch what the
// program does with its descriptors.

#include "helper_sql.h"
#include "program_copy.h"

#include <QProcess>
#include <QString>

namespace programcopy {

// Copies `binary` into `dir` as quorvane, makes a host database there before its first start and
// starts it with at most `fileLimit` open files, its temporary files in `dir` and `asanOptions`
// added to the sanitizer's; true once its message server listens. What it printed goes to *output.
inline bool startHostWithFileLimit(QProcess* host, const QString& binary, const QString& dir, int fileLimit,
                                   QByteArray* output, const QString& asanOptions = QString())
{
    const QString program = dir + QStringLiteral("/quorvane");
    if (!installCopy(binary, program))
        return false;
    Helper_Sql::setAppDir(dir);
    if (!Helper_Sql::instance()->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0))
        return false;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), dir);
    if (!asanOptions.isEmpty())
        env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QLatin1Char(':') + asanOptions);
    host->setProcessEnvironment(env);
    host->setProcessChannelMode(QProcess::MergedChannels);
    startWithFileLimit(host, program, fileLimit);
    return waitForOutput(host, QStringLiteral("TCP Server Started"), output, 60000);
}

// Asks the copy to end, as a service manager would; true once it has ended by itself with
// exit code 0 within 30 s.
inline bool stopHost(QProcess* host)
{
    host->terminate();
    return host->waitForFinished(30000) && host->exitStatus() == QProcess::NormalExit && host->exitCode() == 0;
}

}  // namespace programcopy
