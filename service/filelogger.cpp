#include "filelogger.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <cstdio>

namespace {

// Whole lines, from whichever thread logs. A function-local static is made safely on first use,
// and QBasicMutex has no destructor that a message during exit could outlive.
QBasicMutex& logLock()
{
    static QBasicMutex mutex;
    return mutex;
}

QString& logPath()
{
    static QString path;
    return path;
}

// Set while writes fail, so an outage is reported once, not once per line.
bool& writeFailing()
{
    static bool failing = false;
    return failing;
}

const char* levelTag(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "[Debug]";
    case QtWarningMsg:
        return "[Warn]";
    case QtCriticalMsg:
        return "[Critical]";
    case QtFatalMsg:
        return "[Fatal]";
    case QtInfoMsg:
        return "[Info]";
    }
    return "[UnknownLogType]";
}

}  // namespace

void installFileLogger(const QString& applicationDir)
{
    const QString folder = applicationDir + QStringLiteral("/log");
    if (!QDir(folder).exists()) {
        qDebug().noquote() << QStringLiteral("日志文件所在目录:") + folder;
        QDir().mkpath(folder);
    }
    {
        QMutexLocker lock(&logLock());
        logPath() = folder + QStringLiteral("/center_control.log");
    }
    qInstallMessageHandler(LogMessageHandler);
}

QString logFilePath()
{
    QMutexLocker lock(&logLock());
    return logPath();
}

QByteArray formatLogLine(const QDateTime& time, QtMsgType type, const QMessageLogContext& context,
                         const QString& text)
{
    QByteArray line = time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8();
    line += ' ';
    line += levelTag(type);
    line += context.file;
    line += ", Line ";
    line += QByteArray::number(context.line);
    line += ": ";
    // UTF-8 whatever the locale: a service often runs under the C locale.
    line += text.toUtf8();
    line += '\n';
    return line;
}

void LogMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    QMutexLocker lock(&logLock());
    // Timed under the lock, so the file's lines stay in time order.
    const QByteArray line = formatLogLine(QDateTime::currentDateTime(), type, context, text);
    QFile file(logPath());
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(line) == line.size()
                         && file.flush();
    if (written) {
        writeFailing() = false;
        return;
    }
    if (writeFailing())
        return;
    writeFailing() = true;
    // Standard error reaches the journal under systemd.
    std::fprintf(stderr, "Cannot write the log file %s (%s); lines are lost until it can be written again.\n",
                 QFile::encodeName(logPath()).constData(), file.errorString().toLocal8Bit().constData());
    std::fflush(stderr);
}
