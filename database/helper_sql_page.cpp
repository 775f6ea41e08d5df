/*
 * Stores and loads pages and buttons as rows of T_page and T_Button, converting between protobuf
 * Page_Config and Button_Config messages and bound query values. Each table gets a KeyedInsert
 * built from two statements: one names the key column and the other leaves the key to the
 * database. The insert helpers pick between them by whether the message's id is 0. Single inserts
 * take the Lock and write a database-chosen id back into the caller's message. The replace methods
 * run inside runInTransaction, recreate the table, then pass every message through the same
 * helpers. Button columns are listed once in kButtonColumns, which drives both SQL texts, while
 * binding and reading follow its order by position.
 */
#include "helper_sql.h"

#include "helper_sql_values.h"

#include "manager_center_control.pb.h"

#include <QStringList>

using namespace sqlvalue;

namespace {

// ---- pages ----

KeyedInsert pageInserts(Helper_Sql& sql)
{
    // The first statement names pageId and the second leaves it out; insertPageWith binds :pageId
    // only when the page's id is nonzero, so the two texts must differ in exactly that column.
    return KeyedInsert(sql,
        QStringLiteral("INSERT INTO T_page(pageId,pageName,imageName,image_md5,lastUpdateTime,function_number) "
                       "VALUES (:pageId,:pageName,:imageName,:imageMd5,:lastUpdateTime,:function_number)"),
        QStringLiteral("INSERT INTO T_page(pageName,imageName,image_md5,lastUpdateTime,function_number) "
                       "VALUES (:pageName,:imageName,:imageMd5,:lastUpdateTime,:function_number)"));
}

// The page's id, the database's for a page that carried 0; -1 on failure.
qint64 insertPageWith(KeyedInsert& inserts, const protobuf_Data::Page_Config& page)
{
    // An id of 0 means the page brings no key of its own; replacePageTable hands the same test to
    // insertKeyedFirst as its predicate.
    const bool keyed = page.pageid() != 0;
    QSqlQuery& query = inserts.query(keyed);
    if (keyed)
        query.bindValue(QStringLiteral(":pageId"), u32(page.pageid()));
    query.bindValue(QStringLiteral(":pageName"), text(page.pagename()));
    query.bindValue(QStringLiteral(":imageName"), text(page.imagename()));
    // The md5 goes in as a blob, and selectPages reads it back with toStd rather than utf8, so the
    // bytes are not treated as text.
    query.bindValue(QStringLiteral(":imageMd5"), blob(page.image_md5()));
    query.bindValue(QStringLiteral(":lastUpdateTime"), u64(page.updatetime()));
    query.bindValue(QStringLiteral(":function_number"), u64(page.function_number()));
    if (!execOrLog(query, "Error: Fail to insert into T_Pag."))
        return -1;
    // Example: for pageid 7 the keyed statement runs with :pageId=7 and 7 is returned; for pageid
    // 0 the database picks the key, say 12, lastInsertId yields 12, and insertPage then writes 12
    // into the message.
    return keyed ? qint64(page.pageid()) : qint64(toU32(query.lastInsertId()));
}

// ---- buttons ----

// T_Button's columns in table order with their placeholders; position 0 is the key.
struct ButtonColumn {
    // Bare column name; buttonInsertText wraps it in brackets, while buttonSelectText uses it as
    // is.
    const char* column;
    // Named placeholder for the insert text; insertButtonWith binds by position, so only each
    // entry's place in the array matters to it.
    const char* placeholder;
};

// The order here must stay in step with two other functions: readButton reads value(i) for entry
// i, and insertButtonWith binds in the same sequence. A column added or moved here must be added
// or moved in both.
const ButtonColumn kButtonColumns[] = {
    {"buttonId", ":buttonId"}, {"byteType", ":byteType"}, {"buttonName", ":buttonName"},
    {"colorB", ":colorB"}, {"colorG", ":colorG"}, {"colorR", ":colorR"}, {"alphaV", ":alphaV"},
    {"fontSize", ":fontSize"}, {"image01_name", ":image01"}, {"image02_name", ":image02"},
    {"positionX", ":positionX"}, {"positionY", ":positionY"}, {"sizeH", ":sizeH"}, {"sizeW", ":sizeW"},
    {"pageId", ":pageId"}, {"pageName", ":pageName"}, {"navigationPageId", ":navigationPageId"},
    {"navigationPageName", ":navigationPageName"}, {"tcp_ip", ":tcp_ip"}, {"tcp_port", ":tcp_port"},
    {"tcp_cmd", ":tcp_cmd"}, {"udp_ip", ":udp_ip"}, {"udp_port", ":udp_port"}, {"udp_cmd", ":udp_cmd"},
    {"multicast_ip", ":multicast_ip"}, {"multicast_port", ":multicast_port"},
    {"multicast_cmd", ":multicast_cmd"}, {"broadcastIP", ":broadcastIP"}, {"macArray", ":macArray"},
    {"bluetooth_adress", ":bluetooth_adress"}, {"bluetooth_cmd", ":bluetooth_cmd"},
    {"serial_adress", ":serial_adress"}, {"serial_baudrate", ":serial_baudrate"},
    {"serial_cmd", ":serial_cmd"}, {"image01_md5", ":img1_md5"}, {"image02_md5", ":img2_md5"},
    {"lastUpdateTime", ":lastUpdateTime"},
};
// The count is derived from the array itself; the static_assert stops the build if an edit changes
// it without the readers being updated.
constexpr int kButtonColumnCount = int(sizeof(kButtonColumns) / sizeof(kButtonColumns[0]));
static_assert(kButtonColumnCount == 37, "T_Button has 37 columns");

QString buttonInsertText(bool withKey)
{
    QStringList columns;
    QStringList placeholders;
    // Starting at 1 drops buttonId for the unkeyed statement. Example: withKey true gives 37
    // columns beginning [buttonId],[byteType]; withKey false gives 36 beginning [byteType], with
    // :byteType at placeholder position 0.
    for (int i = withKey ? 0 : 1; i < kButtonColumnCount; ++i) {
        columns << QStringLiteral("[%1]").arg(QLatin1String(kButtonColumns[i].column));
        placeholders << QLatin1String(kButtonColumns[i].placeholder);
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(withKey ? QStringLiteral("[T_Button]") : QStringLiteral(" [T_Button]"),
             columns.join(QLatin1Char(',')), placeholders.join(QLatin1Char(',')));
}

QString buttonSelectText()
{
    QStringList columns;
    for (const ButtonColumn& c : kButtonColumns)
        columns << QLatin1String(c.column);
    // All 37 columns are listed, key included, so readButton's index 0 is buttonId and index 36 is
    // lastUpdateTime; rows come back sorted by pageId.
    return QStringLiteral("select %1 from T_button order by pageId").arg(columns.join(QLatin1Char(',')));
}

KeyedInsert buttonInserts(Helper_Sql& sql)
{
    // Keyed text first and unkeyed second, the same argument order pageInserts uses.
    return KeyedInsert(sql, buttonInsertText(true), buttonInsertText(false));
}

// Binds by position in kButtonColumns order (the key, when present, is position 0).
bool insertButtonWith(KeyedInsert& inserts, const protobuf_Data::Button_Config& b, quint32* assignedId)
{
    // A nonzero id selects the statement with buttonId. Position 0 is then :buttonId, otherwise
    // :byteType, and the bind counter follows either case without change.
    const bool keyed = b.buttonid() != 0;
    QSqlQuery& q = inserts.query(keyed);
    int pos = 0;
    // pos advances once per call, so the binds below must keep kButtonColumns order; a skipped or
    // extra bind shifts every later value into the wrong column.
    auto bind = [&](const QVariant& value) { q.bindValue(pos++, value); };
    if (keyed)
        bind(u32(b.buttonid()));
    bind(u32(b.bytetype()));
    bind(text(b.buttonname()));
    bind(u32(b.colorb()));
    bind(u32(b.colorg()));
    bind(u32(b.colorr()));
    bind(u32(b.alphav()));
    bind(u32(b.fontsize()));
    bind(text(b.image01_name()));
    bind(text(b.image02_name()));
    // Positions are bound as signed values, unlike sizes, colors and ports.
    bind(i32(b.positionx()));
    bind(i32(b.positiony()));
    bind(u32(b.sizeh()));
    bind(u32(b.sizew()));
    bind(u32(b.pageid()));
    bind(text(b.pagename()));
    bind(u32(b.navigationpageid()));
    bind(text(b.navigationpagename()));
    bind(text(b.tcp_ip()));
    bind(u32(b.tcp_port()));
    bind(text(b.tcp_cmd()));
    bind(text(b.udp_ip()));
    bind(u32(b.udp_port()));
    bind(text(b.udp_cmd()));
    bind(text(b.multicast_ip()));
    bind(u32(b.multicast_port()));
    bind(text(b.multicast_cmd()));
    bind(text(b.broadcastip()));
    bind(text(b.macarray()));
    bind(text(b.bluetooth_address()));
    bind(text(b.bluetooth_cmd()));
    bind(text(b.serial_address()));
    bind(u32(b.serial_baudrate()));
    bind(text(b.serial_cmd()));
    // Both hashes are stored as blobs, matching readButton's toStd reads.
    bind(blob(b.image01_md5()));
    bind(blob(b.image02_md5()));
    bind(u64(b.updatetime()));
    if (!execOrLog(q, "Error: Fail to insert into T_Button."))
        return false;
    // Only a database-chosen id is reported. For a keyed button the caller's value is left as it
    // was, and a null assignedId skips the readback.
    if (!keyed && assignedId)
        *assignedId = toU32(q.lastInsertId());
    return true;
}

// Indexes follow buttonSelectText's column list, which is kButtonColumns order.
void readButton(const QSqlQuery& q, protobuf_Data::Button_Config* b)
{
    b->set_buttonid(toU32(q.value(0)));
    b->set_bytetype(toU32(q.value(1)));
    b->set_buttonname(utf8(q.value(2)));
    b->set_colorb(toU32(q.value(3)));
    b->set_colorg(toU32(q.value(4)));
    b->set_colorr(toU32(q.value(5)));
    b->set_alphav(toU32(q.value(6)));
    b->set_fontsize(toU32(q.value(7)));
    b->set_image01_name(utf8(q.value(8)));
    b->set_image02_name(utf8(q.value(9)));
    b->set_positionx(toI32(q.value(10)));
    b->set_positiony(toI32(q.value(11)));
    b->set_sizeh(toU32(q.value(12)));
    b->set_sizew(toU32(q.value(13)));
    b->set_pageid(toU32(q.value(14)));
    b->set_pagename(utf8(q.value(15)));
    b->set_navigationpageid(toU32(q.value(16)));
    b->set_navigationpagename(utf8(q.value(17)));
    b->set_tcp_ip(utf8(q.value(18)));
    b->set_tcp_port(toU32(q.value(19)));
    b->set_tcp_cmd(utf8(q.value(20)));
    b->set_udp_ip(utf8(q.value(21)));
    b->set_udp_port(toU32(q.value(22)));
    b->set_udp_cmd(utf8(q.value(23)));
    b->set_multicast_ip(utf8(q.value(24)));
    b->set_multicast_port(toU32(q.value(25)));
    b->set_multicast_cmd(utf8(q.value(26)));
    b->set_broadcastip(utf8(q.value(27)));
    b->set_macarray(utf8(q.value(28)));
    b->set_bluetooth_address(utf8(q.value(29)));
    b->set_bluetooth_cmd(utf8(q.value(30)));
    b->set_serial_address(utf8(q.value(31)));
    b->set_serial_baudrate(toU32(q.value(32)));
    b->set_serial_cmd(utf8(q.value(33)));
    b->set_image01_md5(toStd(q.value(34)));
    b->set_image02_md5(toStd(q.value(35)));
    b->set_updatetime(toU64(q.value(36)));
}

}

// A fresh KeyedInsert is built for this one page under the Lock. On success the message's pageId
// becomes the stored id, which differs from the input only when it was 0. On failure -1 comes back
// and the message is left unchanged.
qint64 Helper_Sql::insertPage(protobuf_Data::Page_Config& page)
{
    Lock lock;
    KeyedInsert inserts = pageInserts(*this);
    const qint64 id = insertPageWith(inserts, page);
    if (id >= 0)
        page.set_pageid(quint32(id));
    return id;
}

protobuf_Data::Page_List Helper_Sql::selectPages()
{
    Lock lock;
    protobuf_Data::Page_List pages;
    QSqlQuery query = newQuery();
    // Forward-only is enough because each row is read once, in order.
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "select pageId,pageName,imageName,image_md5,lastUpdateTime,function_number from T_page"))) {
        logFailure("Error: Fail to select value from T_Page.", query);
        // A failed select returns an empty list, which only the log tells apart from an empty
        // table.
        return pages;
    }
    while (query.next()) {
        protobuf_Data::Page_Config* page = pages.add_page_array();
        page->set_pageid(toU32(query.value(0)));
        page->set_pagename(utf8(query.value(1)));
        page->set_imagename(utf8(query.value(2)));
        page->set_image_md5(toStd(query.value(3)));
        page->set_updatetime(toU64(query.value(4)));
        page->set_function_number(toU64(query.value(5)));
    }
    return pages;
}

