/*
 * Drives Helper_Sql's media library calls against a T_Multimedia table in a temporary database.
 * Each test starts from an emptied table and registers rows with upsertMedia from a fixed
 * Check_File request. It then checks both the replies and the stored columns, read back with
 * single-value selects. lifecycle follows one MD5 through registration, upload, forbidding,
 * re-registration, a distribution change and deletion. The other tests cover case-blind MD5
 * matching and how failed lookups and writes are reported through ok flags, return values and
 * captured log lines.
 */
#include "helper_sql.h"

#include "manager_mediashow.pb.h"

#include "database_fixture.h"

#include <QDateTime>
#include <QtTest>

using namespace fixture;

namespace {

// Lower-case hex text; the tests derive an upper-case form and a form with one different digit
// from it.
const QByteArray kMd5("0123456789abcdef0123456789abcdef");

// Every registration shares kMd5, so a second call names the same row. The thumbnail holds a zero
// byte inside, and the stored blob must keep its full length of 6.
protobuf_Data::Check_File registration(const char* name, int type, const char* terminals)
{
    protobuf_Data::Check_File request;
    request.set_file_md5(kMd5.toStdString());
    request.set_file_type(type);
    request.set_file_name(name);
    request.set_discribute_teminal_array(terminals);
    request.set_is_discribute(true);
    request.set_discribute_time(123);
    request.set_thumbnail(bytes("\x89PNG\0\x01", 6));
    return request;
}

// Reads one column or expression through scalar, so it is only meaningful while the table holds a
// single row.
QVariant rowValue(const char* column)
{
    return scalar(QStringLiteral("select %1 from T_Multimedia").arg(QLatin1String(column)));
}

}

class TestMediaLibrary : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Opened once for the whole class in initTestCase; the temporary directory above holds the
    // database and lives as long as the object.
    Helper_Sql* m_sql = nullptr;

