/*
 * Checks Helper_Sql::queryFileList against seven fixed T_Multimedia rows inserted before each
 * test. A request carries a select_type, media type 1, a time window and paging values. The reply
 * lists the matching files and echoes media_count and page_sn. The tests compare the sorted
 * one-letter names of the listed files against tables per select_type and per window. They also
 * check that every stored column reaches the reply entry, that some select_type values return
 * without running a query, and that writes move rows in and out of time windows.
 */
#include "helper_sql.h"

#include "manager_mediashow.pb.h"

#include "database_fixture.h"

#include <QtTest>

#include <algorithm>

using namespace fixture;

namespace {

// One seeded file: its one-letter name, media type, forbidden and uploaded flags, and
// lastUpdateTime in seconds.
struct MediaRow {
    const char* name;
    int type;
    int forbidden;
    int uploaded;
    qint64 time;
};

// A and G live type 1, B live type 2, C and D forbidden (uploaded), E and F never uploaded.
const MediaRow kRows[] = {
    {"A", 1, 0, 1, 100}, {"B", 2, 0, 1, 200}, {"C", 1, 1, 1, 150}, {"D", 2, 1, 1, 300},
    {"E", 1, 0, 0, 150}, {"F", 2, 1, 0, 150}, {"G", 1, 0, 1, 250},
};

// Rows each select_type lists with media_type 1 and the window 100 to 300.
const char* const kExpected[41] = {
    "ABG", "", "AG", "", "BG", "", "G", "",          // 0-7
    "CD", "", "C", "", "C", "", "C", "",             // 8-15
    "ABG", "ABG", "ABG", "ABG", "", "ABG", "ABG", "ABG",  // 16-23
    "ABCDG", "ABCDG", "ABCDG", "ABCDG", "ABCDG", "ABCDG", "ABCDG", "ABCDG",  // 24-31
    "", "", "", "", "", "", "", "", "",              // 32-40
};

// Sorts the concatenated names so the result does not depend on the order rows come back in; this
// works because every seeded name is one letter.
QString names(const protobuf_Data::File_List2& reply)
{
    QString result;
    for (const auto& file : reply.file_array())
        result += QString::fromStdString(file.media_name());
    std::sort(result.begin(), result.end());
    return result;
}

// media_count 10 and page_sn 3 must come back in every reply the tests check, whether it lists
// files, lists none, or failed.
protobuf_Data::File_List request(quint32 selectType, quint64 from = 100, quint64 to = 300)
{
    protobuf_Data::File_List r;
    r.set_select_type(selectType);
    r.set_media_type(1);
    r.set_from_time(from);
    r.set_to_time(to);
    r.set_share_name("A,B,C,D,G");
    r.set_media_count(10);
    r.set_page_sn(3);
    return r;
}

}

