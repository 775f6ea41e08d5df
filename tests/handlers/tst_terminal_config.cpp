// A terminal's configuration travelling between clients, the host and the terminal: updates
// raise a bit of the terminal's pending-update mask, the terminal sees it in a reply word and its
// restore clears it; the backup a terminal uploads comes back to a client unchanged.
#include "handler_fixture.h"

#include "manager_mediashow.pb.h"

using namespace handlerfixture;

namespace {

const QString kTarget = QStringLiteral("127.0.0.3");  // the terminal being configured
const QString kOther = QStringLiteral("127.0.0.4");   // another registered terminal
// Not registered in initTestCase. It connects as a client the host has no terminal for, so it
// serves as an asker whose own mask never shows, and in backupFromStranger as an unregistered
// uploader.
const QString kStranger = QStringLiteral("127.0.0.20");
const QString kUnknown = QStringLiteral("127.0.0.99");  // a number no terminal has

// Text of the 500 log rows the host writes when a database store fails. It is compared in
// refusedStore and storeThatChangesNoRow.
const QString k500 = QStringLiteral("服务器端新增数据存储失败！");
// Text of the 400 log rows for a number missing from the terminal map. unknownTerminal appends it
// to each kind's tag.
const QString kUnregistered = QStringLiteral("智能终端未注册！");

// The request of a restore (and the reply of an update): one field, the terminal's number.
QByteArray numberMessage(const QString& address)
{
    // Only the number is set, so the host's update reply and this message can be compared byte for
    // byte.
    protobuf_Data::Base_Config2 message;
    message.set_ipv4(ipv4(address));
    return bytes(message);
}

// Only the player text varies between calls. Two builds for one terminal therefore differ, and a
// restore's payload shows which stored version came back.
QByteArray baseConfig(const QString& address, const char* player)
{
    protobuf_Data::Base_Config config;
    config.set_ipv4(ipv4(address));
    config.set_video_player_path(player);
    config.set_center_control_ipv4("192.168.1.2");
    config.set_is_tcp_cmd(true);
    config.set_html5_url("http://192.168.1.2/展厅");
    return bytes(config);
}

// Two list items, the second carrying only a name, so the stored bytes hold a repeated field with
// a sparse entry.
QByteArray forwardConfig(const QString& address, const char* name)
{
    protobuf_Data::Forward_Control_Update2 list;
    protobuf_Data::Forward_Control* item = list.add_forward_cmd_array();
    item->set_sn(1);
    item->set_forward_name(name);
    item->set_function_number(0x11);
    item->set_forward_cmd("A1B2C3");
    list.add_forward_cmd_array()->set_forward_name("第二条");
    list.set_ipv4(ipv4(address));
    return bytes(list);
}

// refusedStore also calls this directly, paired with update type 0x30020004.
QByteArray keyboadConfig(const QString& address, const char* remarks)
{
    protobuf_Data::Keyboad_Control_Update2 list;
    protobuf_Data::Keyboad_Control* item = list.add_keyboad_cmd_array();
    item->set_sn(3);
    item->set_key_1(17);
    item->set_key_2(65);
    item->set_remarks(remarks);
    list.set_ipv4(ipv4(address));
    return bytes(list);
}

QByteArray mouseConfig(const QString& address, const char* remarks)
{
    protobuf_Data::Mouse_Control_Update2 list;
    protobuf_Data::Mouse_Control* item = list.add_mouse_cmd_array();
    item->set_mouse_event(2);
    item->set_position_x(1919);
    item->set_position_y(0);
    item->set_remarks(remarks);
    list.set_ipv4(ipv4(address));
    return bytes(list);
}

using Builder = QByteArray (*)(const QString&, const char*);

}  // namespace

// Registers the function-pointer type with Qt's metatype system, so that kinds() can add a Builder
// column and QFETCH can read it back.
Q_DECLARE_METATYPE(Builder)

class TestTerminalConfig : public QObject
{
    Q_OBJECT
private:
    // One host serves every slot. init resets the masks, but stored columns and database rows
    // carry over from one row or slot to the next.
    Host m_host;
    Client* m_target = nullptr;
    Client* m_other = nullptr;
    Client* m_stranger = nullptr;

