#pragma once

// Shared by the terminal, media, page, button and image table tests: a real database file in a
// temporary folder, raw SQL for checks, and a capture of the debug log lines.

#include "helper_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QtGlobal>

#include <string>

namespace tabletest {

inline Helper_Sql* openDatabase(const QTemporaryDir& dir)
{
    Helper_Sql::setAppDir(dir.path());
    return Helper_Sql::instance();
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

inline QVariant scalar(const QString& statement)
{
    const QVariantList values = column(statement);
    return values.isEmpty() ? QVariant() : values.first();
}

inline std::string bytes(const char* data, int size)
{
    return std::string(data, size_t(size));
}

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

}
