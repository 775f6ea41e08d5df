/*
 * Tests M_Terminal alone, with no database: its four media lists and its 64-bit update mask. Each
 * list is kept both as serialized bytes and as a map from name to digest. Types 1 to 4 select the
 * ppt, video, picture and rar lists, and any other type gives a null map or a false result.
 * loadMediaArray parses bytes into the map; rebuildMediaArray serializes the map back into bytes
 * sorted by name and raises that list's bit in the mask. listBytes and parseList build and read
 * the same wire form with protobuf list messages.
 */
#include "m_terminal.h"

#include "manager_mediashow.pb.h"

#include <QtTest>

#include <string>
#include <utility>
#include <vector>

using Entries = std::vector<std::pair<std::string, std::string>>;
// Lets MediaMap be a QTest data column in loadList_data.
Q_DECLARE_METATYPE(M_Terminal::MediaMap)

namespace {

// Every list message has the same wire form; the picture list stands for all four.
QByteArray listBytes(const Entries& entries)
{
    protobuf_Data::Picture_Update2 list;
    for (const auto& e : entries) {
        auto* entry = list.add_picture_name_arry();
        entry->set_file_name(e.first);
        entry->set_file_md5(e.second);
    }
    return QByteArray::fromStdString(list.SerializeAsString());
}

Entries parseList(const QByteArray& bytes)
{
    // Reads with a different list type than listBytes writes, relying on their shared wire form. A
    // parse failure returns one marker entry, so a comparison fails visibly instead of matching an
    // empty list.
    protobuf_Data::PPT_Update2 list;
    Entries entries;
    if (!list.ParseFromArray(bytes.constData(), bytes.size()))
        return {{"<unparsable>", ""}};
    for (const auto& e : list.ppt_name_arry())
        entries.emplace_back(e.file_name(), e.file_md5());
    return entries;
}

}

// Test object with no fixture; each slot builds its own records.
class TestTerminalRecord : public QObject
{
    Q_OBJECT

private slots:
    void newRecordIsEmpty()
    {
        M_Terminal t;
        QCOMPARE(t.sn(), 0);
        QVERIFY(!t.isActivate());
        QVERIFY(!t.isOnline());
        QVERIFY(t.terminalName().isEmpty());
        QVERIFY(t.protoMultimediaControl().isEmpty());
        QCOMPARE(t.updateIdArray(), quint64(0));
        for (int type = 1; type <= 4; ++type) {
            QVERIFY(t.mediaMap(type)->isEmpty());
            QVERIFY(t.mediaArray(type).isEmpty());
        }
        // Types outside 1 to 4 have no map, so callers of mediaMap must check for null.
        QVERIFY(t.mediaMap(0) == nullptr);
        QVERIFY(t.mediaMap(5) == nullptr);
    }

    void loadList_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<M_Terminal::MediaMap>("expected");

        const QByteArray md5a("0123456789abcdef0123456789abcdef");
        const QByteArray md5b("fedcba9876543210fedcba9876543210");
        M_Terminal::MediaMap previous{{QStringLiteral("old.ppt"), QByteArray("1111")}};

