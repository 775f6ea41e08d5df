#pragma once

// Shared by the database tests: a real database file in a temporary folder, raw SQL for checks,
// a full disk, and a capture of the debug log lines.

#include "helper_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QtGlobal>

#include <string>

namespace fixture {

// Points the process's database at a fresh file in dir; one call per test program.
// Null when the folder or the file cannot be used.
inline Helper_Sql* openDatabase(const QTemporaryDir& dir)
{
    if (!dir.isValid())
        return nullptr;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();
    return sql->database().isOpen() ? sql : nullptr;
}

inline bool exec(const QString& statement)
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    if (!query.exec(statement)) {
        qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

// First column of every row of a statement.
inline QVariantList column(const QString& statement)
{
    QVariantList values;
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    if (!query.exec(statement))
        qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
    while (query.next())
        values << query.value(0);
    return values;
}

// First column of the first row; null when the statement fails or gives no row.
inline QVariant scalar(const QString& statement)
{
    const QVariantList values = column(statement);
    return values.isEmpty() ? QVariant() : values.first();
}

// -1 when the table cannot be read.
inline int rowCount(const QString& table)
{
    const QVariant count = scalar(QStringLiteral("select count(*) from ") + table);
    return count.isValid() ? count.toInt() : -1;
}

// Rows whose column holds value; -1 when the table cannot be read.
inline int rowCount(const QString& table, const QString& column, const QVariant& value)
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.prepare(QStringLiteral("select count(*) from %1 where %2=:v").arg(table, column));
    query.bindValue(QStringLiteral(":v"), value);
    if (!query.exec() || !query.next()) {
        qWarning("count of %s: %s", qPrintable(table), qPrintable(query.lastError().text()));
        return -1;
    }
    return query.value(0).toInt();
}

// Puts back a table that a test dropped.
inline bool restoreTable(const QString& table)
{
    return exec(Helper_Sql::instance()->creationText(table));
}

// An empty table with its normal shape, whatever the last test left.
inline bool resetTable(const QString& table)
{
    return exec(QStringLiteral("DROP TABLE IF EXISTS ") + table) && restoreTable(table);
}

inline std::string bytes(const char* data, int size)
{
    return std::string(data, size_t(size));
}

// Large enough to need many new pages.
inline QString hugeText()
{
    return QString(400000, QLatin1Char('x'));
}

// Caps the file at its present size while alive: a row that needs new pages is then refused
// the way a full disk refuses it.
class DiskFull
{
public:
    DiskFull()
    {
        const int pages = scalar(QStringLiteral("PRAGMA page_count")).toInt();
        exec(QStringLiteral("PRAGMA max_page_count=%1").arg(pages));
    }
    ~DiskFull() { exec(QStringLiteral("PRAGMA max_page_count=1073741823")); }
    DiskFull(const DiskFull&) = delete;
    DiskFull& operator=(const DiskFull&) = delete;
};

// Collects every debug line written while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QStringList& lines() const { return m_lines; }
    // Exactly one line, starting with the given failure text.
    bool onlyLineStartsWith(const QString& text) const
    {
        return m_lines.size() == 1 && m_lines.first().startsWith(text);
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (s_lines)
            s_lines->append(message);
    }

    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

}  // namespace fixture
