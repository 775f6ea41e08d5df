// The mobile client's buttons, pages and images backed up to the host and restored from it: one
// table of cases runs over all three kinds, since they differ only in their messages and texts.
#include "handler_fixture.h"

#include <algorithm>
#include <functional>

using namespace handlerfixture;

namespace {

// Passed to the Client created in initTestCase; every request in these tests goes through that one
// connection.
const QString kClient = QStringLiteral("127.0.0.5");
// Set as the host's software identifier before any request, and compared byte for byte in the acks
// of buttons and pages, so its UTF-8 form must match on both sides.
const char* const kHostId = "展厅主机-01";

// Log text expected for each refused backup, whatever the kind.
const QString k500 = QStringLiteral("服务器端新增数据存储失败！");
// Used only as the images kind's nothing-stored log text, where buttons and pages have texts of
// their own.
const QString k501 = QStringLiteral("服务器端数据库查询出错！");

protobuf_Data::Button_Config buttonRow(quint32 id, int i)
{
    protobuf_Data::Button_Config b;
    b.set_buttonid(id);
    b.set_bytetype(17);
    b.set_buttonname(QStringLiteral("按钮%1").arg(i).toStdString());
    // Row 0 gets 0 and later rows negative values, so the signed field round-trips values below
    // zero.
    b.set_positionx(-i);
    b.set_pageid(2);
    b.set_udp_ip("192.168.1.9");
    b.set_udp_port(6123);
    b.set_udp_cmd("OPKG0101##");
    b.set_serial_cmd("serial");
    // The explicit length keeps the bytes after an embedded zero, which constructing from a plain
    // C string would cut off.
    b.set_image01_md5(std::string("\0\x9f", 2));
    // Differs per row index, so two rows built with the same key still serialize differently.
    b.set_updatetime(1700000000u + quint32(i));
    return b;
}

protobuf_Data::Page_Config pageRow(quint32 id, int i)
{
    protobuf_Data::Page_Config p;
    p.set_pageid(id);
    p.set_pagename(QStringLiteral("页面%1").arg(i).toStdString());
    p.set_imagename("backupground.jpg");
    p.set_image_md5(std::string("\xff\0", 2));
    p.set_function_number(32 + quint64(i));
    p.set_updatetime(1700000000u + quint32(i));
    return p;
}

protobuf_Data::Image_File imageRow(quint32 sn, int i)
{
    protobuf_Data::Image_File f;
    f.set_sn(sn);
    f.set_image_name(QStringLiteral("图片%1.png").arg(i).toStdString());
    f.set_image_md5("0123456789abcdef");
    f.set_image_type(-i);
    f.set_image_bytes(std::string("\x89PNG\r\n\x1a\n\0", 9));
    f.set_lastupdatetime(1700000000u + quint32(i));
    return f;
}

// A stranger's account, which these requests do not look at (image lists carry none).
template <typename List>
void signAsStranger(List& list)
{
    list.set_bind_mobile("13900000000");
    list.set_password_des(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}
// For image lists this non-template overload wins overload resolution, so the template body, whose
// setters those lists lack, is never instantiated for them.
void signAsStranger(protobuf_Data::Bak_Image1&) {}

// Rows as "key:hex of the message", sorted by key, so lists compare whatever their order.
template <typename Rows, typename KeyOf>
QStringList keyedRows(const Rows& rows, KeyOf keyOf)
{
    // Each row is serialized whole, so every field, not just the key, must survive the round trip
    // for lists to compare equal.
    QList<QPair<quint32, QString>> pairs;
    for (const auto& r : rows)
        pairs << qMakePair(quint32(keyOf(r)), QString::fromLatin1(QByteArray::fromStdString(r.SerializeAsString()).toHex()));
    // Pairs sort by key first and then by hex, so keys {9, 7} come out as "7:…" then "9:…", and
    // duplicate keys still get a fixed order.
    std::sort(pairs.begin(), pairs.end());
    QStringList out;
    for (const auto& p : pairs)
        out << QStringLiteral("%1:%2").arg(p.first).arg(p.second);
    return out;
}

// What tells the three kinds apart in these tests.
struct Kind
{
    QString table;
    quint32 backupType;
    quint32 restoreType;
    QString backupTag;
    QString restoreTag;
    QString backedUp;
    QString restored;
    QString nothingStored;
    // True only for images: their backup ack carries the request's software identifier, while
    // buttons and pages answer with the host's.
    bool echoesRequestId;  // else the host's identifier
    // A backup request of rows keyed as given (row i built from index i).
    std::function<QByteArray(const QList<quint32>& keys, const char* softwareId, bool stranger)> backup;
    // The rows a backup of keys gives back once stored with the given keys.
    std::function<QStringList(const QList<quint32>& storedKeys)> expected;
    // The rows of a restore reply.
    std::function<QStringList(const QByteArray& payload)> restoredRows;
    // The expected backup reply for a request identifier and the host's.
    std::function<QByteArray(const std::string& requestId, const std::string& hostId)> ack;
};

// The test's side of one kind: List holds rows of Row under Row's key; Ack is the backup reply.
template <typename List, typename Ack, typename Row>
Kind makeKind(Kind k, Row (*rowOf)(quint32, int), google::protobuf::RepeatedPtrField<Row>* (List::*mutableRows)(),
              quint32 (Row::*key)() const)
{
    // Row i takes its key from keys[i] but its content from i alone, so sent and stored key lists
    // of equal length describe the same rows.
    const auto build = [rowOf, mutableRows](const QList<quint32>& keys, List& list) {
        for (int i = 0; i < keys.size(); ++i)
            *(list.*mutableRows)()->Add() = rowOf(keys.at(i), i);
    };
    // Takes the list by reference because the mutable accessor is the only row getter passed in.
    const auto rowsOf = [mutableRows, key](List& list) {
        return keyedRows(*(list.*mutableRows)(), [key](const Row& r) { return (r.*key)(); });
    };
    // The stranger's account is set on the list only, and expected never sets it, so a restore
    // must match rows alone.
    k.backup = [build](const QList<quint32>& keys, const char* softwareId, bool stranger) {
        List list;
        if (stranger)
            signAsStranger(list);
        list.set_software_id(softwareId);
        build(keys, list);
        return bytes(list);
    };
    // For sent {0, 0, 0} and stored {1, 2, 3}, row 0 is expected back under key 1, row 1 under 2
    // and row 2 under 3.
    k.expected = [build, rowsOf](const QList<quint32>& keys) {
        List list;
        build(keys, list);
        return rowsOf(list);
    };
    k.restoredRows = [rowsOf](const QByteArray& payload) {
        List list;
        // A sentinel rather than an empty list, so an unparsable reply or one carrying a software
        // identifier can never equal an expected list.
        if (!MessageIo::parse(list, payload) || !list.software_id().empty())
            return QStringList{QStringLiteral("bad reply")};
        return rowsOf(list);
    };
    // The flag is copied out first so the lambda holds its own bool instead of referring to k,
    // which leaves by value.
    const bool echoes = k.echoesRequestId;
    k.ack = [echoes](const std::string& requestId, const std::string& hostId) {
        Ack ack;
        ack.set_software_id(echoes ? requestId : hostId);
        return bytes(ack);
    };
    return k;
}

Kind buttons()
{
    // The four empty braces are the function members, filled in by makeKind from the row builder,
    // list accessor and key getter given after.
    return makeKind<protobuf_Data::Button_List, protobuf_Data::Button_List2>(
        {QStringLiteral("T_Button"), 0x50040003, 0x50041003, QStringLiteral("Msg_Bak_Button"),
         QStringLiteral("Msg_Restore_Button"), QStringLiteral("成功备份移动端按钮数据！"),
         QStringLiteral("成功恢复移动端按钮数据！"), QStringLiteral("无按钮数据可恢复！"), false, {}, {}, {}, {}},
        &buttonRow, &protobuf_Data::Button_List::mutable_button_array, &protobuf_Data::Button_Config::buttonid);
}

Kind pages()
{
    return makeKind<protobuf_Data::Page_List, protobuf_Data::Page_List2>(
        {QStringLiteral("T_Page"), 0x50040002, 0x50041002, QStringLiteral("Msg_Bak_Page"),
         QStringLiteral("Msg_Restore_Page"), QStringLiteral("成功备份移动端页面数据！"),
         QStringLiteral("成功恢复移动端页面数据！"), QStringLiteral("无页面数据可恢复！"), false, {}, {}, {}, {}},
        &pageRow, &protobuf_Data::Page_List::mutable_page_array, &protobuf_Data::Page_Config::pageid);
}

Kind images()
{
    return makeKind<protobuf_Data::Bak_Image1, protobuf_Data::Bak_Image2>(
        {QStringLiteral("T_Image"), 0x50040004, 0x50041004, QStringLiteral("Msg_Bak_Image"),
         QStringLiteral("Msg_Restore_Image"), QStringLiteral("成功备份移动端配置用图片数据！"),
         QStringLiteral("成功恢复移动端图片数据！"), k501, true, {}, {}, {}, {}},
        &imageRow, &protobuf_Data::Bak_Image1::mutable_image_array, &protobuf_Data::Image_File::sn);
}

// Any name other than "buttons" or "pages" yields images.
Kind kindNamed(const QString& name)
{
    if (name == QLatin1String("buttons"))
        return buttons();
    if (name == QLatin1String("pages"))
        return pages();
    return images();
}

// One row per kind, for tests whose only column is the kind.
void addKinds()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"buttons", "pages", "images"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

}  // namespace

class TestMobileTables : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    // Created in initTestCase after the host starts and deleted in cleanupTestCase.
    Client* m_client = nullptr;

