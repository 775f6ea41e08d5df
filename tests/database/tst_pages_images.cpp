/*
 * Round-trips images, pages and buttons through Helper_Sql's T_Image, T_Page and T_Button calls in
 * a temporary database. Builder functions fill every field of a message with distinct or boundary
 * values. same() compares a stored message with the one read back by their serialized bytes, so
 * any field lost, swapped or altered shows. Inserts with a zero key get a database-chosen key
 * written back into the message. Replacement calls swap a whole table for a list, putting keyed
 * rows first and keeping the old rows when any insert fails, and recreate calls empty a table.
 */
#include "helper_sql.h"

#include "manager_center_control.pb.h"

#include "database_fixture.h"

#include <QtTest>

using namespace fixture;

namespace {

// 2^63 and 2^64 - 1 do not fit SQLite's signed 64-bit integer, so times at these values test how
// unsigned fields are stored and read back.
const quint64 k2p63 = quint64(1) << 63;
const quint64 kU64Max = ~quint64(0);
// A 16-byte binary digest rather than hex text, so each round trip checks that the MD5 bytes are
// kept unaltered.
const std::string kOddMd5 = bytes("\xff\xfe\x00\x80\xc3\x28\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 16);

// sn 0 asks the database to choose the key; any other sn is stored as given.
protobuf_Data::Image_File image(quint32 sn, const char* name, int type, quint64 time)
{
    protobuf_Data::Image_File i;
    i.set_sn(sn);
    i.set_image_name(name);
    i.set_image_md5(kOddMd5);
    i.set_image_type(type);
    i.set_image_bytes(bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    i.set_lastupdatetime(time);
    return i;
}

// Every page has the same background image name and MD5; only the key, name, function number and
// time vary.
protobuf_Data::Page_Config page(quint32 id, const char* name, quint64 function, quint64 time)
{
    protobuf_Data::Page_Config p;
    p.set_pageid(id);
    p.set_pagename(name);
    p.set_imagename("backupground.jpg");
    p.set_image_md5(kOddMd5);
    p.set_function_number(function);
    p.set_updatetime(time);
    return p;
}

// Every field distinct so a swapped column shows.
protobuf_Data::Button_Config button(quint32 id, quint32 pageId)
{
    protobuf_Data::Button_Config b;
    b.set_buttonid(id);
    b.set_bytetype(32768);
    b.set_buttonname("一键开馆");
    b.set_colorb(1);
    b.set_colorg(2);
    b.set_colorr(3);
    b.set_alphav(4);
    b.set_fontsize(5);
    b.set_image01_name("一键开馆01");
    b.set_image02_name("img02.png");
    b.set_positionx(-120);
    // Written as -2147483647 - 1 because 2147483648 alone does not fit int, so negating that
    // literal would not give an int.
    b.set_positiony(-2147483647 - 1);
    b.set_sizeh(6);
    // The largest unsigned 32-bit value, which a signed 32-bit read would turn into -1; the raw
    // read below expects 4294967295.
    b.set_sizew(0xFFFFFFFFu);
    b.set_pageid(pageId);
    b.set_pagename("设备控制");
    b.set_navigationpageid(7);
    b.set_navigationpagename("nav");
    b.set_tcp_ip("10.0.0.1");
    b.set_tcp_port(8);
    b.set_tcp_cmd("A1B2");
    b.set_udp_ip("10.0.0.2");
    b.set_udp_port(6123);
    b.set_udp_cmd("OPKG0101##");
    b.set_multicast_ip("224.0.0.2");
    b.set_multicast_port(9);
    b.set_multicast_cmd("mc");
    b.set_broadcastip("255.255.255.255");
    b.set_macarray("中控主机:aabbccddeeff");
    b.set_bluetooth_address("bt-addr");
    b.set_bluetooth_cmd("bt-cmd");
    b.set_serial_address("COM1");
    b.set_serial_baudrate(115200);
    b.set_serial_cmd("serial");
    b.set_updatetime(kU64Max);
    b.set_image01_md5(kOddMd5);
    b.set_image02_md5(bytes("\0\0second", 8));
    return b;
}

// Compares two messages by their serialized bytes, so a difference in any field fails the
// comparison, including bytes fields with zeros.
bool same(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b)
{
    return a.SerializeAsString() == b.SerializeAsString();
}

}

class TestPagesImages : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    Helper_Sql* m_sql = nullptr;

private slots:
    void initTestCase()
    {
        m_sql = openDatabase(m_dir);
        QVERIFY(m_sql);
    }

    void init()
    {
        // All three tables are reset before each test, so generated keys start again at 1.
        for (const char* table : {"T_Image", "T_Page", "T_Button"})
            QVERIFY(resetTable(QLatin1String(table)));
    }

    void imagesRoundTrip()
    {
        // An empty table gives an empty list, and the reply's software_id is left empty.
        protobuf_Data::Bak_Image1 empty = m_sql->selectImages();
        QCOMPARE(empty.image_array_size(), 0);
        QVERIFY(empty.software_id().empty());

        // One image per edge case: key 0 with time 0, the chosen key 9 with a negative type and
        // time 2^63, and key 0 again with the largest time and, below, empty content.
        QList<protobuf_Data::Image_File> stored{
            image(0, "a.png", 0, 0), image(9, "展厅背景.jpg", -3, k2p63), image(0, "b.png", 2, kU64Max)};
        stored[2].set_image_bytes("");
        for (protobuf_Data::Image_File& i : stored)
            QVERIFY(m_sql->insertImage(i));
        // Keys of 0 were written back; the database numbers after the largest key.
        QCOMPARE(stored[0].sn(), 1u);
        // The second key-0 image gets 10, one past the chosen 9, not 2.
        QCOMPARE(stored[1].sn(), 9u);
        QCOMPARE(stored[2].sn(), 10u);

        const protobuf_Data::Bak_Image1 read = m_sql->selectImages();
        QCOMPARE(read.image_array_size(), 3);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(same(read.image_array(i), stored[i]), qPrintable(QString::number(i)));
        // Both over-range times are stored as integers rather than text or real, and same() above
        // showed they read back unchanged.
        QCOMPARE(column(QStringLiteral("select typeof(lastUpdateTime) from T_Image order by sn")),
                 (QVariantList{"integer", "integer", "integer"}));
        // Empty content is an empty blob, not NULL.
        QCOMPARE(scalar(QStringLiteral("select typeof(image_bytes) from T_Image where sn=10")).toString(),
                 QStringLiteral("blob"));

        // A duplicate key fails, logs, and leaves the message as it was.
        protobuf_Data::Image_File duplicate = image(9, "dup", 1, 1);
        LogCapture log;
        QVERIFY(!m_sql->insertImage(duplicate));
        QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to insert into T_Image. ")));
        QCOMPARE(duplicate.sn(), 9u);
    }

    void imagesByMd5()
    {
        protobuf_Data::Image_File i = image(0, "a", 0, 0);
        QVERIFY(m_sql->insertImage(i));
        const QByteArray md5 = QByteArray::fromStdString(kOddMd5);
        // countImagesByMd5's result is used as a truth value: nonzero while a row with those MD5
        // bytes exists.
        QVERIFY(m_sql->countImagesByMd5(md5));
        QVERIFY(!m_sql->countImagesByMd5("other"));
        // Deleting by the binary MD5 removes the row, after which nothing is counted or listed.
        QVERIFY(m_sql->deleteImage(md5));
        QVERIFY(!m_sql->countImagesByMd5(md5));
        QCOMPARE(m_sql->selectImages().image_array_size(), 0);
    }

    void pagesRoundTripAndKeys()
    {
        protobuf_Data::Page_Config home = page(0, "首页", 0, 1700000000);
        // insertPage returns the key as a qint64 and writes it into the message; with key 0 the
        // first two pages get 1 and 2.
        QCOMPARE(m_sql->insertPage(home), qint64(1));
        QCOMPARE(home.pageid(), 1u);
        protobuf_Data::Page_Config second = page(0, "设备控制", 32, kU64Max);
        QCOMPARE(m_sql->insertPage(second), qint64(2));
        QCOMPARE(second.pageid(), 2u);
        protobuf_Data::Page_Config explicitKey = page(0xFFFFFFFFu, "big", k2p63, k2p63 + 5);
        // A key of 2^32 - 1 is kept as given and returned as a positive qint64; this page's
        // function number and time sit at or above 2^63.
        QCOMPARE(m_sql->insertPage(explicitKey), qint64(0xFFFFFFFFu));

        protobuf_Data::Page_Config duplicate = page(2, "dup", 1, 1);
        {
            LogCapture log;
            // A duplicate key makes insertPage return -1 and log one line, and the message keeps
            // key 2.
            QCOMPARE(m_sql->insertPage(duplicate), qint64(-1));
            QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to insert into T_Pag. ")));
        }
        QCOMPARE(duplicate.pageid(), 2u);

        // Pages come back in key order and match the inserted messages, including the written-back
        // keys; the other reply fields stay empty.
        const protobuf_Data::Page_List read = m_sql->selectPages();
        QCOMPARE(read.page_array_size(), 3);
        QVERIFY(same(read.page_array(0), home));
        QVERIFY(same(read.page_array(1), second));
        QVERIFY(same(read.page_array(2), explicitKey));
        QVERIFY(read.software_id().empty() && read.bind_mobile().empty() && read.password_des().empty());
    }

    void buttonsRoundTripAndColumnOrder()
    {
        protobuf_Data::Button_Config later = button(0, 5);
        protobuf_Data::Button_Config first = button(40, 1);
        protobuf_Data::Button_Config middle = button(0, 3);
        // Key 0 gets 1 while the table is empty; after 40 is inserted, the next key-0 button gets
        // 41.
        QVERIFY(m_sql->insertButton(later));
        QVERIFY(m_sql->insertButton(first));
        QVERIFY(m_sql->insertButton(middle));
        QCOMPARE(later.buttonid(), 1u);
        QCOMPARE(first.buttonid(), 40u);
        QCOMPARE(middle.buttonid(), 41u);

        // Read back ordered by page.
        const protobuf_Data::Button_List read = m_sql->selectButtons();
        QCOMPARE(read.button_array_size(), 3);
        QVERIFY(same(read.button_array(0), first));
        QVERIFY(same(read.button_array(1), middle));
        QVERIFY(same(read.button_array(2), later));

        // Columns 34 to 36 hold the two image MD5s and then the time.
        QSqlQuery raw = m_sql->newQuery();
        QVERIFY(raw.exec(QStringLiteral("select * from T_Button where buttonId=40")));
        QVERIFY(raw.next());
        QCOMPARE(raw.value(34).toByteArray(), QByteArray::fromStdString(kOddMd5));
        QCOMPARE(raw.value(35).toByteArray(), QByteArray("\0\0second", 8));
        // The largest unsigned time is stored as -1, while positionx -120 and sizew 4294967295
        // keep their values in columns 10 and 13.
        QCOMPARE(raw.value(36).toLongLong(), qint64(-1));
        QCOMPARE(raw.value(10).toLongLong(), qint64(-120));
        QCOMPARE(raw.value(13).toLongLong(), qint64(0xFFFFFFFFu));

        LogCapture log;
        protobuf_Data::Button_Config duplicate = button(40, 9);
        // A second button with key 40 fails and logs the T_Button insert line.
        QVERIFY(!m_sql->insertButton(duplicate));
        QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to insert into T_Button. ")));
    }

    void replacementKeepsAndNumbersKeys()
    {
        protobuf_Data::Button_List buttons;
        *buttons.add_button_array() = button(7, 2);
        *buttons.add_button_array() = button(0, 1);
        // Keys are kept as given, and a key-0 row gets one past the largest key in the list: 7,
        // then 8.
        QVERIFY(m_sql->replaceButtonTable(buttons));
        QCOMPARE(column(QStringLiteral("select buttonId from T_Button order by buttonId")), (QVariantList{7, 8}));

        // The keyed page goes in first, so the page without a key comes after it.
        protobuf_Data::Page_List pages;
        *pages.add_page_array() = page(0, "a", 0, 0);
        *pages.add_page_array() = page(5, "b", 0, 0);
        QVERIFY(m_sql->replacePageTable(pages));
        QCOMPARE(column(QStringLiteral("select pageId from T_Page order by pageId")), (QVariantList{5, 6}));

        protobuf_Data::Bak_Image1 images;
        *images.add_image_array() = image(3, "a", 0, 0);
        *images.add_image_array() = image(0, "b", 0, 0);
        // Likewise, 3 stays and the key-0 image becomes 4.
        QVERIFY(m_sql->replaceImageTable(images));
        QCOMPARE(column(QStringLiteral("select sn from T_Image order by sn")), (QVariantList{3, 4}));

        // An empty list empties the table.
        QVERIFY(m_sql->replaceImageTable(protobuf_Data::Bak_Image1()));
        QCOMPARE(m_sql->selectImages().image_array_size(), 0);
    }

    // Rows without a key go in after the keyed ones, so the key the database picks for them can
    // never be one a later row of the list carries.
    void replacementStoresKeyZeroRowsLast_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QList<quint32>>("keys");
        QTest::addColumn<QStringList>("stored");  // "row=key", by row
        // Each table gets the same two cases. In [1, 5, 0, 6] the keyed rows go in first as 1, 5
        // and 6, and the key-0 row then gets 7. Inserted in list order it would have taken 6, and
        // row r3's key 6 would have collided.
        for (const char* table : {"T_Button", "T_Page", "T_Image"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 [0, 1]").arg(QLatin1String(table))))
                << QString::fromLatin1(table) << QList<quint32>{0, 1} << QStringList{"r0=2", "r1=1"};
            QTest::newRow(qPrintable(QStringLiteral("%1 [1, 5, 0, 6]").arg(QLatin1String(table))))
                << QString::fromLatin1(table) << QList<quint32>{1, 5, 0, 6}
                << QStringList{"r0=1", "r1=5", "r2=7", "r3=6"};
        }
    }

    void replacementStoresKeyZeroRowsLast()
    {
        QFETCH(QString, table);
        QFETCH(QList<quint32>, keys);
        QFETCH(QStringList, stored);
        QString select;
        if (table == QLatin1String("T_Button")) {
            protobuf_Data::Button_List list;
            for (int i = 0; i < keys.size(); ++i) {
                protobuf_Data::Button_Config* b = list.add_button_array();
                *b = button(keys.at(i), 1);
                // Each row is named r plus its list index so the select pairs names with stored
                // keys; sorting by name restores list order while there are fewer than ten rows.
                b->set_buttonname(QStringLiteral("r%1").arg(i).toStdString());
            }
            QVERIFY(m_sql->replaceButtonTable(list));
            select = QStringLiteral("select buttonName||'='||buttonId from T_Button order by buttonName");
        } else if (table == QLatin1String("T_Page")) {
            protobuf_Data::Page_List list;
            for (int i = 0; i < keys.size(); ++i)
                *list.add_page_array() = page(keys.at(i), qPrintable(QStringLiteral("r%1").arg(i)), 0, 0);
            QVERIFY(m_sql->replacePageTable(list));
            select = QStringLiteral("select pageName||'='||pageId from T_Page order by pageName");
        } else {
            protobuf_Data::Bak_Image1 list;
            for (int i = 0; i < keys.size(); ++i)
                *list.add_image_array() = image(keys.at(i), qPrintable(QStringLiteral("r%1").arg(i)), 0, 0);
            QVERIFY(m_sql->replaceImageTable(list));
            select = QStringLiteral("select image_name||'='||sn from T_Image order by image_name");
        }
        QStringList rows;
        for (const QVariant& value : column(select))
            rows << value.toString();
        QCOMPARE(rows, stored);
    }

    void replacementFailingOnThirdRowKeepsOldTable_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("failure");
        QTest::newRow("buttons") << "T_Button" << "Error: Fail to insert into T_Button. ";
        QTest::newRow("pages") << "T_Page" << "Error: Fail to insert into T_Pag. ";
        QTest::newRow("images") << "T_Image" << "Error: Fail to insert into T_Image. ";
    }

