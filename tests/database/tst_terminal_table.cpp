/*
 * Tests the T_Terminal table through Helper_Sql, using the fixture helpers openDatabase,
 * resetTable, scalar, column, exec and LogCapture to check raw columns and logged lines. Most rows
 * are written by restoring a Terminal_Config1 message with replaceTerminalTable. They are read
 * back as M_Terminal records from selectTerminals or as a message from selectTerminalConfigs. The
 * media, configuration and backup operations find their row by the 32-bit ipv4 value, while record
 * updates and deletes use sn. The tests cover how keys are chosen, which fields travel in the
 * message, rollback of a failed replacement, whole-table visibility to a concurrent reader, and
 * behaviour when the table or the row is missing.
 */
#include "helper_sql.h"
#include "m_terminal.h"

#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"

#include "database_fixture.h"

#include <QDateTime>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

using namespace fixture;

namespace {

const quint32 kIpA = 0xC0A8010Au;  // 192.168.1.10
const quint32 kIpB = 0xC0A8010Bu;  // 192.168.1.11

// A serialized one-entry video list, used wherever a media column just needs valid list bytes.
std::string listOf(const char* name, const std::string& md5)
{
    protobuf_Data::Video_Update2 list;
    auto* e = list.add_video_name_arry();
    e->set_file_name(name);
    e->set_file_md5(md5);
    return list.SerializeAsString();
}

protobuf_Data::Terminal_Config terminalRow(quint32 sn, const char* name, quint32 ipv4)
{
    protobuf_Data::Terminal_Config c;
    c.set_sn(sn);
    c.set_terminal_name(name);
    c.set_mac("aa:bb:cc:dd:ee:0" + std::to_string(sn % 10));
    c.set_ipv4(ipv4);
    c.set_ipv4_adress("192.168.1." + std::to_string(ipv4 & 0xff));
    c.set_lastupdatetime(1700000000ull + sn);
    c.set_proto_multimedia_control(bytes("hello\0\x01\xff", 8));
    c.set_picture_array(listOf("p.jpg", bytes("\x00\x9f", 2)));
    c.set_video_array(listOf("视频.mp4", "0123456789abcdef0123456789abcdef"));
    c.set_ppt_array(listOf("a.ppt", "1"));
    c.set_rar_array(listOf("b.rar", "2"));
    c.set_config_base(bytes("\x08\x0a\x00", 3));
    c.set_config_serial(bytes("forward\0", 8));
    c.set_config_mouse("mouse");
    c.set_config_keyboad("keyboad");
    c.set_serial_port_array("COM1,COM2");
    return c;
}

// Owns a selectTerminals result and deletes every record when it goes out of scope.
struct TerminalList {
    QList<M_Terminal*> items;
    explicit TerminalList(QList<M_Terminal*> list) : items(std::move(list)) {}
    ~TerminalList() { qDeleteAll(items); }
    // Returns null when no record has the key.
    M_Terminal* bySn(int sn) const
    {
        for (M_Terminal* t : items)
            if (t->sn() == sn)
                return t;
        return nullptr;
    }
};

// Two messages count as equal only when they serialize to the same bytes.
bool sameMessage(const google::protobuf::MessageLite& a, const google::protobuf::MessageLite& b)
{
    return a.SerializeAsString() == b.SerializeAsString();
}

}

class TestTerminalTable : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Set once in initTestCase from openDatabase, which gives null when the open fails.
    Helper_Sql* m_sql = nullptr;

    // Replaces the whole table with the given rows. A failing QVERIFY returns only from this
    // helper, so the calling test records the failure but keeps running.
    void restoreRows(const QList<protobuf_Data::Terminal_Config>& rows)
    {
        protobuf_Data::Terminal_Config1 list;
        for (const auto& r : rows)
            *list.add_terminal_array() = r;
        QVERIFY(m_sql->replaceTerminalTable(list));
    }

