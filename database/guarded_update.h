#pragma once

// The editors' compare-and-update: a row is changed only while it still holds exactly what the
// editor loaded, so an edit never lands on a row that another writer has since replaced,
// renumbered or changed.

#include "editor_tables.h"
#include "helper_sql.h"
#include "helper_sql_values.h"

#include <QSqlQuery>

// Takes the write lock before it reads (waiting for another writer as any write does), so the
// compare sees the newest row and nothing can come between it and the update. The row is
// asLoaded's sn; values' own sn is not used. A row that cannot be read is a failure, not a change.
template <typename Record>
Helper_Sql::EditResult updateIfUnchanged(Helper_Sql& sql, const EditorTable<Record>& table, const Record& values,
                                         const Record& asLoaded)
{
    bool rowChanged = false;
    const bool done = sql.runInWriteTransaction([&] {
        QSqlQuery current = sql.newQuery();
        current.prepare(table.selectText() + QStringLiteral(" where sn=:sn"));
        current.bindValue(QStringLiteral(":sn"), qint32(asLoaded.sn()));
        QList<Record*> rows;
        const bool read = table.read(current, table.selectFailure(), rows);
        rowChanged = read && !(rows.size() == 1 && table.same(*rows.first(), asLoaded));
        qDeleteAll(rows);
        if (!read || rowChanged)
            return read;
        QSqlQuery update = sql.newQuery();
        update.prepare(table.updateText());
        table.bind(update, values);
        update.bindValue(QStringLiteral(":sn"), qint32(asLoaded.sn()));
        return sqlvalue::execOrLog(update, table.updateFailure());
    });
    if (!done)
        return Helper_Sql::EditResult::Failed;
    return rowChanged ? Helper_Sql::EditResult::RowChanged : Helper_Sql::EditResult::Stored;
}
