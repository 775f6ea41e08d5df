#pragma once

#include "helper_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

namespace fixture {

// Points the process's database at a fresh file in dir; one call per test program.
inline bool openDatabase(const QTemporaryDir& dir)
{
    if (!dir.isValid())
        return false;
    Helper_Sql::setAppDir(dir.path());
    return Helper_Sql::instance()->database().isOpen();
}

inline bool exec(const QString& statement)
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    return query.exec(statement);
}

inline int rowCount(const QString& table)
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    if (!query.exec(QStringLiteral("select count(*) from ") + table) || !query.next())
        return -1;
    return query.value(0).toInt();
}

inline QVariant scalar(const QString& statement)
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    if (!query.exec(statement) || !query.next())
        return QVariant();
    return query.value(0);
}

// Puts back a table that a test dropped.
inline bool restoreTable(const QString& table)
{
    return exec(Helper_Sql::instance()->creationText(table));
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

// Large enough to need many new pages.
inline QString hugeText()
{
    return QString(400000, QLatin1Char('x'));
}

}  // namespace fixture
