#include "helper_sql.h"
#include "helper_sql_values.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include "manager_mediashow.pb.h"

#include <QVariant>

using namespace sqlvalue;

namespace {

const char kKeyboadInsert[] =
    "insert into T_Keyboad(key_1,key_2,key_3,remarks) values(:key_1,:key_2,:key_3,:remarks)";
const char kMouseInsert[] =
    "insert into T_Mouse(mouse_event,position_x,position_y,remarks) "
    "values(:mouse_event,:position_x,:position_y,:remarks)";
const char* const kKeyboadInsertFailure = "Error: Fail to insert into T_Keyboad.";
const char* const kMouseInsertFailure = "Error: Fail to insert into T_Mouse.";

void bindKeyboadControl(QSqlQuery& query, const protobuf_Data::Keyboad_Control& message)
{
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

bool sameKeyboad(const M_Keyboad& a, const M_Keyboad& b)
{
    return a.sn() == b.sn() && a.key1() == b.key1() && a.key2() == b.key2() && a.key3() == b.key3()
           && a.remarks() == b.remarks();
}

bool sameMouse(const M_Mouse& a, const M_Mouse& b)
{
    return a.sn() == b.sn() && a.mouseEvent() == b.mouseEvent() && a.positionX() == b.positionX()
           && a.positionY() == b.positionY() && a.remarks() == b.remarks();
}

const char kKeyboadColumns[] = "select sn,Key_1,Key_2,Key_3,remarks from T_Keyboad";
const char kMouseColumns[] = "select sn,mouse_event,position_x,position_y,remarks from T_Mouse";
const char* const kKeyboadSelectFailure = "Error: Fail to select value from T_Keyboad.";
const char* const kMouseSelectFailure = "Error: Fail to select value from T_Mouse.";

QList<M_Keyboad*> readKeyboads(QSqlQuery& query)
{
    QList<M_Keyboad*> result;
    if (!execOrLog(query, kKeyboadSelectFailure))
        return result;
    while (query.next()) {
        auto* item = new M_Keyboad(nullptr);
        item->setSn(query.value(0).toInt());
        item->setKey1(query.value(1).toInt());
        item->setKey2(query.value(2).toInt());
        item->setKey3(query.value(3).toInt());
        item->setRemarks(query.value(4).toString());
        result.append(item);
    }
    return result;
}

QList<M_Mouse*> readMouses(QSqlQuery& query)
{
    QList<M_Mouse*> result;
    if (!execOrLog(query, kMouseSelectFailure))
        return result;
    while (query.next()) {
        auto* item = new M_Mouse(nullptr);
        item->setSn(query.value(0).toInt());
        item->setMouseEvent(query.value(1).toInt());
        item->setPositionX(query.value(2).toInt());
        item->setPositionY(query.value(3).toInt());
        item->setRemarks(query.value(4).toString());
        result.append(item);
    }
    return result;
}

}  // namespace

void Helper_Sql::setInputInsertWritesKey(bool writesKey)
{
    m_inputInsertWritesKey = writesKey;
}

bool Helper_Sql::inputInsertWritesKey() const
{
    return m_inputInsertWritesKey;
}

bool Helper_Sql::insertKeyboad(M_Keyboad* item)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kKeyboadInsert));
    query.bindValue(QStringLiteral(":key_1"), qint32(item->key1()));
    query.bindValue(QStringLiteral(":key_2"), qint32(item->key2()));
    query.bindValue(QStringLiteral(":key_3"), qint32(item->key3()));
    query.bindValue(QStringLiteral(":remarks"), item->remarks());
    if (!execOrLog(query, kKeyboadInsertFailure))
        return false;
    if (m_inputInsertWritesKey)
        item->setSn(query.lastInsertId().toInt());
    return true;
}

bool Helper_Sql::deleteKeyboad(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Keyboad where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete into T_Keyboad.");
}