private slots:
    void initTestCase()
    {
        m_sql = openDatabase(m_dir);
        QVERIFY(m_sql);
    }

    void init()
    {
        // Each test starts from an empty table.
        QVERIFY(resetTable(QStringLiteral("T_Terminal")));
    }

    // Rows without a key go in after the keyed ones, whatever their place in the list.
    void restoreStoresKeyZeroRowsLast_data()
    {
        QTest::addColumn<QList<quint32>>("keys");
        QTest::addColumn<QStringList>("stored");  // "row=sn", by row
        // With keys [0, 1], the keyed row r1 takes sn 1 and r0 then gets 2. With [1, 5, 0, 6], r2
        // gets 7, one past the highest key, not the 3 its place in the list would suggest.
        QTest::newRow("[0, 1]") << QList<quint32>{0, 1} << QStringList{"r0=2", "r1=1"};
        QTest::newRow("[1, 5, 0, 6]") << QList<quint32>{1, 5, 0, 6} << QStringList{"r0=1", "r1=5", "r2=7", "r3=6"};
    }

    void restoreStoresKeyZeroRowsLast()
    {
        QFETCH(QList<quint32>, keys);
        QFETCH(QStringList, stored);
        QList<protobuf_Data::Terminal_Config> rows;
        for (int i = 0; i < keys.size(); ++i)
            rows << terminalRow(keys.at(i), qPrintable(QStringLiteral("r%1").arg(i)), kIpA + quint32(i));
        restoreRows(rows);
        QStringList got;
        // The name=sn pairs are ordered by name, so the result follows row order, not key order.
        for (const QVariant& value : column(QStringLiteral("select terminal_name||'='||sn from T_Terminal order by terminal_name")))
            got << value.toString();
        QCOMPARE(got, stored);
    }

    void exportAndRestoreRoundTrip()
    {
        protobuf_Data::Terminal_Config1 sent;
        sent.set_software_id("client");
        *sent.add_terminal_array() = terminalRow(5, "展厅一号", kIpA);
        *sent.add_terminal_array() = terminalRow(0, "zero-a", kIpB);
        *sent.add_terminal_array() = terminalRow(0, "zero-b", kIpB + 1);
        // Fields without a column have no effect.
        sent.mutable_terminal_array(0)->set_terminal_status(3);
        sent.mutable_terminal_array(0)->set_update_id_array(0xf);
        sent.mutable_terminal_array(0)->set_music_array("music");
        QVERIFY(m_sql->replaceTerminalTable(sent));
        // The forward configuration travels in config_serial and lives in config_forward.
        QCOMPARE(scalar(QStringLiteral("select config_forward from T_Terminal where sn=5")).toByteArray(),
                 QByteArray("forward\0", 8));
        QCOMPARE(scalar(QStringLiteral("select config_mouse||'/'||config_keyboad from T_Terminal where sn=5")).toString(),
                 QStringLiteral("mouse/keyboad"));

        // Fields that do not travel: written after the restore, absent from the export.
        QVERIFY(m_sql->updateTerminalBackup("backup", kIpA));
        QVERIFY(m_sql->updateTerminalUpdateIdArray(kIpA, 0x10f));
        QVERIFY(exec(QStringLiteral("update T_Terminal set is_activate=1, screen_w=1920, screen_h=1080, version=7")));

        // The software id comes from the argument, not from the restored message, so client
        // becomes host-id.
        const protobuf_Data::Terminal_Config1 exported = m_sql->selectTerminalConfigs(QStringLiteral("host-id"));
        QCOMPARE(QString::fromStdString(exported.software_id()), QStringLiteral("host-id"));
        QCOMPARE(exported.terminal_array_size(), 3);
        // Keys of 0 were chosen by the database, after the explicit 5.
        QList<quint32> keys;
        for (const auto& row : exported.terminal_array())
            keys << row.sn();
        QCOMPARE(keys, (QList<quint32>{5, 6, 7}));
        // Each exported row equals the sent row once the new key is set and the three fields
        // without a column are removed, so every travelling field, byte fields included, survives
        // unchanged.
        for (int i = 0; i < 3; ++i) {
            protobuf_Data::Terminal_Config expected = sent.terminal_array(i);
            expected.set_sn(keys.at(i));
            expected.clear_terminal_status();
            expected.clear_update_id_array();
            expected.clear_music_array();
            QVERIFY2(sameMessage(exported.terminal_array(i), expected), qPrintable(QString::number(i)));
        }

        // Restoring the export and exporting again gives the same rows; loaded records start clean.
        QVERIFY(m_sql->replaceTerminalTable(exported));
        const protobuf_Data::Terminal_Config1 again = m_sql->selectTerminalConfigs(QStringLiteral("host-id"));
        QVERIFY(sameMessage(again, exported));
        // After the second restore every column that does not travel is NULL again, so a restore
        // replaces rows rather than merging into them.
        QVERIFY(scalar(QStringLiteral("select count(*) from T_Terminal where config_backup is not null "
                                      "or is_activate is not null or screen_w is not null or version is not null "
                                      "or update_id_array is not null")).toInt() == 0);

        // Loaded records hold what travelled and defaults for the rest; 1700000005 is the time
        // terminalRow gives sn 5.
        TerminalList terminals(m_sql->selectTerminals());
        QCOMPARE(terminals.items.size(), 3);
        M_Terminal* first = terminals.bySn(5);
        QVERIFY(first);
        QCOMPARE(first->terminalName(), QString::fromUtf8("展厅一号"));
        QCOMPARE(first->ipv4(), kIpA);
        QCOMPARE(first->ipv4Adress(), QStringLiteral("192.168.1.10"));
        QCOMPARE(first->mac(), QStringLiteral("aa:bb:cc:dd:ee:05"));
        QCOMPARE(first->lastUpdateTime(), qint64(1700000005));
        QCOMPARE(first->protoMultimediaControl(), QByteArray("hello\0\x01\xff", 8));
        QCOMPARE(first->videoMap().value(QString::fromUtf8("视频.mp4")), QByteArray("0123456789abcdef0123456789abcdef"));
        QCOMPARE(first->pictureMap().value(QStringLiteral("p.jpg")), QByteArray("\x00\x9f", 2));
        QCOMPARE(first->serialPortArray(), QStringLiteral("COM1,COM2"));
        // Every record also loads with an empty mask, inactive and offline, with the fixed
        // no-status text and zero screen width and version.
        for (M_Terminal* t : terminals.items) {
            QCOMPARE(t->updateIdArray(), quint64(0));
            QVERIFY(!t->isActivate());
            QVERIFY(!t->isOnline());
            QCOMPARE(t->statusName(), QString::fromUtf8("无状态！"));
            QCOMPARE(t->screenW(), 0u);
            QCOMPARE(t->version(), 0u);
        }
    }

    void replacementFailingOnThirdRowKeepsOldTable()
    {
        // The old table has two rows.
        restoreRows({terminalRow(1, "old-1", kIpA), terminalRow(2, "old-2", kIpB)});
        protobuf_Data::Terminal_Config1 bad;
        *bad.add_terminal_array() = terminalRow(10, "new-10", kIpA);
        *bad.add_terminal_array() = terminalRow(11, "new-11", kIpB);
        *bad.add_terminal_array() = terminalRow(10, "duplicate", kIpA);
        {
            LogCapture log;
            QVERIFY(!m_sql->replaceTerminalTable(bad));
            // Exactly one line is logged: the insert error.
            QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to insert into T_Terminal. ")));
        }
        // The new rows that went in are gone and the old rows are back, so the replacement applies
        // all of its rows or none.
        QCOMPARE(column(QStringLiteral("select terminal_name from T_Terminal order by sn")),
                 (QVariantList{QStringLiteral("old-1"), QStringLiteral("old-2")}));
        // An empty list empties the table.
        QVERIFY(m_sql->replaceTerminalTable(protobuf_Data::Terminal_Config1()));
        // The emptied table counts 0.
        QCOMPARE(m_sql->countTerminals(), 0);
    }

    void otherThreadsSeeOldOrNewTableWhole()
    {
        protobuf_Data::Terminal_Config1 three;
        protobuf_Data::Terminal_Config1 five;
        // three holds rows 1 to 3 named three, and five holds rows 1 to 5 named five, so any mixed
        // read shows up as a wrong count or a wrong name.
        for (quint32 i = 1; i <= 5; ++i) {
            if (i <= 3)
                *three.add_terminal_array() = terminalRow(i, "three", kIpA + i);
            *five.add_terminal_array() = terminalRow(i, "five", kIpA + i);
        }
        QVERIFY(m_sql->replaceTerminalTable(three));

        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> torn{0};
        // The reader thread calls selectTerminals in a loop on the same Helper_Sql. It counts a
        // read as torn when its size and names do not match one whole table.
        std::unique_ptr<QThread> reader(QThread::create([&] {
            while (!stop.load()) {
                TerminalList seen(m_sql->selectTerminals());
                const int n = seen.items.size();
                const QString expected = n == 3 ? QStringLiteral("three") : QStringLiteral("five");
                bool whole = n == 3 || n == 5;
                for (M_Terminal* t : seen.items)
                    whole = whole && t->terminalName() == expected;
                if (!whole)
                    ++torn;
                ++reads;
            }
        }));
        reader->start();
        // Makes at least 40 replacements and keeps going until the reader has done 20 reads, with
        // 2000 as the cap.
        for (int i = 0; i < 2000 && (i < 40 || reads.load() < 20); ++i)
            QVERIFY(m_sql->replaceTerminalTable(i % 2 ? three : five));
        stop = true;
        // Waits up to ten seconds for the reader to see stop and finish.
        QVERIFY(reader->wait(10000));
        // At least one read must have happened for a torn count of zero to mean anything.
        QVERIFY(reads.load() > 0);
        QCOMPARE(torn.load(), 0);
    }

    void recreateAndCountWhenTableMissing()
    {
        QCOMPARE(m_sql->countTerminals(), 0);
        restoreRows({terminalRow(1, "a", kIpA)});
        QCOMPARE(m_sql->countTerminals(), 1);
        QVERIFY(exec(QStringLiteral("DROP TABLE T_Terminal")));
        LogCapture log;
        // With the table dropped, countTerminals returns -1 and, unlike the select calls below,
        // logs nothing.
        QCOMPARE(m_sql->countTerminals(), -1);
        QVERIFY(log.lines().isEmpty());
        // The recreate fails because there is no table to drop, and it logs only that drop error.
        QVERIFY(!m_sql->recreateTerminalTable());
        QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail drop T_Terminal. ")));
        // A failed recreate leaves the table missing.
        QCOMPARE(m_sql->countTerminals(), -1);
        QVERIFY(TerminalList(m_sql->selectTerminals()).items.isEmpty());
        // selectTerminals logs its own failure line and returns an empty list.
        QVERIFY(log.lines().last().startsWith(QStringLiteral("Error: Fail to select all from T_Terminal by num. ")));
        // selectTerminalConfigs still fills in the software id, with no rows.
        const auto configs = m_sql->selectTerminalConfigs(QStringLiteral("id"));
        QCOMPARE(configs.terminal_array_size(), 0);
        QCOMPARE(configs.software_id(), std::string("id"));
        QVERIFY(log.lines().last().startsWith(QStringLiteral("Error: Fail to select all from T_Terminal. ")));
    }

    void mediaArrayWriteByType_data()
    {
        // Types 1 to 4 write one media column each. Any other type fails with a log line and
        // changes neither the columns nor the mask.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("column");
        QTest::newRow("ppt") << 1 << "ppt_array";
        QTest::newRow("video") << 2 << "video_array";
        QTest::newRow("picture") << 3 << "picture_array";
        QTest::newRow("rar") << 4 << "rar_array";
        QTest::newRow("type 0 refused") << 0 << QString();
        QTest::newRow("type 5 refused") << 5 << QString();
        QTest::newRow("negative type refused") << -1 << QString();
    }

    void mediaArrayWriteByType()
    {
        QFETCH(int, type);
        QFETCH(QString, column);
        restoreRows({terminalRow(1, "a", kIpA)});
        // quote() renders all four columns, whether NULL or binary, as one comparable text: the
        // snapshot that shows a refused write changed nothing.
        const QByteArray before = scalar(QStringLiteral("select quote(ppt_array)||quote(video_array)||"
                                                        "quote(picture_array)||quote(rar_array) from T_Terminal")).toByteArray();
        LogCapture log;
        // The list bytes begin with a zero byte to check that they are written as binary; 0x104 is
        // the mask stored along with them.
        const bool ok = m_sql->updateTerminalMediaArray(QByteArray("\x00list", 5), type, kIpA, 0x104);
        if (column.isEmpty()) {
            QVERIFY(!ok);
            QVERIFY(log.onlyLineStartsWith(QStringLiteral("Error: Fail to update T_Terminal File Array.")));
            // A refused type leaves the mask column unwritten as well.
            QVERIFY(scalar(QStringLiteral("select update_id_array from T_Terminal")).isNull());
            QCOMPARE(scalar(QStringLiteral("select quote(ppt_array)||quote(video_array)||"
                                           "quote(picture_array)||quote(rar_array) from T_Terminal")).toByteArray(), before);
        } else {
            QVERIFY(ok);
            QVERIFY(log.lines().isEmpty());
            QCOMPARE(scalar(QStringLiteral("select %1 from T_Terminal").arg(column)).toByteArray(), QByteArray("\x00list", 5));
            QCOMPARE(scalar(QStringLiteral("select update_id_array from T_Terminal")).toLongLong(), 0x104);
            // terminalMediaArray reads the same column back by type and address.
            QCOMPARE(m_sql->terminalMediaArray(type, kIpA), QByteArray("\x00list", 5));
        }
    }

    void mediaListChangeStoredWithItsBit()
    {
        restoreRows({terminalRow(1, "a", kIpA), terminalRow(2, "b", kIpB)});
        // Only the first terminal starts with the mask 0x200.
        QVERIFY(m_sql->updateTerminalUpdateIdArray(kIpA, 0x200));
        TerminalList terminals(m_sql->selectTerminals());
        M_Terminal* t = terminals.bySn(1);
        QVERIFY(t);
        QCOMPARE(t->updateIdArray(), quint64(0x200));

        t->pptMap().insert(QStringLiteral("new.ppt"), "abc");
        t->pptMap().remove(QStringLiteral("a.ppt"));
        // Rebuilding the ppt list raises bit 0x1, so the record's mask becomes 0x201, which is
        // stored together with the list.
        QVERIFY(t->rebuildMediaArray(M_Terminal::PptFile));
        QVERIFY(m_sql->updateTerminalMediaArray(t->pptArray(), M_Terminal::PptFile, t->ipv4(),
                                                quint32(t->updateIdArray())));

        TerminalList reloaded(m_sql->selectTerminals());
        M_Terminal* r = reloaded.bySn(1);
        QCOMPARE(r->updateIdArray(), quint64(0x201));
        QCOMPARE(r->pptArray(), t->pptArray());
        // The reload parses the stored list, and only new.ppt remains.
        QCOMPARE(r->pptMap(), (M_Terminal::MediaMap{{QStringLiteral("new.ppt"), QByteArray("abc")}}));
        // The other terminal is untouched.
        QCOMPARE(reloaded.bySn(2)->updateIdArray(), quint64(0));
        // The second terminal keeps its one-entry list from the restore.
        QCOMPARE(reloaded.bySn(2)->pptMap().size(), 1);

        // Fetching the list clears the bit in the record and the row.
        QVERIFY(m_sql->updateTerminalUpdateIdArray(kIpA, r->clearUpdateBits(M_Terminal::PptListBit)));
        // 0x201 with the ppt bit cleared is 0x200; clearUpdateBits returns that value, and it is
        // what the row stores.
        QCOMPARE(scalar(QStringLiteral("select update_id_array from T_Terminal where sn=1")).toLongLong(), 0x200);
    }

    void configurationWritesAndReads()
    {
        // Two rows share kIpA, so each write to that address changes both of them.
        restoreRows({terminalRow(1, "a", kIpA), terminalRow(2, "twin", kIpA), terminalRow(3, "b", kIpB)});
        // The config columns are cleared and the time set to 1, so the checks below can tell
        // written rows from untouched ones.
        QVERIFY(exec(QStringLiteral("update T_Terminal set config_base=NULL, config_forward=NULL, "
                                    "config_mouse=NULL, config_keyboad=NULL, lastUpdateTime=1")));

        protobuf_Data::Base_Config base;
        base.set_ipv4(kIpA);
        base.set_video_player_path("D:/player.exe");
        protobuf_Data::Forward_Control_Update2 forward;
        forward.set_ipv4(kIpA);
        forward.add_forward_cmd_array()->set_forward_name("投影开");
        protobuf_Data::Mouse_Control_Update2 mouse;
        mouse.set_ipv4(kIpA);
        mouse.add_mouse_cmd_array()->set_position_x(-5);
        protobuf_Data::Keyboad_Control_Update2 keyboad;
        keyboad.set_ipv4(kIpA);
        keyboad.add_keyboad_cmd_array()->set_key_1(13);

        // The later time checks compare against this moment.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        LogCapture log;
        QVERIFY(m_sql->updateTerminalBaseConfig(base));
        QVERIFY(m_sql->updateTerminalForwardConfig(forward));
        QVERIFY(m_sql->updateTerminalMouseConfig(mouse));
        QVERIFY(m_sql->updateTerminalKeyboadConfig(keyboad));
        // Successful config stores log nothing.
        QVERIFY(log.lines().isEmpty());

        protobuf_Data::Base_Config2 baseRequest;
        baseRequest.set_ipv4(kIpA);
        protobuf_Data::Forward_Control_Update forwardRequest;
        forwardRequest.set_ipv4(kIpA);
        protobuf_Data::Mouse_Control_Update mouseRequest;
        mouseRequest.set_ipv4(kIpA);
        protobuf_Data::Keyboad_Control_Update keyboadRequest;
        keyboadRequest.set_ipv4(kIpA);
        // Each read takes its request message type and returns the stored config, which equals the
        // serialized message that was written.
        QCOMPARE(m_sql->terminalBaseConfig(baseRequest), QByteArray::fromStdString(base.SerializeAsString()));
        QCOMPARE(m_sql->terminalForwardConfig(forwardRequest), QByteArray::fromStdString(forward.SerializeAsString()));
        QCOMPARE(m_sql->terminalMouseConfig(mouseRequest), QByteArray::fromStdString(mouse.SerializeAsString()));
        QCOMPARE(m_sql->terminalKeyboadConfig(keyboadRequest), QByteArray::fromStdString(keyboad.SerializeAsString()));

        // Both rows of the address changed, the other row did not.
        QCOMPARE(scalar(QStringLiteral("select count(*) from T_Terminal where config_base is not null and "
                                       "config_forward is not null and config_mouse is not null and "
                                       "config_keyboad is not null and lastUpdateTime>=%1").arg(before)).toInt(), 2);
        // The row at kIpB keeps the time of 1 set above.
        QCOMPARE(scalar(QStringLiteral("select lastUpdateTime from T_Terminal where sn=3")).toLongLong(), 1);

        // An address no row holds reads empty and logs nothing.
        baseRequest.set_ipv4(0x01020304);
        protobuf_Data::Config_Upload2 backupRequest;
        backupRequest.set_ipv4(0x01020304);
        QVERIFY(m_sql->terminalBaseConfig(baseRequest).isEmpty());
        QVERIFY(m_sql->terminalBackupConfig(backupRequest).isEmpty());
        QVERIFY(log.lines().isEmpty());

        // The backup logs its success line and reads back byte for byte.
        QVERIFY(m_sql->updateTerminalBackup(QByteArray("\x00\x01zz", 4), kIpB));
        // Unlike the config stores, a successful backup logs this one line.
        QCOMPARE(log.lines(), QStringList{QString::fromUtf8("配置备份成功！====")});
        backupRequest.set_ipv4(kIpB);
        QCOMPARE(m_sql->terminalBackupConfig(backupRequest), QByteArray("\x00\x01zz", 4));
        // The backup also stamps backup_time on its row.
        QVERIFY(scalar(QStringLiteral("select backup_time from T_Terminal where sn=3")).toLongLong() >= before);

        // A store for an address no row holds changes nothing and fails, one line each.
        const QString everyRow = QStringLiteral("select quote(config_base)||quote(config_forward)||quote(config_mouse)||"
                                                "quote(config_keyboad)||quote(config_backup)||lastUpdateTime||backup_time "
                                                "from T_Terminal order by sn");
        // A snapshot of every row, in key order, to compare against after the failed stores.
        const QVariantList rowsBefore = column(everyRow);
        const int linesBefore = log.lines().size();
        base.set_ipv4(0x01020304);
        forward.set_ipv4(0x01020304);
        mouse.set_ipv4(0x01020304);
        keyboad.set_ipv4(0x01020304);
        QVERIFY(!m_sql->updateTerminalBaseConfig(base));
        QVERIFY(!m_sql->updateTerminalForwardConfig(forward));
        QVERIFY(!m_sql->updateTerminalMouseConfig(mouse));
        QVERIFY(!m_sql->updateTerminalKeyboadConfig(keyboad));
        QVERIFY(!m_sql->updateTerminalBackup("backup", 0x01020304));
        QCOMPARE(column(everyRow), rowsBefore);
        const QStringList failures = log.lines().mid(linesBefore);
        // One failure line per call, in call order, each checked with its spacing exactly as
        // logged.
        QCOMPARE(failures.size(), 5);
        const char* const texts[] = {"Error:base_config Fail  to update  T_Terminal.",
                                     "Error:forward_config Fail  to update  T_Terminal.",
                                     "Error:mouse_config Fail  to update  T_Terminal.",
                                     "Error:keyboad_config Fail  to update  T_Terminal.",
                                     "Error: Fail to update T_Terminal update backup_config."};
        for (int i = 0; i < 5; ++i)
            QVERIFY2(failures.at(i).startsWith(QLatin1String(texts[i])), qPrintable(failures.at(i)));
    }

    void recordRowOperations()
    {
        M_Terminal t;
        t.setTerminalName(QString::fromUtf8("新终端"));
        t.setMac(QStringLiteral("aa:bb:cc:dd:ee:ff"));
        // Values at the top of the unsigned 32-bit range check that ipv4 and version come back
        // from storage without turning negative.
        t.setIpv4(0xFFFFFFFEu);
        t.setIpv4Adress(QStringLiteral("255.255.255.254"));
        t.setVersion(0xFFFFFFFFu);
        t.loadRarArray(QByteArray::fromStdString(listOf("r.rar", "9")));
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        // insertTerminal stamps lastUpdateTime on the record with the current time in seconds.
        QVERIFY(m_sql->insertTerminal(&t));
        QVERIFY(t.lastUpdateTime() >= before);
        QCOMPARE(t.sn(), 0);  // the new key is not read back

        TerminalList loaded(m_sql->selectTerminals());
        QCOMPARE(loaded.items.size(), 1);
        M_Terminal* r = loaded.items.first();
        QCOMPARE(r->ipv4(), 0xFFFFFFFEu);
        QCOMPARE(r->version(), 0xFFFFFFFFu);
        // The stored time matches the stamp on the record.
        QCOMPARE(r->lastUpdateTime(), t.lastUpdateTime());
        QCOMPARE(r->rarMap().value(QStringLiteral("r.rar")), QByteArray("9"));
        // An empty software id still exports the row, with the same time as an unsigned value.
        QCOMPARE(m_sql->selectTerminalConfigs(QString()).terminal_array(0).lastupdatetime(), quint64(t.lastUpdateTime()));

        // A hello updates the row; the loader reads is_activate back.
        r->setIsActivate(true);
        r->setScreenW(1920);
        r->setScreenH(1080);
        r->setSerialPortArray(QStringLiteral("COM3"));
        // The time is zeroed to show that updateTerminal stamps it again.
        r->setLastUpdateTime(0);
        QVERIFY(m_sql->updateTerminal(r));
        QVERIFY(r->lastUpdateTime() >= before);
        QCOMPARE(scalar(QStringLiteral("select is_activate from T_Terminal")).toInt(), 1);
        TerminalList again(m_sql->selectTerminals());
        QVERIFY(again.items.first()->isActivate());
        QCOMPARE(again.items.first()->screenW(), 1920u);
        QCOMPARE(again.items.first()->serialPortArray(), QStringLiteral("COM3"));

        // An update for a key no row holds still succeeds and stamps the record.
        M_Terminal ghost;
        ghost.setSn(999);
        QVERIFY(m_sql->updateTerminal(&ghost));
        QVERIFY(ghost.lastUpdateTime() >= before);

        // Deletes by the key of the loaded record, since t itself never received one.
        QVERIFY(m_sql->deleteTerminal(r->sn()));
        QCOMPARE(m_sql->countTerminals(), 0);
    }

    void addressOperations()
    {
        QVERIFY(m_sql->insertTerminalByAddress(QStringLiteral("10.0.0.7"), QStringLiteral("n")));
        // Text that is not an address is still inserted and stores ipv4 0.
        QVERIFY(m_sql->insertTerminalByAddress(QStringLiteral("not an address"), QStringLiteral("bad")));
        // Row addresses are read one way everywhere: a padded part is decimal, a short form none.
        QVERIFY(m_sql->insertTerminalByAddress(QStringLiteral("10.0.0.011"), QStringLiteral("padded")));
        QVERIFY(m_sql->insertTerminalByAddress(QStringLiteral("10.11"), QStringLiteral("short")));
        QCOMPARE(column(QStringLiteral("select ipv4 from T_Terminal order by sn")),
                 (QVariantList{qint64(0x0A000007), qint64(0), qint64(0x0A00000B), qint64(0)}));
        // Deleting by the same address text and name finds the row even when it stored a padded
        // form or 0.
        QVERIFY(m_sql->deleteTerminalByAddress(QStringLiteral("10.0.0.011"), QStringLiteral("padded")));
        QVERIFY(m_sql->deleteTerminalByAddress(QStringLiteral("10.11"), QStringLiteral("short")));
        // countTerminalsByIpv4 is used as a truth value: nonzero when some row holds the address.
        QVERIFY(m_sql->countTerminalsByIpv4(0x0A000007));
        QVERIFY(!m_sql->countTerminalsByIpv4(0x0A000008));
        // Moves the row to a new address and name, so afterwards it is found at 0x0A000008.
        QVERIFY(m_sql->updateTerminalByAddress(QStringLiteral("10.0.0.7"), QStringLiteral("n"),
                                               QStringLiteral("10.0.0.8"), QStringLiteral("m")));
        QVERIFY(m_sql->countTerminalsByIpv4(0x0A000008));
        QVERIFY(m_sql->deleteTerminalByAddress(QStringLiteral("10.0.0.8"), QStringLiteral("m")));
        // Only the row inserted from the bad address text remains.
        QCOMPARE(m_sql->countTerminals(), 1);

        restoreRows({terminalRow(1, "a", kIpA)});
        // Maps each media column name to that column's bytes for the row at the address; the keys
        // come back in the map's sorted order.
        const QMap<QString, QByteArray> arrays = m_sql->terminalMediaArrays(kIpA);
        QCOMPARE(arrays.keys(), (QStringList{"picture_array", "ppt_array", "rar_array", "video_array"}));
        QCOMPARE(arrays.value(QStringLiteral("ppt_array")), QByteArray::fromStdString(listOf("a.ppt", "1")));
        // An address that no row holds gives an empty map.
        QVERIFY(m_sql->terminalMediaArrays(kIpB).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTerminalTable)
#include "tst_terminal_table.moc"