    void replacementFailingOnThirdRowKeepsOldTable()
    {
        QFETCH(QString, table);
        QFETCH(QString, failure);
        // Old rows 1 and 2; the new list repeats its first key on the third row.
        const QList<quint32> oldKeys{1, 2};
        // The third insert fails on the repeated key 10, and the whole replacement is undone, so
        // the old keys 1 and 2 remain.
        const QList<quint32> newKeys{10, 11, 10};
        // Each branch picks the table's key column and a builder for its list, so one check below
        // serves all three tables.
        std::function<bool(const QList<quint32>&)> replace;
        QString key;
        if (table == QLatin1String("T_Button")) {
            key = QStringLiteral("buttonId");
            replace = [this](const QList<quint32>& keys) {
                protobuf_Data::Button_List list;
                for (quint32 k : keys)
                    *list.add_button_array() = button(k, 1);
                return m_sql->replaceButtonTable(list);
            };
        } else if (table == QLatin1String("T_Page")) {
            key = QStringLiteral("pageId");
            replace = [this](const QList<quint32>& keys) {
                protobuf_Data::Page_List list;
                for (quint32 k : keys)
                    *list.add_page_array() = page(k, "p", 0, 0);
                return m_sql->replacePageTable(list);
            };
        } else {
            key = QStringLiteral("sn");
            replace = [this](const QList<quint32>& keys) {
                protobuf_Data::Bak_Image1 list;
                for (quint32 k : keys)
                    *list.add_image_array() = image(k, "i", 0, 0);
                return m_sql->replaceImageTable(list);
            };
        }
        QVERIFY(replace(oldKeys));
        LogCapture log;
        QVERIFY(!replace(newKeys));
        // Exactly one log line: that table's insert failure.
        QVERIFY(log.onlyLineStartsWith(failure));
        QCOMPARE(column(QStringLiteral("select %1 from %2 order by %1").arg(key, table)), (QVariantList{1, 2}));
    }