    // One data row per config kind. Each row ties the update and restore types to the mask bit,
    // the T_Terminal column and the expected log rows. For example, keyboard updates with
    // 0x30020004, raises 0x400, stores into config_keyboad and restores with 0x30010005.
    static void kinds()
    {
        QTest::addColumn<quint32>("updateType");
        QTest::addColumn<quint32>("restoreType");
        QTest::addColumn<quint64>("bit");
        QTest::addColumn<QString>("column");
        QTest::addColumn<Builder>("build");
        // True only for the forward row: its update reply carries the asking peer's mask as its
        // word, while the other kinds reply with word 0.
        QTest::addColumn<bool>("updateAttaches");
        QTest::addColumn<QString>("updateRow");
        QTest::addColumn<QString>("restoreRow");
        QTest::newRow("base") << 0x30020002u << 0x30010003u << quint64(0x100) << "config_base" << Builder(&baseConfig)
                              << false << logRow("Msg_Bak_TM_BaseConfig", 200, "成功备份智能终端基本配置数据！")
                              << logRow("Msg_Restore_TM_BaseConfig", 200, "成功恢复智能终端基础配置数据！");
        QTest::newRow("forward") << 0x30020003u << 0x30010004u << quint64(0x200) << "config_forward"
                                 << Builder(&forwardConfig) << true
                                 << logRow("Msg_Bak_TM_SerialConfig", 200, "成功备份智能终端串口指令配置数据！")
                                 << logRow("Msg_Restore_TM_SerialConfig", 200, "成功恢复智能终端串口指令配置数据！");
        QTest::newRow("keyboard") << 0x30020004u << 0x30010005u << quint64(0x400) << "config_keyboad"
                                  << Builder(&keyboadConfig) << false
                                  << logRow("Msg_Bak_TM_KeyboadConfig", 200, "成功备份智能终端虚拟键盘数据！")
                                  << logRow("Msg_Restore_TM_KeyboadConfig", 200, "成功恢复智能终端虚拟键盘数据！");
        QTest::newRow("mouse") << 0x30020005u << 0x30010006u << quint64(0x800) << "config_mouse"
                               << Builder(&mouseConfig) << false
                               << logRow("Msg_Bak_TM_MouseConfig", 200, "成功备份智能终端虚拟鼠标数据！")
                               << logRow("Msg_Restore_TM_MouseConfig", 200, "成功恢复智能终端虚拟鼠标数据！");
    }

    // Looks the row up by the numeric form of the address and returns the column as raw bytes for
    // hex comparison.
    QByteArray storedColumn(const QString& column, const QString& address) const
    {
        return terminalColumn(column, ipv4(address)).toByteArray();
    }

private slots:
    void initTestCase()
    {
        // Both terminals start with mask 0. kStranger is deliberately left out of the map.
        QVERIFY(m_host.start({{kTarget, QStringLiteral("展台三"), 0}, {kOther, QStringLiteral("展台四"), 0}}));
        // Each client connects from its own loopback address. The heartbeat words below show that
        // the host attributes a client's requests to the terminal with that address.
        m_target = new Client(kTarget);
        m_other = new Client(kOther);
        m_stranger = new Client(kStranger);
        QVERIFY(m_target->connected());
        QVERIFY(m_other->connected());
        QVERIFY(m_stranger->connected());
    }

    void cleanupTestCase()
    {
        delete m_target;
        delete m_other;
        delete m_stranger;
    }

    void init()
    {
        // Runs before every data row, so a bit left by the previous row cannot leak into this
        // row's words and masks.
        m_host.setMask(kTarget, 0);
        m_host.setMask(kOther, 0);
    }

    void updateThenRestore_data() { kinds(); }
    void updateThenRestore()
    {
        QFETCH(quint32, updateType);
        QFETCH(quint32, restoreType);
        QFETCH(quint64, bit);
        QFETCH(QString, column);
        QFETCH(Builder, build);
        QFETCH(bool, updateAttaches);
        QFETCH(QString, updateRow);
        QFETCH(QString, restoreRow);

        // The client here is the other terminal: its word is stale by design, so only an update
        // that copies the asking peer's mask shows the new one.
        QCOMPARE(m_other->heartbeat().word, 0u);
        // Set after the heartbeat, so only a reply that copies the asker's current mask can show
        // 0x5.
        m_host.setMask(kOther, 0x5);
        // Seconds since the epoch: a lower bound for the time columns and a filter for the log
        // rows.
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // Marks the log position, so briefLogsAfter returns only rows written by the requests that
        // follow.
        int mark = logMark();
        const QByteArray config = build(kTarget, "投影机");
        const Reply updated = m_other->ask(updateType, config);
        QCOMPARE(updated.status, quint16(200));
        // The update reply echoes the target's number, not the config it stored.
        QCOMPARE(updated.payload.toHex(' '), numberMessage(kTarget).toHex(' '));
        // On the forward row the word is 0x5, the asker's mask copied in; on the other rows it is
        // 0.
        QCOMPARE(updated.word, updateAttaches ? 0x5u : 0u);
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{updateRow});
        QCOMPARE(storedColumn(column, kTarget).toHex(' '), config.toHex(' '));
        QVERIFY(terminalColumn(QStringLiteral("lastUpdateTime"), ipv4(kTarget)).toLongLong() >= since);
        // init cleared the mask, so the record and the database row hold exactly this kind's bit,
        // e.g. 0x400 for keyboard.
        QCOMPARE(m_host.recordMask(kTarget), bit);
        QCOMPARE(m_host.rowMask(kTarget), bit);
        // Updating another terminal leaves the asker's own mask as it was.
        QCOMPARE(m_host.recordMask(kOther), quint64(0x5));

