/*
 * Stores keyboard rows in T_Keyboad and mouse rows in T_Mouse. Both tables follow the same
 * pattern. Records go through their editor tables, and received protobuf rows are bound straight
 * to the same insert text. The m_inputInsertWritesKey flag decides whether a record insert writes
 * the new sn back into the record; it is set through setInputInsertWritesKey and read on each
 * insert. Replacing a list recreates its table in a transaction and inserts every element with one
 * prepared statement.
 */
#include "helper_sql.h"
#include "editor_tables.h"
#include "guarded_update.h"
#include "helper_sql_values.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include "manager_mediashow.pb.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

// Received rows bind by the same placeholders as records do.
void bindKeyboadControl(QSqlQuery& query, const protobuf_Data::Keyboad_Control& message)
{
    // sn is not bound, so the database assigns the key.
    query.bindValue(QStringLiteral(":key_1"), quint32(message.key_1()));
    query.bindValue(QStringLiteral(":key_2"), quint32(message.key_2()));
    query.bindValue(QStringLiteral(":key_3"), quint32(message.key_3()));
    query.bindValue(QStringLiteral(":remarks"), QString::fromStdString(message.remarks()));
}

void bindMouseControl(QSqlQuery& query, const protobuf_Data::Mouse_Control& message)
{
    query.bindValue(QStringLiteral(":mouse_event"), quint32(message.mouse_event()));
    query.bindValue(QStringLiteral(":position_x"), quint32(message.position_x()));
    query.bindValue(QStringLiteral(":position_y"), quint32(message.position_y()));
    query.bindValue(QStringLiteral(":remarks"), QString::fromStdString(message.remarks()));
}

// The new row's sn goes into the record only when the caller asked for it.
template <typename Record>
bool insertInput(Helper_Sql& sql, const EditorTable<Record>& table, Record* item, bool writesKey)
{
    // On failure the item is untouched. When writesKey is false, the record keeps its old sn, for
    // example 0, even though the new row received a key.
    int sn = 0;
    if (!table.insert(sql, *item, &sn))
        return false;
    if (writesKey)
        item->setSn(sn);
    return true;
}

}  // namespace

void Helper_Sql::setInputInsertWritesKey(bool writesKey)
{
    // The flag affects only later insertKeyboad and insertMouse calls. The control inserts never
    // report a key.
    m_inputInsertWritesKey = writesKey;
}

bool Helper_Sql::inputInsertWritesKey() const
{
    return m_inputInsertWritesKey;
}

bool Helper_Sql::insertKeyboad(M_Keyboad* item)
{
    // The flag's current value is read at each call, not stored with the record.
    return insertInput(*this, editortables::keyboad(), item, m_inputInsertWritesKey);
}

bool Helper_Sql::deleteKeyboad(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Keyboad where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete into T_Keyboad.");
}

Helper_Sql::EditResult Helper_Sql::updateKeyboad(const M_Keyboad& values, const M_Keyboad& asLoaded)
{
    return updateIfUnchanged(*this, editortables::keyboad(), values, asLoaded);
}

bool Helper_Sql::recreateKeyboadTable()
{
    return recreateTable(QStringLiteral("T_Keyboad"));
}

QList<M_Keyboad*> Helper_Sql::selectKeyboads()
{
    const EditorTable<M_Keyboad>& table = editortables::keyboad();
    return table.select(*this, QString(), table.selectFailure());
}

bool Helper_Sql::insertMouse(M_Mouse* item)
{
    return insertInput(*this, editortables::mouse(), item, m_inputInsertWritesKey);
}

bool Helper_Sql::deleteMouse(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Mouse where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete into T_Mouse.");
}

Helper_Sql::EditResult Helper_Sql::updateMouse(const M_Mouse& values, const M_Mouse& asLoaded)
{
    return updateIfUnchanged(*this, editortables::mouse(), values, asLoaded);
}

bool Helper_Sql::recreateMouseTable()
{
    return recreateTable(QStringLiteral("T_Mouse"));
}

QList<M_Mouse*> Helper_Sql::selectMouses()
{
    const EditorTable<M_Mouse>& table = editortables::mouse();
    return table.select(*this, QString(), table.selectFailure());
}

// The message is const, so the new row's key is not reported, unlike insertForwardControl.
bool Helper_Sql::insertKeyboadControl(const protobuf_Data::Keyboad_Control& message)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(editortables::keyboad().insertText());
    bindKeyboadControl(query, message);
    // The failure text comes from the same editor table as the insert text.
    return execOrLog(query, editortables::keyboad().insertFailure());
}

bool Helper_Sql::insertMouseControl(const protobuf_Data::Mouse_Control& message)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(editortables::mouse().insertText());
    bindMouseControl(query, message);
    return execOrLog(query, editortables::mouse().insertFailure());
}

bool Helper_Sql::replaceKeyboads(const protobuf_Data::Keyboad_Control_Update2& message)
{
    return runInTransaction([&] {
        if (!recreateKeyboadTable())
            return false;
        QSqlQuery query = newQuery();
        query.prepare(editortables::keyboad().insertText());
        // Elements are inserted in array order, and the first failed insert stops the rest and
        // makes the transaction return false.
        for (const protobuf_Data::Keyboad_Control& element : message.keyboad_cmd_array()) {
            bindKeyboadControl(query, element);
            if (!execOrLog(query, editortables::keyboad().insertFailure()))
                return false;
        }
        return true;
    });
}

bool Helper_Sql::replaceMouses(const protobuf_Data::Mouse_Control_Update2& message)
{
    return runInTransaction([&] {
        if (!recreateMouseTable())
            return false;
        QSqlQuery query = newQuery();
        query.prepare(editortables::mouse().insertText());
        // This mirrors the keyboard replace, rebinding the one prepared mouse insert for each
        // element.
        for (const protobuf_Data::Mouse_Control& element : message.mouse_cmd_array()) {
            bindMouseControl(query, element);
            if (!execOrLog(query, editortables::mouse().insertFailure()))
                return false;
        }
        return true;
    });
}
