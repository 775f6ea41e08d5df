#pragma once

// The three tables the configuration tool edits row by row (T_Forward, T_Keyboad, T_Mouse).
// Each is listed once, column by column with how the column is read, bound and compared; the
// select, insert and update texts, the readers, the copies and the compare are all made from
// that list, so a column added to it is stored, read and guarded everywhere at once.

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <vector>

class Helper_Sql;
class M_Forward;
class M_Keyboad;
class M_Mouse;
class QSqlQuery;

template <typename Record>
struct EditorColumn
{
    const char* name;
    QVariant (*bound)(const Record&);         // the value an insert or update writes
    void (*read)(Record&, const QVariant&);   // from a selected column
    bool (*same)(const Record&, const Record&);
};

// The first column is the key, sn: selected, read, copied and compared, never inserted or set.
template <typename Record>
class EditorTable
{
public:
    EditorTable(const char* table, std::vector<EditorColumn<Record>> columns);

    const QString& table() const { return m_table; }
    // "select sn,... from <table>", to which a where clause may be appended.
    const QString& selectText() const { return m_select; }
    // Named placeholders, one per column but the key (":forward_name"...).
    const QString& insertText() const { return m_insert; }
    // "update <table> set ... where sn=:sn".
    const QString& updateText() const { return m_update; }
    const QString& selectFailure() const { return m_selectFailure; }
    const QString& insertFailure() const { return m_insertFailure; }
    const QString& updateFailure() const { return m_updateFailure; }

    // Binds every column but the key, for insertText() and updateText().
    void bind(QSqlQuery& query, const Record& record) const;
    // Runs a prepared and bound select of selectText() and appends a new record per row. False,
    // with the failure logged, when the statement fails or a row cannot be read; the records
    // read before that stay in rows.
    bool read(QSqlQuery& query, const QString& failure, QList<Record*>& rows) const;
    QList<Record*> read(QSqlQuery& query, const QString& failure) const;
    // Every row, or those of the where clause (" where ..."), in the order the database gives.
    QList<Record*> select(Helper_Sql& sql, const QString& where, const QString& failure) const;
    // Inserts every column but the key; *sn is the new row's.
    bool insert(Helper_Sql& sql, const Record& record, int* sn) const;
    bool same(const Record& a, const Record& b) const;
    void copy(const Record& from, Record& to) const;

private:
    QString m_table;
    std::vector<EditorColumn<Record>> m_columns;
    QStringList m_placeholders;  // the bound columns' ":name", made once
    QString m_select;
    QString m_insert;
    QString m_update;
    QString m_selectFailure;
    QString m_insertFailure;
    QString m_updateFailure;
};

namespace editortables {
const EditorTable<M_Forward>& forward();
const EditorTable<M_Keyboad>& keyboad();
const EditorTable<M_Mouse>& mouse();
}  // namespace editortables

// Every column, the sn too: the editors keep the values of a save apart from the row's record
// until the database has taken them.
void copyRecord(const M_Forward& from, M_Forward& to);
void copyRecord(const M_Keyboad& from, M_Keyboad& to);
void copyRecord(const M_Mouse& from, M_Mouse& to);
