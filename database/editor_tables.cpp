/*
 * Builds each editable table's statements from its column list and runs them: it reads rows into
 * new records, inserts them, binds updates, and compares and copies records column by column. The
 * number and text helpers turn a getter and setter pair into one column's bind, read and compare
 * functions. The three table lists are made once on first use and shared by every caller, and
 * copyRecord goes through the same lists. The first entry of each list must be sn, since the
 * statements, the binding and the indices all treat index 0 as the key.
 */
#include "editor_tables.h"

#include "helper_sql.h"
#include "helper_sql_values.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include <QSqlQuery>
#include <QStringList>

#include <utility>

namespace {

// A column held as an int: bound as a 32-bit number, read as an int.
template <typename Record, int (Record::*Get)() const, void (Record::*Set)(int)>
EditorColumn<Record> number(const char* name)
{
    // The value is bound as qint32 so the driver gets a fixed-width integer; reading uses toInt(),
    // so a NULL or non-numeric column reads as 0.
    return {name, [](const Record& record) { return QVariant(qint32((record.*Get)())); },
            [](Record& record, const QVariant& column) { (record.*Set)(column.toInt()); },
            [](const Record& a, const Record& b) { return (a.*Get)() == (b.*Get)(); }};
}

// A column held as text; a null text binds as NULL, and reads back as equal to the empty text.
template <typename Record, QString (Record::*Get)() const, void (Record::*Set)(const QString&)>
EditorColumn<Record> text(const char* name)
{
    return {name, [](const Record& record) { return QVariant((record.*Get)()); },
            [](Record& record, const QVariant& column) { (record.*Set)(column.toString()); },
            [](const Record& a, const Record& b) { return (a.*Get)() == (b.*Get)(); }};
}

}  // namespace

template <typename Record>
EditorTable<Record>::EditorTable(const char* table, std::vector<EditorColumn<Record>> columns)
    : m_table(QString::fromLatin1(table))
    , m_columns(std::move(columns))
{
    // Worked for T_Keyboad, the select is "select sn,key_1,key_2,key_3,remarks from T_Keyboad",
    // the insert is "insert into T_Keyboad(key_1,key_2,key_3,remarks)
    // values(:key_1,:key_2,:key_3,:remarks)", and the update is "update T_Keyboad set
    // key_1=:key_1,...,remarks=:remarks where sn=:sn".
    QStringList names;
    QStringList settings;
    // Starts at 1 so the key is left out of the inserted and set columns; the database assigns sn
    // on insert.
    for (size_t i = 1; i < m_columns.size(); ++i) {
        const QString name = QString::fromLatin1(m_columns[i].name);
        names << name;
        m_placeholders << QLatin1Char(':') + name;
        settings << name + QStringLiteral("=:") + name;
    }
    const QString key = QString::fromLatin1(m_columns.front().name);
    m_select = QStringLiteral("select %1,%2 from %3").arg(key, names.join(QLatin1Char(',')), m_table);
    m_insert = QStringLiteral("insert into %1(%2) values(%3)")
                   .arg(m_table, names.join(QLatin1Char(',')), m_placeholders.join(QLatin1Char(',')));
    m_update = QStringLiteral("update %1 set %2 where %3=:%3").arg(m_table, settings.join(QLatin1Char(',')), key);
    m_selectFailure = QStringLiteral("Error: Fail to select value from %1.").arg(m_table);
    m_insertFailure = QStringLiteral("Error: Fail to insert into %1.").arg(m_table);
    m_updateFailure = QStringLiteral("Error: Fail to update %1.").arg(m_table);
}

template <typename Record>
void EditorTable<Record>::bind(QSqlQuery& query, const Record& record) const
{
    // Placeholder i-1 belongs to column i because m_placeholders skipped the key; the caller binds
    // the update's :sn itself.
    for (size_t i = 1; i < m_columns.size(); ++i)
        query.bindValue(m_placeholders[int(i - 1)], m_columns[i].bound(record));
}

template <typename Record>
bool EditorTable<Record>::read(QSqlQuery& query, const QString& failure, QList<Record*>& rows) const
{
    // Rows are taken once, in order: without this the driver also keeps a copy of every row read,
    // and growing that copy costs more than reading the rows.
    query.setForwardOnly(true);
    if (!sqlvalue::execOrLog(query, failure))
        return false;
    while (query.next()) {
        // The records are allocated here and handed to the caller, who must delete them, as
        // updateIfUnchanged does with qDeleteAll.
        auto* record = new Record(nullptr);
        // Result column i matches list entry i because the select text names sn first and then the
        // rest in list order.
        for (size_t i = 0; i < m_columns.size(); ++i)
            m_columns[i].read(*record, query.value(int(i)));
        rows.append(record);
    }
    // next() ends at an unreadable row as it ends after the last one; only the error tells.
    if (!query.lastError().isValid())
        return true;
    sqlvalue::logFailure(failure, query);
    return false;
}

template <typename Record>
QList<Record*> EditorTable<Record>::read(QSqlQuery& query, const QString& failure) const
{
    QList<Record*> rows;
    // The success flag is dropped: a failure shows only as a short or empty list, and it has
    // already been logged.
    read(query, failure, rows);
    return rows;
}