        // The terminal learns of the bit from its next heartbeat, then asks for the data.
        QCOMPARE(m_target->heartbeat().word, quint32(bit));
        mark = logMark();
        const Reply restored = m_target->ask(restoreType, numberMessage(kTarget));
        QCOMPARE(restored.status, quint16(200));
        // The restore returns the stored bytes unchanged.
        QCOMPARE(restored.payload.toHex(' '), config.toHex(' '));
        // The restore cleared the only raised bit, so the target's own word is 0.
        QCOMPARE(restored.word, 0u);
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{restoreRow});
        QCOMPARE(m_host.recordMask(kTarget), quint64(0));
        QCOMPARE(m_host.rowMask(kTarget), quint64(0));
    }

    // A restore asked for another terminal clears that one's bit; the word is the asker's mask.
    void restoreForAnotherTerminal_data() { kinds(); }
    void restoreForAnotherTerminal()
    {
        QFETCH(quint32, updateType);
        QFETCH(quint32, restoreType);
        QFETCH(quint64, bit);
        QFETCH(Builder, build);

        // Different masks on asker and target show whose mask the word carries, and that clearing
        // removes only the kind's bit.
        m_host.setMask(kOther, 0x3);
        m_host.setMask(kTarget, 0x1);
        const QByteArray config = build(kTarget, "侧屏");
        QCOMPARE(m_stranger->ask(updateType, config).status, quint16(200));
        // The kind's bit is added to what was there, e.g. base gives 0x100 | 0x1 = 0x101.
        QCOMPARE(m_host.recordMask(kTarget), bit | 0x1);

        const Reply restored = m_other->ask(restoreType, numberMessage(kTarget));
        QCOMPARE(restored.status, quint16(200));
        QCOMPARE(restored.payload.toHex(' '), config.toHex(' '));
        // The word is the asker kOther's mask, 0x3, not the target's.
        QCOMPARE(restored.word, 0x3u);
        // Only the kind's bit clears; the unrelated 0x1 stays in both record and row.
        QCOMPARE(m_host.recordMask(kTarget), quint64(0x1));
        QCOMPARE(m_host.rowMask(kTarget), quint64(0x1));
        QCOMPARE(m_host.recordMask(kOther), quint64(0x3));
    }

    void twoUpdatesBeforeOneRestore_data() { kinds(); }
    void twoUpdatesBeforeOneRestore()
    {
        QFETCH(quint32, updateType);
        QFETCH(quint32, restoreType);
        QFETCH(quint64, bit);
        QFETCH(QString, column);
        QFETCH(Builder, build);

        const QByteArray first = build(kTarget, "第一版");
        const QByteArray second = build(kTarget, "第二版");
        QCOMPARE(m_stranger->ask(updateType, first).status, quint16(200));
        QCOMPARE(m_stranger->ask(updateType, second).status, quint16(200));
        // The second update overwrites the column.
        QCOMPARE(storedColumn(column, kTarget).toHex(' '), second.toHex(' '));
        // The mask holds the single bit, not a count of updates.
        QCOMPARE(m_host.rowMask(kTarget), bit);

        const Reply restored = m_target->ask(restoreType, numberMessage(kTarget));
        QCOMPARE(restored.payload.toHex(' '), second.toHex(' '));
        // The target asks for itself after the only bit cleared, so its word is 0.
        QCOMPARE(restored.word, 0u);
        QCOMPARE(m_host.rowMask(kTarget), quint64(0));
        // With the bit already clear the terminal still gets its data.
        const Reply again = m_target->ask(restoreType, numberMessage(kTarget));
        QCOMPARE(again.status, quint16(200));
        QCOMPARE(again.payload.toHex(' '), second.toHex(' '));
    }

    // A number that the terminal map lacks: 400 both ways, nothing stored, no mask touched.
    void unknownTerminal_data() { kinds(); }
    void unknownTerminal()
    {
        QFETCH(quint32, updateType);
        QFETCH(quint32, restoreType);
        QFETCH(Builder, build);
        QFETCH(QString, updateRow);
        QFETCH(QString, restoreRow);

        const qint64 since = QDateTime::currentSecsSinceEpoch();
        int mark = logMark();
        // The payload carries kUnknown's number.
        const Reply updated = m_stranger->ask(updateType, build(kUnknown, "无主"));
        QCOMPARE(updated.status, quint16(400));
        // Even on 400 the update reply echoes the number it was given.
        QCOMPARE(updated.payload.toHex(' '), numberMessage(kUnknown).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{updateRow.section(QLatin1Char('|'), 0, 0) + QStringLiteral("|400|") + kUnregistered});

        mark = logMark();
        const Reply restored = m_target->ask(restoreType, numberMessage(kUnknown));
        QCOMPARE(restored.status, quint16(400));
        // Unlike the update reply, the restore reply on 400 is empty.
        QCOMPARE(restored.payload, QByteArray());
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{restoreRow.section(QLatin1Char('|'), 0, 0) + QStringLiteral("|400|") + kUnregistered});
        QCOMPARE(m_host.rowMask(kTarget), quint64(0));
        QCOMPARE(m_host.rowMask(kOther), quint64(0));
        // No row is created for the unknown number; the table still holds the two registered
        // terminals.
        QCOMPARE(scalar(QStringLiteral("select count(*) from T_Terminal")).toInt(), 2);
    }

    // A store the database refuses answers 500 with its row and leaves mask and column alone.
    void refusedStore()
    {
        // Stores a known value first, so that after the refusal the column can be shown unchanged.
        const QByteArray before = keyboadConfig(kTarget, "原有");
        QCOMPARE(m_stranger->ask(0x30020004, before).status, quint16(200));
        m_host.setMask(kTarget, 0x1);
        // An SQLite trigger that aborts any UPDATE touching config_keyboad, making the host's
        // store statement fail.
        query(QStringLiteral("CREATE TRIGGER refuse_keyboad BEFORE UPDATE OF config_keyboad ON T_Terminal "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        const Reply refused = m_stranger->ask(0x30020004, keyboadConfig(kTarget, "被拒"));
        // Dropped before any check, since a failing QCOMPARE returns at once and would leave the
        // trigger in place for later slots.
        query(QStringLiteral("DROP TRIGGER refuse_keyboad"));
        QCOMPARE(refused.status, quint16(500));
        QCOMPARE(refused.payload.toHex(' '), numberMessage(kTarget).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Bak_TM_KeyboadConfig", 500, k500)});
        // On failure the keyboard bit 0x400 is not raised; the mask stays 0x1.
        QCOMPARE(m_host.recordMask(kTarget), quint64(0x1));
        QCOMPARE(m_host.rowMask(kTarget), quint64(0x1));
        QCOMPARE(storedColumn(QStringLiteral("config_keyboad"), kTarget).toHex(' '), before.toHex(' '));
    }

    // A terminal list from a client can store a row's ipv4 column as 0 while the map knows the
    // terminal by its address text: a store addressed by that column changes no row, which is a
    // failure (500 with its row), and the mask stays as it was.
    void storeThatChangesNoRow_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("tag");
        // Same payload shapes as the kinds rows, with a fixed remark.
        QTest::newRow("base update") << 0x30020002u << baseConfig(kTarget, "无行") << "Msg_Bak_TM_BaseConfig";
        QTest::newRow("forward update") << 0x30020003u << forwardConfig(kTarget, "无行") << "Msg_Bak_TM_SerialConfig";
        QTest::newRow("keyboard update") << 0x30020004u << keyboadConfig(kTarget, "无行") << "Msg_Bak_TM_KeyboadConfig";
        QTest::newRow("mouse update") << 0x30020005u << mouseConfig(kTarget, "无行") << "Msg_Bak_TM_MouseConfig";
        // The terminal's own backup upload, whose store also goes by the ipv4 column.
        QTest::newRow("backup") << 0x30010002u << hex("08 01") << "Msg_TM_Bak_Config";
    }
    void storeThatChangesNoRow()
    {
        QFETCH(quint32, type);
        QFETCH(QByteArray, payload);
        QFETCH(QString, tag);

        m_host.setMask(kTarget, 0x1);
        // After this no row matches the target's number, while the host's map still knows the
        // terminal.
        query(QStringLiteral("update T_Terminal set ipv4=0 where ipv4=%1").arg(ipv4(kTarget)));
        // Puts the number back even when a check returns early, so that later slots find the row.
        auto giveBack = qScopeGuard(
            [] { query(QStringLiteral("update T_Terminal set ipv4=%1 where ipv4=0").arg(ipv4(kTarget))); });
        // Snapshot of the whole table, to show afterwards that the failed store changed no row.
        const QStringList before = tableDump(QStringLiteral("T_Terminal"));
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        // Asked by the target itself; every payload names kTarget.
        const Reply refused = m_target->ask(type, payload);
        QCOMPARE(refused.status, quint16(500));
        QCOMPARE(refused.payload.toHex(' '), numberMessage(kTarget).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow(tag, 500, k500)});
        QCOMPARE(m_host.recordMask(kTarget), quint64(0x1));
        QCOMPARE(tableDump(QStringLiteral("T_Terminal")), before);
    }

    // The backup is kept byte for byte, parsed or not, and a client gets exactly it back.
    void backupAndDownload()
    {
        // A mask that is not 0 shows that a backup neither clears nor raises bits.
        m_host.setMask(kTarget, 0x700);
        const QByteArray backup = hex("22 03 08 01 ff");  // a tm_config cut short: does not parse
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        int mark = logMark();
        const Reply stored = m_target->ask(0x30010002, backup);
        QCOMPARE(stored.status, quint16(200));
        QCOMPARE(stored.payload.toHex(' '), numberMessage(kTarget).toHex(' '));
        // The word is the uploader's own mask, unchanged by the backup.
        QCOMPARE(stored.word, 0x700u);
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Bak_Config", 200, QStringLiteral("成功备份智能终端配置数据！"))});
        QCOMPARE(storedColumn(QStringLiteral("config_backup"), kTarget).toHex(' '), backup.toHex(' '));
        // backup_time is stamped at store time, at or after since.
        QVERIFY(terminalColumn(QStringLiteral("backup_time"), ipv4(kTarget)).toLongLong() >= since);

        mark = logMark();
        // A client fetches a terminal's backup by its number.
        const Reply found = m_stranger->ask(0x30020001, numberMessage(kTarget));
        QCOMPARE(found.status, quint16(200));
        QCOMPARE(found.payload.toHex(' '), backup.toHex(' '));
        // kOther never stored a backup in this file, so the reply is 501 and empty.
        const Reply none = m_stranger->ask(0x30020001, numberMessage(kOther));
        QCOMPARE(none.status, quint16(501));
        QCOMPARE(none.payload, QByteArray());
        // An unknown number also gives 501, the same as a terminal with no backup.
        const Reply noTerminal = m_stranger->ask(0x30020001, numberMessage(kUnknown));
        QCOMPARE(noTerminal.status, quint16(501));
        // A request that does not parse gives 402 and an empty payload.
        const Reply unparsed = m_stranger->ask(0x30020001, hex("08"));
        QCOMPARE(unparsed.status, quint16(402));
        QCOMPARE(unparsed.payload, QByteArray());
        // Fetching a backup writes no log row, whatever the status.
        QCOMPARE(Host::logsAfter(mark).size(), 0);
    }

    void backupFromStranger()
    {
        // Counts rows that have a backup before the attempt, since backupAndDownload may already
        // have stamped one.
        const int backupsBefore =
            scalar(QStringLiteral("select count(*) from T_Terminal where backup_time is not null")).toInt();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        // The payload holds kStranger's number; the reply echoes that number with 400.
        const Reply refused = m_stranger->ask(0x30010002, forwardConfig(kStranger, "外来"));
        QCOMPARE(refused.status, quint16(400));
        QCOMPARE(refused.payload.toHex(' '), numberMessage(kStranger).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Bak_Config", 400, QStringLiteral("该智能终端ip地址未注册！"))});
        // No row gained a backup time, so nothing was stored for the stranger.
        QCOMPARE(scalar(QStringLiteral("select count(*) from T_Terminal where backup_time is not null")).toInt(),
                 backupsBefore);
    }
};

// Runs the tests with a core application and its event loop, which the host's and clients' sockets
// need.
QTEST_GUILESS_MAIN(TestTerminalConfig)
#include "tst_terminal_config.moc"