class TestMediaListing : public QObject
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
        QVERIFY(resetTable(QStringLiteral("T_Multimedia")));
        QSqlQuery insert = m_sql->newQuery();
        QVERIFY(insert.prepare(QStringLiteral(
            "insert into T_Multimedia(media_name,media_type,media_md5,is_forbidden,is_upload_over,lastUpdateTime,"
            "discribute_terminal,is_discribute,discribute_time,thumbnail) values(?,?,?,?,?,?,?,?,?,?)")));
        // A is inserted first and G last, so once the numbering restarts, C, the third row, gets
        // sn 3 as entryCarriesEveryColumn checks.
        for (const MediaRow& row : kRows) {
            insert.addBindValue(QString::fromLatin1(row.name));
            insert.addBindValue(row.type);
            insert.addBindValue(QByteArray("md5-") + row.name);
            insert.addBindValue(row.forbidden);
            insert.addBindValue(row.uploaded);
            insert.addBindValue(row.time);
            insert.addBindValue(QStringLiteral("1,2"));
            insert.addBindValue(1);
            insert.addBindValue(qint64(-2));  // 2^64 - 2 as stored
            // The thumbnail has a zero byte before the name, so a read that stopped at the first
            // zero would lose the name.
            insert.addBindValue(QByteArray("thumb\0", 6) + row.name);
            QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
        }
    }

    // Row i expects kExpected[i]. For example, 0 lists the live rows of both types (A, B, G) and 2
    // only type 1 (A, G). 4 keeps only rows strictly inside 100 to 300 (B at 200, G at 250; A at
    // 100 sits on the bound). 8 lists the forbidden uploaded rows (C, D). E and F, never uploaded,
    // appear in no row.
    void selectType_data()
    {
        QTest::addColumn<quint32>("selectType");
        QTest::addColumn<QString>("expected");
        for (quint32 i = 0; i <= 40; ++i)
            QTest::addRow("select_type %u", i) << i << QString::fromLatin1(kExpected[i]);
    }

    void selectType()
    {
        QFETCH(quint32, selectType);
        QFETCH(QString, expected);
        // No log line is allowed: selections that list nothing must not be treated as errors
        // either.
        LogCapture log;
        const protobuf_Data::File_List2 reply = m_sql->queryFileList(request(selectType));
        QCOMPARE(names(reply), expected);
        QCOMPARE(reply.media_count(), 10u);
        QCOMPARE(reply.page_sn(), 3u);
        QVERIFY(log.lines().isEmpty());
        // Listed entries carry is_forbidden unset, even the forbidden C and D under select_type 8.
        for (const auto& file : reply.file_array())
            QVERIFY(!file.is_forbidden());
    }

    void timeWindow_data()
    {
        QTest::addColumn<quint64>("from");
        QTest::addColumn<quint64>("to");
        QTest::addColumn<QString>("expected");
        // Both bounds are exclusive: 100 to 250 keeps only B at 200, dropping A at 100 and G at
        // 250, and 200 to 200 keeps nothing.
        QTest::newRow("bounds excluded") << quint64(100) << quint64(250) << "B";
        QTest::newRow("just outside the bounds") << quint64(99) << quint64(251) << "ABG";
        QTest::newRow("equal bounds") << quint64(200) << quint64(200) << "";
        QTest::newRow("reversed") << quint64(300) << quint64(0) << "";
        // These two rows show the bounds are compared as unsigned. A to of 2^64 - 1 read as signed
        // -1 would drop every row, and a from of 2^63 read as negative would admit every row, yet
        // the rows expect ABG and nothing.
        QTest::newRow("whole unsigned range") << quint64(0) << ~quint64(0) << "ABG";
        QTest::newRow("from at 2^63") << (quint64(1) << 63) << ~quint64(0) << "";
    }

    void timeWindow()
    {
        QFETCH(quint64, from);
        QFETCH(quint64, to);
        QFETCH(QString, expected);
        // select_type 4 filters by time alone, as row 4 of kExpected shows, so these rows differ
        // only by window.
        QCOMPARE(names(m_sql->queryFileList(request(4, from, to))), expected);
    }

    void entryCarriesEveryColumn()
    {
        // select_type 8 lists C and D; C is picked by name because the order of the two is not
        // fixed.
        const protobuf_Data::File_List2 reply = m_sql->queryFileList(request(8));
        QCOMPARE(reply.file_array_size(), 2);
        const protobuf_Data::Multimedia& c = reply.file_array(0).media_name() == "C" ? reply.file_array(0)
                                                                                      : reply.file_array(1);
        QCOMPARE(c.sn(), 3u);
        QCOMPARE(c.media_type(), 1u);
        QCOMPARE(c.media_md5(), std::string("md5-C"));
        QCOMPARE(c.discribute_terminals(), std::string("1,2"));
        QCOMPARE(c.thumbnail(), bytes("thumb\0C", 7));
        QCOMPARE(c.last_update_time(), quint64(150));
        QVERIFY(c.is_discribute());
        // The -2 stored in init comes back as 2^64 - 2 in the unsigned field.
        QCOMPARE(c.discribute_time(), ~quint64(0) - 1);
        QCOMPARE(c.download_count(), 0u);
        QVERIFY(!c.is_forbidden());
    }

    void emptySelectionsRunNoQuery_data()
    {
        QTest::addColumn<quint32>("selectType");
        QTest::addColumn<bool>("queries");
        QTest::newRow("0 queries") << 0u << true;
        QTest::newRow("24 queries") << 24u << true;
        QTest::newRow("share filter") << 1u << false;
        QTest::newRow("20") << 20u << false;
        QTest::newRow("32") << 32u << false;
        QTest::newRow("40") << 40u << false;
        QTest::newRow("max") << 0xFFFFFFFFu << false;
    }

    void emptySelectionsRunNoQuery()
    {
        QFETCH(quint32, selectType);
        QFETCH(bool, queries);
        // With the table gone, any statement that runs fails and logs its line.
        QVERIFY(exec(QStringLiteral("DROP TABLE T_Multimedia")));
        LogCapture log;
        bool ok = !queries;
        // Rows marked as querying hit the dropped table and report one select line. The others
        // return an empty reply with the paging values and no log line, showing that no statement
        // ran.
        const protobuf_Data::File_List2 reply = m_sql->queryFileList(request(selectType), &ok);
        QCOMPARE(ok, !queries);
        QCOMPARE(reply.file_array_size(), 0);
        QCOMPARE(reply.media_count(), 10u);
        QCOMPARE(reply.page_sn(), 3u);
        if (queries)
            QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to select All value from T_Multimedia. ")));
        else
            QVERIFY(log.lines().isEmpty());
    }

    void emptyLibrary()
    {
        // With no rows at all the query still succeeds: an empty list is not a failure.
        QVERIFY(exec(QStringLiteral("delete from T_Multimedia")));
        bool ok = false;
        const protobuf_Data::File_List2 reply = m_sql->queryFileList(request(0), &ok);
        QVERIFY(ok);
        QCOMPARE(reply.file_array_size(), 0);
        QCOMPARE(reply.media_count(), 10u);
    }

    void writesMoveFilesInTimeWindows()
    {
        // Forbidding and a distribution change stamp now; the upload mark does not.
        QVERIFY(m_sql->markMediaUploaded("md5-E") == 5);
        // The upload mark returned 5, E's sn, and kept E's time of 150, so E now shows in the 100
        // to 300 window beside B and G.
        QCOMPARE(names(m_sql->queryFileList(request(4))), QStringLiteral("BEG"));
        protobuf_Data::Discribute_Update change;
        change.set_file_md5("md5-B");
        change.set_discribute_teminals("9");
        // This distribution change and the forbidding below both stamp the current time, moving B
        // and G far above 300.
        QVERIFY(m_sql->updateMediaTerminals(change));
        QVERIFY(m_sql->setMediaForbidden("md5-G"));
        QCOMPARE(names(m_sql->queryFileList(request(4))), QStringLiteral("E"));
        // The window from 1000 to the top of the range finds B at its new time. G, now forbidden,
        // shows only in the forbidden selection 12.
        QCOMPARE(names(m_sql->queryFileList(request(4, 1000, ~quint64(0)))), QStringLiteral("B"));
        QCOMPARE(names(m_sql->queryFileList(request(12, 1000, ~quint64(0)))), QStringLiteral("G"));
    }
};

QTEST_GUILESS_MAIN(TestMediaListing)
#include "tst_media_listing.moc"