    void recreate_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("dropFailure");
        QTest::newRow("images") << "T_Image" << "Error: Fail drop T_Image. ";
        QTest::newRow("pages") << "T_Page" << "Error: Fail drop T_Page. ";
        QTest::newRow("buttons") << "T_Button" << "Error: Fail drop T_Button. ";
    }

    void recreate()
    {
        QFETCH(QString, table);
        QFETCH(QString, dropFailure);
        auto recreateTable = [&] {
            if (table == QLatin1String("T_Image"))
                return m_sql->recreateImageTable();
            if (table == QLatin1String("T_Page"))
                return m_sql->recreatePageTable();
            return m_sql->recreateButtonTable();
        };
        protobuf_Data::Image_File i = image(0, "a", 0, 0);
        protobuf_Data::Page_Config p = page(0, "a", 0, 0);
        protobuf_Data::Button_Config b = button(0, 1);
        // One row in every table, so the table under test is not empty before it is recreated.
        QVERIFY(m_sql->insertImage(i) && m_sql->insertPage(p) == 1 && m_sql->insertButton(b));

        // An existing table comes back empty with its columns.
        QVERIFY(recreateTable());
        QCOMPARE(rowCount(table), 0);
        // The table comes back with the columns of Helper_Sql's creation text: the stored SQL is
        // compared with that text after " IF NOT EXISTS" is removed from it.
        QCOMPARE(scalar(QStringLiteral("select sql from sqlite_master where name='%1'").arg(table)).toString(),
                 m_sql->creationText(table).replace(QStringLiteral(" IF NOT EXISTS"), QString()));

        // A missing table stays missing; reading it fails with the table's line and an empty list.
        QVERIFY(exec(QStringLiteral("DROP TABLE %1").arg(table)));
        LogCapture log;
        // The drop step fails on the missing table, so recreate returns false, logs that table's
        // drop line and creates nothing.
        QVERIFY(!recreateTable());
        QVERIFY(log.onlyLineStartsWith(dropFailure));
        QVERIFY(scalar(QStringLiteral("select count(*) from sqlite_master where name='%1'").arg(table)).toInt() == 0);
        const int rows = table == QLatin1String("T_Image") ? m_sql->selectImages().image_array_size()
                         : table == QLatin1String("T_Page") ? m_sql->selectPages().page_array_size()
                                                            : m_sql->selectButtons().button_array_size();
        QCOMPARE(rows, 0);
        // Two lines in all: the drop failure and the select failure from reading the missing
        // table.
        QCOMPARE(log.lines().size(), 2);
        QVERIFY(log.lines().last().startsWith(QStringLiteral("Error: Fail to select value from %1. ").arg(table)));
    }
};

QTEST_GUILESS_MAIN(TestPagesImages)
#include "tst_pages_images.moc"
