#pragma once

// Every column of every row of a table as one text per row ("a|b|c"), in sn order: what a test
// compares to show that a failed write changed nothing.

#include <QLatin1Char>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QVariant>

inline QStringList tableRowTexts(QSqlQuery query, const QString& table)
{
    QStringList rows;
    query.exec(QStringLiteral("select * from %1 order by sn").arg(table));
    while (query.next()) {
        QStringList columns;
        for (int column = 0; column < query.record().count(); ++column)
            columns << query.value(column).toString();
        rows << columns.join(QLatin1Char('|'));
    }
    return rows;
}