template <typename Record>
QList<Record*> EditorTable<Record>::select(Helper_Sql& sql, const QString& where, const QString& failure) const
{
    // The lock keeps other threads of this process off the connection between the prepare and the
    // reading; it is recursive, so this also works inside a transaction body.
    Helper_Sql::Lock lock;
    QSqlQuery query = sql.newQuery();
    query.prepare(m_select + where);
    return read(query, failure);
}

template <typename Record>
bool EditorTable<Record>::insert(Helper_Sql& sql, const Record& record, int* sn) const
{
    Helper_Sql::Lock lock;
    QSqlQuery query = sql.newQuery();
    query.prepare(m_insert);
    bind(query, record);
    if (!sqlvalue::execOrLog(query, m_insertFailure))
        return false;
    *sn = query.lastInsertId().toInt();
    return true;
}

template <typename Record>
bool EditorTable<Record>::same(const Record& a, const Record& b) const
{
    // The key is compared too, so records of different rows never count as the same.
    for (const EditorColumn<Record>& column : m_columns) {
        if (!column.same(a, b))
            return false;
    }
    return true;
}

template <typename Record>
void EditorTable<Record>::copy(const Record& from, Record& to) const
{
    // Each column's bound value is fed back through its reader, so text and numbers take the same
    // conversions a save and reload would, key included.
    for (const EditorColumn<Record>& column : m_columns)
        column.read(to, column.bound(from));
}

// Instantiated here for the three records, so the member definitions can stay in this file.
template class EditorTable<M_Forward>;
template class EditorTable<M_Keyboad>;
template class EditorTable<M_Mouse>;

namespace editortables {

const EditorTable<M_Forward>& forward()
{
    using F = M_Forward;
    // The column order here fixes the select, insert and update texts; sn must stay first.
    static const EditorTable<F> table(
        "T_Forward",
        {
            number<F, &F::sn, &F::setSn>("sn"),
            text<F, &F::forwardName, &F::setForwardName>("forward_name"),
            number<F, &F::functionNumber, &F::setFunctionNumber>("function_number"),
            text<F, &F::serialPort, &F::setSerialPort>("serial_port"),
            number<F, &F::baudRate, &F::setBaudRate>("baud_rate"),
            text<F, &F::tcpAddress, &F::setTcpAddress>("tcp_address"),
            number<F, &F::tcpPort, &F::setTcpPort>("tcp_port"),
            text<F, &F::udpAddress, &F::setUdpAddress>("udp_address"),
            number<F, &F::udpPort, &F::setUdpPort>("udp_port"),
            text<F, &F::forwardCmd, &F::setForwardCmd>("forward_cmd"),
            text<F, &F::forwardCmd2, &F::setForwardCmd2>("forward_cmd2"),
            text<F, &F::forwardCmd3, &F::setForwardCmd3>("forward_cmd3"),
            text<F, &F::forwardCmd4, &F::setForwardCmd4>("forward_cmd4"),
            text<F, &F::forwardCmd5, &F::setForwardCmd5>("forward_cmd5"),
            text<F, &F::forwardCmd6, &F::setForwardCmd6>("forward_cmd6"),
            text<F, &F::receiveAsciiCmd, &F::setReceiveAsciiCmd>("receive_ascii_cmd"),
            text<F, &F::receiveHexCmd, &F::setReceiveHexCmd>("receive_hex_cmd"),
        });
    return table;
}

const EditorTable<M_Keyboad>& keyboad()
{
    using K = M_Keyboad;
    static const EditorTable<K> table("T_Keyboad", {
                                                       number<K, &K::sn, &K::setSn>("sn"),
                                                       number<K, &K::key1, &K::setKey1>("key_1"),
                                                       number<K, &K::key2, &K::setKey2>("key_2"),
                                                       number<K, &K::key3, &K::setKey3>("key_3"),
                                                       text<K, &K::remarks, &K::setRemarks>("remarks"),
                                                   });
    return table;
}

const EditorTable<M_Mouse>& mouse()
{
    using M = M_Mouse;
    static const EditorTable<M> table("T_Mouse", {
                                                     number<M, &M::sn, &M::setSn>("sn"),
                                                     number<M, &M::mouseEvent, &M::setMouseEvent>("mouse_event"),
                                                     number<M, &M::positionX, &M::setPositionX>("position_x"),
                                                     number<M, &M::positionY, &M::setPositionY>("position_y"),
                                                     text<M, &M::remarks, &M::setRemarks>("remarks"),
                                                 });
    return table;
}

}  // namespace editortables

// Copies through the table's column list, so a column added there is copied here too.
void copyRecord(const M_Forward& from, M_Forward& to)
{
    editortables::forward().copy(from, to);
}

void copyRecord(const M_Keyboad& from, M_Keyboad& to)
{
    editortables::keyboad().copy(from, to);
}

void copyRecord(const M_Mouse& from, M_Mouse& to)
{
    editortables::mouse().copy(from, to);
}