bool Helper_Sql::updateKeyboad(M_Keyboad* item, bool* rowFound, const M_Keyboad* asLoaded)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(
        QStringLiteral("update  T_Keyboad set Key_1=:Key_1,Key_2=:Key_2,Key_3=:Key_3,remarks=:remarks where sn=:sn"));
    query.bindValue(QStringLiteral(":Key_1"), qint32(item->key1()));
    query.bindValue(QStringLiteral(":Key_2"), qint32(item->key2()));
    query.bindValue(QStringLiteral(":Key_3"), qint32(item->key3()));
    query.bindValue(QStringLiteral(":remarks"), item->remarks());
    query.bindValue(QStringLiteral(":sn"), qint32(item->sn()));
    return execUpdateIfUnchangedOrLog(*this, query, "Error: Fail to update T_Keyboad.", rowFound, [&] {
        return rowIsAsLoaded(*this, kKeyboadColumns, item->sn(), readKeyboads, asLoaded, sameKeyboad);
    });
}

bool Helper_Sql::recreateKeyboadTable()
{
    return recreateTable(QStringLiteral("T_Keyboad"));
}

QList<M_Keyboad*> Helper_Sql::selectKeyboads()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kKeyboadColumns));
    return readKeyboads(query);
}

bool Helper_Sql::insertMouse(M_Mouse* item)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kMouseInsert));
    query.bindValue(QStringLiteral(":mouse_event"), qint32(item->mouseEvent()));
    query.bindValue(QStringLiteral(":position_x"), qint32(item->positionX()));
    query.bindValue(QStringLiteral(":position_y"), qint32(item->positionY()));
    query.bindValue(QStringLiteral(":remarks"), item->remarks());
    if (!execOrLog(query, kMouseInsertFailure))
        return false;
    if (m_inputInsertWritesKey)
        item->setSn(query.lastInsertId().toInt());
    return true;
}

bool Helper_Sql::deleteMouse(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Mouse where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete into T_Mouse.");
}

bool Helper_Sql::updateMouse(M_Mouse* item, bool* rowFound, const M_Mouse* asLoaded)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("update T_Mouse set mouse_event=:mouse_event,position_x=:position_x,"
                                 "position_y=:position_y,remarks=:remarks where sn=:sn"));
    query.bindValue(QStringLiteral(":mouse_event"), qint32(item->mouseEvent()));
    query.bindValue(QStringLiteral(":position_x"), qint32(item->positionX()));
    query.bindValue(QStringLiteral(":position_y"), qint32(item->positionY()));
    query.bindValue(QStringLiteral(":remarks"), item->remarks());
    query.bindValue(QStringLiteral(":sn"), qint32(item->sn()));
    return execUpdateIfUnchangedOrLog(*this, query, "Error: Fail to update T_Mouse.", rowFound, [&] {
        return rowIsAsLoaded(*this, kMouseColumns, item->sn(), readMouses, asLoaded, sameMouse);
    });
}

bool Helper_Sql::recreateMouseTable()
{
    return recreateTable(QStringLiteral("T_Mouse"));
}

QList<M_Mouse*> Helper_Sql::selectMouses()
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kMouseColumns));
    return readMouses(query);
}

bool Helper_Sql::insertKeyboadControl(const protobuf_Data::Keyboad_Control& message)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kKeyboadInsert));
    bindKeyboadControl(query, message);
    return execOrLog(query, kKeyboadInsertFailure);
}

bool Helper_Sql::insertMouseControl(const protobuf_Data::Mouse_Control& message)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QString::fromLatin1(kMouseInsert));
    bindMouseControl(query, message);
    return execOrLog(query, kMouseInsertFailure);
}

bool Helper_Sql::replaceKeyboads(const protobuf_Data::Keyboad_Control_Update2& message)
{
    return runInTransaction([&] {
        if (!recreateKeyboadTable())
            return false;
        QSqlQuery query = newQuery();
        query.prepare(QString::fromLatin1(kKeyboadInsert));
        for (const protobuf_Data::Keyboad_Control& element : message.keyboad_cmd_array()) {
            bindKeyboadControl(query, element);
            if (!execOrLog(query, kKeyboadInsertFailure))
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
        query.prepare(QString::fromLatin1(kMouseInsert));
        for (const protobuf_Data::Mouse_Control& element : message.mouse_cmd_array()) {
            bindMouseControl(query, element);
            if (!execOrLog(query, kMouseInsertFailure))
                return false;
        }
        return true;
    });
}