    Reply ask(quint32 type, const QByteArray& payload) { return m_client->ask(type, payload); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({}));
        // Must precede the first request, since replies for buttons and pages carry this
        // identifier.
        SysEnvironment::instance()->setSoftware_ID(QString::fromUtf8(kHostId));
        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
    }

    void cleanupTestCase() { delete m_client; }

    // Runs before every data row, so each row starts from empty tables of all three kinds, which
    // emptyTableRestores501 relies on.
    void init()
    {
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->recreateButtonTable());
        QVERIFY(sql->recreatePageTable());
        QVERIFY(sql->recreateImageTable());
    }

    void backupThenRestore_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<quint32>>("sent");
        QTest::addColumn<QList<quint32>>("stored");
        QTest::addColumn<bool>("stranger");
        for (const char* kind : {"buttons", "pages", "images"}) {
            // Keys of 0 are replaced by the host with 1, 2 and 3 in row order.
            QTest::newRow(qPrintable(QStringLiteral("%1: three without keys").arg(QLatin1String(kind))))
                << QString::fromLatin1(kind) << QList<quint32>{0, 0, 0} << QList<quint32>{1, 2, 3} << false;
            // Keys given by the client are kept, and the account fields are ignored rather than
            // refused.
            QTest::newRow(qPrintable(QStringLiteral("%1: 9 and 7 from a stranger").arg(QLatin1String(kind))))
                << QString::fromLatin1(kind) << QList<quint32>{9, 7} << QList<quint32>{9, 7} << true;
        }
    }
    void backupThenRestore()
    {
        QFETCH(QString, kind);
        QFETCH(QList<quint32>, sent);
        QFETCH(QList<quint32>, stored);
        QFETCH(bool, stranger);
        const Kind k = kindNamed(kind);

        // The mark and start time bound the log query so only the entries of this row's two
        // requests are compared.
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply backedUp = ask(k.backupType, k.backup(sent, "客户端", stranger));
        QCOMPARE(backedUp.status, quint16(200));
        // Buttons and pages expect the host's identifier here, images the request's own.
        QCOMPARE(backedUp.payload.toHex(' '), k.ack("客户端", kHostId).toHex(' '));

        // A restore request carries no payload; all stored rows of the kind come back.
        const Reply restored = ask(k.restoreType, QByteArray());
        QCOMPARE(restored.status, quint16(200));
        QCOMPARE(k.restoredRows(restored.payload), k.expected(stored));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 (QStringList{logRow(k.backupTag, 200, k.backedUp), logRow(k.restoreTag, 200, k.restored)}));
    }

    // Refused backups answer 500 and leave the stored table exactly as it was.
    void refusedBackupKeepsTable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<quint32>>("sent");
        for (const char* kind : {"buttons", "pages", "images"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1: empty list").arg(QLatin1String(kind))))
                << QString::fromLatin1(kind) << QList<quint32>{};
            QTest::newRow(qPrintable(QStringLiteral("%1: a key given twice").arg(QLatin1String(kind))))
                << QString::fromLatin1(kind) << QList<quint32>{4, 0, 4};
        }
    }
    void refusedBackupKeepsTable()
    {
        QFETCH(QString, kind);
        QFETCH(QList<quint32>, sent);
        const Kind k = kindNamed(kind);
        // Seeds two rows with an empty software identifier so there is something a refused backup
        // could wrongly change.
        QCOMPARE(ask(k.backupType, k.backup({5, 6}, "", false)).status, quint16(200));
        const QStringList before = tableDump(k.table);
        QCOMPARE(before.size(), 2);

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = ask(k.backupType, k.backup(sent, "客户端", false));
        QCOMPARE(refused.status, quint16(500));
        // A refused backup still answers with the same ack bytes as a stored one; only the status
        // tells them apart.
        QCOMPARE(refused.payload.toHex(' '), k.ack("客户端", kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow(k.backupTag, 500, k500)});
        // Row by row equality shows neither the empty list nor the key 4 given twice removed or
        // replaced any seeded row.
        QCOMPARE(tableDump(k.table), before);
    }

    void emptyTableRestores501_data() { addKinds(); }
    void emptyTableRestores501()
    {
        QFETCH(QString, kind);
        const Kind k = kindNamed(kind);
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // The table is empty here because init recreated it and this test stores nothing first.
        const Reply restored = ask(k.restoreType, QByteArray());
        QCOMPARE(restored.status, quint16(501));
        // Failed restores send no rows at all, not an empty list message.
        QCOMPARE(restored.payload, QByteArray());
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow(k.restoreTag, 501, k.nothingStored)});
    }

    // A backup that does not parse changes nothing; buttons and pages answer "0", images the
    // identifier as far as it was read.
    void unparsableBackupKeepsTable_data() { addKinds(); }
    void unparsableBackupKeepsTable()
    {
        QFETCH(QString, kind);
        const Kind k = kindNamed(kind);
        // Seeds one row so an unchanged dump proves the broken request touched nothing.
        QCOMPARE(ask(k.backupType, k.backup({5}, "", false)).status, quint16(200));
        const QStringList before = tableDump(k.table);
        // Field 1 ("ab") read, then a tag of wire type 7.
        const Reply refused = ask(k.backupType, hex("0a 02 61 62 ff"));
        // The host answers 402 for a payload it cannot parse, not the 500 of a parsed but refused
        // backup.
        QCOMPARE(refused.status, quint16(402));
        QCOMPARE(refused.payload.toHex(' '), (k.echoesRequestId ? hex("0a 02 61 62") : hex("0a 01 30")).toHex(' '));
        QCOMPARE(tableDump(k.table), before);
    }
};

// Runs the slots without a GUI application; since the Q_OBJECT class lives in this .cpp, its moc
// output is included after this line.
QTEST_GUILESS_MAIN(TestMobileTables)
#include "tst_mobile_tables.moc"
