#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// Wardhollow's log: every Qt message of the process, from any thread, appended as one UTF-8 line
// to <applicationDir>/log/center_control.log. The file is opened and closed for each message, so a
// deleted or moved log starts again with the next one. When the file cannot be written, one line on
// standard error says so; the next such line comes only after a write has worked again.

// Creates the log folder when needed, sets the log path and installs LogMessageHandler.
void installFileLogger(const QString& applicationDir);

// The file the handler writes to (empty before installFileLogger).
QString logFilePath();

// The Qt message handler.
void LogMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);

// One line of the log, line feed included.
QByteArray formatLogLine(const QDateTime& time, QtMsgType type, const QMessageLogContext& context,
                         const QString& text);