private slots:
    void initTestCase()
    {
        m_sql = openDatabase(m_dir);
        QVERIFY(m_sql);
    }

    void init()
    {
        // Each test expects its first registration to receive sn 1, so it relies on this reset
        // restarting the numbering as well as removing the rows.
        QVERIFY(resetTable(QStringLiteral("T_Multimedia")));
    }

    void lifecycle()
    {
        // Captures log output for the whole test. The check near the end requires that none of
        // these steps logged anything, including the no-op calls after deletion.
        LogCapture log;
        // Whole seconds, the unit lastUpdateTime is compared in; any stamp written later must be
        // at least this.
        const qint64 start = QDateTime::currentSecsSinceEpoch();

        // Register: a new row awaiting its bytes.
        bool ok = false;
        // ok reports whether the statements ran; is_exist in the reply tells a new row (false)
        // from one already registered under the MD5.
        protobuf_Data::Check_File2 reply = m_sql->upsertMedia(registration("a.mp4", 2, "3232235786"), &ok);
        QVERIFY(ok);
        QCOMPARE(reply.sn(), 1u);
        QCOMPARE(reply.download_count(), 0u);
        QVERIFY(!reply.is_exist());
        QCOMPARE(rowValue("is_forbidden").toInt(), 0);
        QCOMPARE(rowValue("is_upload_over").toInt(), 0);
        QVERIFY(rowValue("lastUpdateTime").toLongLong() >= start);
        // typeof shows SQLite's storage class: the MD5 text is stored as a blob, not as text.
        QCOMPARE(rowValue("typeof(media_md5)").toString(), QStringLiteral("blob"));
        QCOMPARE(rowValue("thumbnail").toByteArray(), QByteArray("\x89PNG\0\x01", 6));
        // A registered row is not found by name until its bytes are marked as uploaded.
        QVERIFY(m_sql->mediaMd5ByName(2, QStringLiteral("a.mp4")).isEmpty());

        // Upload mark: live.
        QCOMPARE(m_sql->markMediaUploaded(kMd5), 1u);
        QCOMPARE(m_sql->mediaMd5ByName(2, QStringLiteral("a.mp4")), QString::fromLatin1(kMd5));
        // The lookup matches on media type as well as name: type 3 finds nothing for this type-2
        // file.
        QVERIFY(m_sql->mediaMd5ByName(3, QStringLiteral("a.mp4")).isEmpty());
        QList<protobuf_Data::Multimedia> live = m_sql->mediaByType(2);
        QCOMPARE(live.size(), 1);
        QCOMPARE(live.first().media_md5(), kMd5.toStdString());
        QCOMPARE(live.first().media_name(), std::string("a.mp4"));
        QCOMPARE(live.first().discribute_terminals(), std::string("3232235786"));
        QVERIFY(live.first().is_discribute());

        // Forbid, twice: the flag stays 1 and the time moves to now.
        QVERIFY(exec(QStringLiteral("update T_Multimedia set lastUpdateTime=5")));
        // The row was backdated to 5 just before, so the at-least-start check below proves that
        // forbidding restamped it. The second call shows that forbidding an already forbidden row
        // still succeeds.
        QVERIFY(m_sql->setMediaForbidden(kMd5));
        QVERIFY(m_sql->setMediaForbidden(kMd5));
        QCOMPARE(rowValue("is_forbidden").toInt(), 1);
        QVERIFY(rowValue("lastUpdateTime").toLongLong() >= start);
        QVERIFY(m_sql->mediaMd5ByName(2, QStringLiteral("a.mp4")).isEmpty());
        QVERIFY(m_sql->mediaByType(2).isEmpty());

        // Register again: same row, new values, normal and awaiting bytes; the time stays.
        QVERIFY(exec(QStringLiteral("update T_Multimedia set lastUpdateTime=42")));
        // Changes every registered field: another name and type, not distributed, the all-ones
        // 64-bit time and an empty thumbnail.
        protobuf_Data::Check_File again = registration("b.ppt", 1, ",,1,");
        again.set_is_discribute(false);
        // All 64 bits set does not fit a signed SQLite integer. It is stored as the integer -1,
        // the same bits read as signed, as the typeof check below confirms.
        again.set_discribute_time(0xFFFFFFFFFFFFFFFFull);
        again.set_thumbnail("");
        // The row was backdated to 42 above, so the time still reading 42 shows that
        // re-registration keeps lastUpdateTime. It also resets the forbidden and upload flags, so
        // the name lookup misses until the bytes are marked again.
        reply = m_sql->upsertMedia(again, &ok);
        QVERIFY(ok);
        QCOMPARE(reply.sn(), 1u);
        QVERIFY(reply.is_exist());
        QCOMPARE(rowCount(QStringLiteral("T_Multimedia")), 1);
        QCOMPARE(rowValue("media_name").toString(), QStringLiteral("b.ppt"));
        QCOMPARE(rowValue("media_type").toInt(), 1);
        QCOMPARE(rowValue("is_forbidden").toInt(), 0);
        QCOMPARE(rowValue("is_upload_over").toInt(), 0);
        QCOMPARE(rowValue("is_discribute").toInt(), 0);
        QCOMPARE(rowValue("discribute_time").toLongLong(), qint64(-1));
        QCOMPARE(rowValue("typeof(discribute_time)").toString(), QStringLiteral("integer"));
        QCOMPARE(rowValue("lastUpdateTime").toLongLong(), 42);
        QCOMPARE(m_sql->mediaTerminals(kMd5), QStringLiteral(",,1,"));
        QVERIFY(m_sql->mediaMd5ByName(1, QStringLiteral("b.ppt")).isEmpty());

        // Distribution change: list replaced unchanged, time moved.
        QCOMPARE(m_sql->markMediaUploaded(kMd5), 1u);
        // The upload mark just before makes the row live again. The new terminal text is then
        // stored exactly as sent, trailing comma included.
        protobuf_Data::Discribute_Update change;
        change.set_file_md5(kMd5.toStdString());
        change.set_discribute_teminals("1,2,");
        QVERIFY(m_sql->updateMediaTerminals(change));
        QCOMPARE(m_sql->mediaTerminals(kMd5), QStringLiteral("1,2,"));
        QVERIFY(rowValue("lastUpdateTime").toLongLong() >= start);
        // Changing the distribution leaves the download count alone.
        QCOMPARE(rowValue("download_count").toInt(), 0);

        // Delete: gone; every operation on the MD5 now succeeds and changes nothing.
        QVERIFY(m_sql->deleteMedia(kMd5));
        // In the calls that follow on the deleted MD5, markMediaUploaded's 0 is its no-match
        // result; with ok it is told apart from a failure, as failedWritesAreReported shows.
        QCOMPARE(rowCount(QStringLiteral("T_Multimedia")), 0);
        QVERIFY(m_sql->deleteMedia(kMd5));
        QVERIFY(m_sql->setMediaForbidden(kMd5));
        QCOMPARE(m_sql->markMediaUploaded(kMd5), 0u);
        QVERIFY(m_sql->mediaTerminals(kMd5).isEmpty());
        QVERIFY(log.lines().isEmpty());

        // A new registration gets a new number.
        QCOMPARE(m_sql->upsertMedia(registration("c.jpg", 3, "")).sn(), 2u);
    }

    // Either case of the hex digits names the registered row, which keeps its own text; any
    // other digit names another file.
    void md5IsComparedWithoutCase()
    {
        // The registration stores kMd5 in lower case, so every upper-case match below is
        // case-blind.
        QVERIFY(m_sql->upsertMedia(registration("a.mp4", 2, "")).sn() == 1);
        const QByteArray upper = kMd5.toUpper();
        QByteArray otherDigit = kMd5;
        // Changes the last digit from f to e, giving a different MD5 that must match no row.
        otherDigit[31] = 'e';
        bool ok = false;
        // No match is not a failure: the call returns 0 but leaves ok true.
        QCOMPARE(m_sql->markMediaUploaded(otherDigit, &ok), 0u);
        QVERIFY(ok);
        QCOMPARE(rowValue("is_upload_over").toInt(), 0);
        QCOMPARE(m_sql->markMediaUploaded(upper, &ok), 1u);
        QCOMPARE(rowValue("is_upload_over").toInt(), 1);

        protobuf_Data::Check_File again = registration("b.mp4", 2, "7");
        again.set_file_md5(upper.toStdString());
        // Registering under the upper-case text updates the existing row rather than adding a
        // second: is_exist is true, sn stays 1 and there is still one row.
        const protobuf_Data::Check_File2 reply = m_sql->upsertMedia(again, &ok);
        QVERIFY(ok);
        QVERIFY(reply.is_exist());
        QCOMPARE(reply.sn(), 1u);
        QCOMPARE(rowCount(QStringLiteral("T_Multimedia")), 1);
        QCOMPARE(rowValue("media_name").toString(), QStringLiteral("b.mp4"));
        QCOMPARE(m_sql->mediaTerminals(upper), QStringLiteral("7"));

        protobuf_Data::Discribute_Update change;
        change.set_file_md5(upper.toStdString());
        change.set_discribute_teminals("8");
        QVERIFY(m_sql->updateMediaTerminals(change));
        QCOMPARE(m_sql->mediaTerminals(kMd5), QStringLiteral("8"));
        QVERIFY(m_sql->setMediaForbidden(upper));
        QCOMPARE(rowValue("is_forbidden").toInt(), 1);
        // The stored MD5 remains the lower-case text of the first registration; none of the
        // upper-case calls rewrote it.
        QCOMPARE(rowValue("media_md5").toByteArray(), kMd5);

        // -1 is no possible count, so the checks show that deleteMedia wrote the number of rows it
        // removed: 0 for the other digit, 1 for the upper-case form.
        int removed = -1;
        QVERIFY(m_sql->deleteMedia(otherDigit, &removed));
        QCOMPARE(removed, 0);
        QVERIFY(m_sql->deleteMedia(upper, &removed));
        QCOMPARE(removed, 1);
        QCOMPARE(rowCount(QStringLiteral("T_Multimedia")), 0);
    }

    void failedLookupInsertsNothing()
    {
        // A table whose lookup fails while an insert would still succeed.
        QVERIFY(exec(QStringLiteral("DROP TABLE T_Multimedia")));
        // The table is rebuilt without the download_count column that the normal table has
        // (lifecycle reads it). An insert of the registration's columns would still work, but the
        // lookup upsertMedia runs first fails.
        QVERIFY(exec(QStringLiteral(
            "CREATE TABLE T_Multimedia (sn INTEGER PRIMARY KEY AUTOINCREMENT, media_name TEXT, media_type INTEGER, "
            "media_md5 BLOB, is_forbidden INTEGER, is_discribute INTEGER, discribute_time BIG INTEGER, "
            "is_upload_over INTEGER, discribute_terminal TEXT, thumbnail BLOB, lastUpdateTime BIG INTEGER)")));
        LogCapture log;
        bool ok = true;
        // ok starts true so that its turning false is seen. upsertMedia stops after the failed
        // lookup, leaving sn 0, is_exist false, one select error line and no inserted row.
        const protobuf_Data::Check_File2 reply = m_sql->upsertMedia(registration("a.mp4", 2, ""), &ok);
        QVERIFY(!ok);
        QCOMPARE(reply.sn(), 0u);
        QVERIFY(!reply.is_exist());
        QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to select value from T_Multimedia. ")));
        QCOMPARE(rowCount(QStringLiteral("T_Multimedia")), 0);
    }

    void failedWritesAreReported()
    {
        QVERIFY(m_sql->upsertMedia(registration("a.mp4", 2, "")).sn() == 1);
        // The trigger aborts every update of the table while reads keep working, so only the write
        // steps fail.
        QVERIFY(exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON T_Multimedia "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        LogCapture log;
        bool ok = true;
        // This uses the same MD5 as the row above, so the registration becomes an update, which
        // the trigger refuses; the row keeps its old name.
        const protobuf_Data::Check_File2 reply = m_sql->upsertMedia(registration("b.mp4", 2, ""), &ok);
        QVERIFY(!ok);
        QCOMPARE(reply.sn(), 0u);
        QVERIFY(!reply.is_exist());
        QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to update into T_Multimedia. ")));
        QCOMPARE(rowValue("media_name").toString(), QStringLiteral("a.mp4"));

        ok = true;
        QCOMPARE(m_sql->markMediaUploaded(kMd5, &ok), 0u);
        QVERIFY(!ok);
        QVERIFY(!m_sql->setMediaForbidden(kMd5));
        protobuf_Data::Discribute_Update change;
        change.set_file_md5(kMd5.toStdString());
        QVERIFY(!m_sql->updateMediaTerminals(change));
        // Four update failures: the upsert, the upload mark, forbidding and the terminal change
        // each logged one line with the same prefix.
        QCOMPARE(log.lines().size(), 4);
        for (const QString& line : log.lines())
            QVERIFY(line.startsWith(QStringLiteral("Error: Fail to update into T_Multimedia. ")));

        // Without the table, delete returns false and logs its own line, while the reads return
        // empty results and log a select line.
        QVERIFY(exec(QStringLiteral("DROP TABLE T_Multimedia")));
        QVERIFY(!m_sql->deleteMedia(kMd5));
        QVERIFY(log.lines().last().startsWith(QStringLiteral("Error: Fail to delete from T_Multimedia. ")));
        QVERIFY(m_sql->mediaTerminals(kMd5).isEmpty());
        QVERIFY(m_sql->mediaByType(1).isEmpty());
        QVERIFY(m_sql->mediaMd5ByName(1, QStringLiteral("x")).isEmpty());
        QVERIFY(log.lines().last().startsWith(QStringLiteral("Error: Fail to select value from T_Multimedia. ")));
        // An upsert on the missing table fails too, reporting ok false and sn 0.
        const protobuf_Data::Check_File2 failedInsert = m_sql->upsertMedia(registration("a", 1, ""), &ok);
        QVERIFY(!ok);
        QCOMPARE(failedInsert.sn(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestMediaLibrary)
#include "tst_media_library.moc"