bool Helper_Sql::recreatePageTable()
{
    return recreateTable(QStringLiteral("T_Page"), QStringLiteral("Error: Fail drop T_Page."),
                         QStringLiteral("Error: Fail create T_page."));
}

bool Helper_Sql::replacePageTable(const protobuf_Data::Page_List& pages)
{
    // Recreating the table and inserting every page form one unit for runInTransaction; any step
    // returning false makes the lambda return false.
    return runInTransaction([&] {
        if (!recreatePageTable())
            return false;
        KeyedInsert inserts = pageInserts(*this);
        // The predicate is the same nonzero-id test insertPageWith uses to choose its statement.
        return insertKeyedFirst(
            pages.page_array(), [](const protobuf_Data::Page_Config& page) { return page.pageid() != 0; },
            [&](const protobuf_Data::Page_Config& page) { return insertPageWith(inserts, page) >= 0; });
    });
}

bool Helper_Sql::insertButton(protobuf_Data::Button_Config& button)
{
    Lock lock;
    KeyedInsert inserts = buttonInserts(*this);
    // id starts as the button's own value, so a keyed insert, which leaves it untouched, writes
    // the same id back.
    quint32 id = button.buttonid();
    if (!insertButtonWith(inserts, button, &id))
        return false;
    button.set_buttonid(id);
    return true;
}

protobuf_Data::Button_List Helper_Sql::selectButtons()
{
    Lock lock;
    protobuf_Data::Button_List buttons;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    // The select text comes from kButtonColumns, which keeps readButton's indexes aligned with it.
    if (!query.exec(buttonSelectText())) {
        logFailure("Error: Fail to select value from T_Button.", query);
        return buttons;
    }
    while (query.next())
        readButton(query, buttons.add_button_array());
    return buttons;
}

bool Helper_Sql::recreateButtonTable()
{
    return recreateTable(QStringLiteral("T_Button"));
}

bool Helper_Sql::replaceButtonTable(const protobuf_Data::Button_List& buttons)
{
    return runInTransaction([&] {
        if (!recreateButtonTable())
            return false;
        KeyedInsert inserts = buttonInserts(*this);
        return insertKeyedFirst(
            buttons.button_array(), [](const protobuf_Data::Button_Config& button) { return button.buttonid() != 0; },
            [&](const protobuf_Data::Button_Config& button) { return insertButtonWith(inserts, button, nullptr); });
    });
}