        // Each row starts from a map holding old.ppt. Empty bytes leave that map as it is, while
        // bytes that fail to parse, including a name that is not valid UTF-8, empty it.
        QTest::newRow("empty bytes keep the map") << QByteArray() << previous;
        QTest::newRow("unparsable bytes empty the map") << QByteArray("\xff\xff\xff\xff", 4) << M_Terminal::MediaMap();
        QTest::newRow("name that is not UTF-8 fails the parse")
            << listBytes({{"bad\xff.ppt", md5a.toStdString()}}) << M_Terminal::MediaMap();
        QTest::newRow("list replaces the map")
            << listBytes({{"b.mp4", md5b.toStdString()}, {"a.mp4", md5a.toStdString()}})
            << M_Terminal::MediaMap{{QStringLiteral("a.mp4"), md5a}, {QStringLiteral("b.mp4"), md5b}};
        // When a name repeats, the later digest replaces the earlier one, so a.jpg ends with md5b.
        QTest::newRow("last duplicate wins")
            << listBytes({{"a.jpg", md5a.toStdString()}, {"b.jpg", md5b.toStdString()}, {"a.jpg", md5b.toStdString()}})
            << M_Terminal::MediaMap{{QStringLiteral("a.jpg"), md5b}, {QStringLiteral("b.jpg"), md5b}};
        // Digests are kept as raw bytes, zero bytes included, not as text.
        QTest::newRow("Chinese name and digest with zero bytes")
            << listBytes({{"展品介绍.rar", std::string("\x00\x01\xfe", 3)}})
            << M_Terminal::MediaMap{{QString::fromUtf8("展品介绍.rar"), QByteArray("\x00\x01\xfe", 3)}};
    }

    void loadList()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(M_Terminal::MediaMap, expected);
        for (int type = 1; type <= 4; ++type) {
            M_Terminal t;
            t.mediaMap(type)->insert(QStringLiteral("old.ppt"), QByteArray("1111"));
            // loadMediaArray returns true for every row here, even when parsing fails, and keeps
            // the given bytes as the list whatever the parse result.
            QVERIFY(t.loadMediaArray(type, bytes));
            QCOMPARE(*t.mediaMap(type), expected);
            QCOMPARE(t.mediaArray(type), bytes);
            // The other three lists are left alone.
            for (int other = 1; other <= 4; ++other) {
                if (other != type)
                    QVERIFY(t.mediaArray(other).isEmpty());
            }
        }
    }

    void namedLoadOperationsUseTheirOwnList()
    {
        M_Terminal t;
        const QByteArray bytes = listBytes({{"x", "1"}});
        t.loadPptArray(bytes);
        t.loadVideoArray(listBytes({{"v", "2"}}));
        t.loadPictureArray(listBytes({{"p", "3"}}));
        t.loadRarArray(listBytes({{"r", "4"}}));
        QCOMPARE(t.pptArray(), bytes);
        QCOMPARE(t.pptMap().value(QStringLiteral("x")), QByteArray("1"));
        QCOMPARE(t.videoMap().value(QStringLiteral("v")), QByteArray("2"));
        QCOMPARE(t.pictureMap().value(QStringLiteral("p")), QByteArray("3"));
        QCOMPARE(t.rarMap().value(QStringLiteral("r")), QByteArray("4"));
        // A type outside 1 to 4 is refused.
        QVERIFY(!t.loadMediaArray(5, bytes));
    }

    void updateMask_data()
    {
        QTest::addColumn<quint64>("start");
        QTest::addColumn<bool>("raise");
        QTest::addColumn<quint32>("bits");
        QTest::addColumn<quint64>("expected");

        // Bit values used in these rows: ppt 0x1, video 0x2, picture 0x4, rar 0x8, base 0x100,
        // forward 0x200 and mouse 0x800. Raising and clearing work on the low 32 bits and drop the
        // high half, so 0xffffffff00000100 raised with ppt becomes 0x101.
        QTest::newRow("raise ppt") << quint64(0) << true << M_Terminal::PptListBit << quint64(0x1);
        QTest::newRow("raise rar beside base") << quint64(0x100) << true << M_Terminal::RarListBit << quint64(0x108);
        QTest::newRow("raise a set bit") << quint64(0x4) << true << M_Terminal::PictureListBit << quint64(0x4);
        QTest::newRow("raise mouse") << quint64(0xf) << true << M_Terminal::MouseConfigBit << quint64(0x80f);
        QTest::newRow("clear video") << quint64(0xf0f) << false << M_Terminal::VideoListBit << quint64(0xf0d);
        QTest::newRow("clear a clear bit") << quint64(0x1) << false << M_Terminal::KeyboadConfigBit << quint64(0x1);
        QTest::newRow("clear forward") << quint64(0x200) << false << M_Terminal::ForwardConfigBit << quint64(0);
        QTest::newRow("high half dropped on raise")
            << quint64(0xffffffff00000100ull) << true << M_Terminal::PptListBit << quint64(0x101);
        QTest::newRow("high half dropped on clear")
            << quint64(0x8000000000000f00ull) << false << M_Terminal::BaseConfigBit << quint64(0xe00);
    }

    void updateMask()
    {
        QFETCH(quint64, start);
        QFETCH(bool, raise);
        QFETCH(quint32, bits);
        QFETCH(quint64, expected);
        M_Terminal t;
        t.setUpdateIdArray(start);
        // Both operations return the new mask as a quint32, which must equal the stored value.
        const quint32 returned = raise ? t.raiseUpdateBits(bits) : t.clearUpdateBits(bits);
        QCOMPARE(t.updateIdArray(), expected);
        QCOMPARE(quint64(returned), expected);
    }

    void rebuildSortsByNameAndRaisesTheBit_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<quint64>("bit");
        QTest::newRow("ppt") << 1 << quint64(0x1);
        QTest::newRow("video") << 2 << quint64(0x2);
        QTest::newRow("picture") << 3 << quint64(0x4);
        QTest::newRow("rar") << 4 << quint64(0x8);
    }

    void rebuildSortsByNameAndRaisesTheBit()
    {
        QFETCH(int, type);
        QFETCH(quint64, bit);
        M_Terminal t;
        t.setUpdateIdArray(0x100);
        M_Terminal::MediaMap& map = *t.mediaMap(type);
        // The entries are inserted out of order to show the rebuild sorts by name: upper-case A
        // before lower-case a, with the Chinese name last.
        map.insert(QString::fromUtf8("中文.x"), "4");
        map.insert(QStringLiteral("b.x"), "3");
        map.insert(QStringLiteral("A.x"), "1");
        map.insert(QStringLiteral("a.x"), "2");
        QVERIFY(t.rebuildMediaArray(type));
        const Entries expected{{"A.x", "1"}, {"a.x", "2"}, {"b.x", "3"}, {"中文.x", "4"}};
        // Parsing the rebuilt bytes must give the sorted list, and the map must keep all four
        // entries.
        QVERIFY(parseList(t.mediaArray(type)) == expected);
        QCOMPARE(map.size(), 4);
        QCOMPARE(t.updateIdArray(), quint64(0x100) | bit);

        // Removing every entry gives the empty list; the map stays empty.
        map.clear();
        // The bit is cleared first, so the mask check below shows that the empty rebuild raises it
        // again.
        t.clearUpdateBits(quint32(bit));
        QVERIFY(t.rebuildMediaArray(type));
        // An empty map serializes to empty bytes.
        QVERIFY(t.mediaArray(type).isEmpty());
        QVERIFY(map.isEmpty());
        QCOMPARE(t.updateIdArray(), quint64(0x100) | bit);
    }

    void rebuildRefusesUnknownType()
    {
        M_Terminal t;
        // Unknown types fail and leave the mask at 0.
        QVERIFY(!t.rebuildMediaArray(0));
        QVERIFY(!t.rebuildMediaArray(5));
        QCOMPARE(t.updateIdArray(), quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestTerminalRecord)
#include "tst_terminal_record.moc"
