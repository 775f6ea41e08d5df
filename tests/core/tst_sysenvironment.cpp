// Shared state: first-start values, setter rules, the loader, text tables and identity helpers.
#include "../database/database_fixture.h"
#include "helper_sql.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"
#include "sysenvironment.h"

#include <QHostAddress>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using Action = std::function<void(SysEnvironment*)>;
// Registers the callable type with the meta-type system so it can be a column of the data-driven
// rows in setterRules_data.
Q_DECLARE_METATYPE(Action)

struct StoredRow
{
    // Raw bytes of config_value0, compared byte for byte, so truncation or Latin-1 loss shows up.
    QByteArray value0;
    // Text of config_value1.
    QString value1;
    // Number of config_value2, widened to 64 bits so unsigned 32-bit words such as 2864434397 fit
    // without going negative.
    qint64 value2;
};

// Slots run in declared order against one database file and one SysEnvironment singleton, so each
// test inherits what the earlier ones stored; firstStartValues must stay first.
class TestSysEnvironment : public QObject
{
    Q_OBJECT
private:
    // Lives for the whole run and serves as both the application folder and the home of the
    // database file.
    QTemporaryDir m_dir;
    // Singleton returned by SysEnvironment::instance(); the test neither creates nor deletes it.
    SysEnvironment* m_env = nullptr;

    // Returns every stored row of one setting in sn order; settings kept in two rows return two
    // entries, and a setting with no row returns an empty list.
    QList<StoredRow> rows(const QString& key)
    {
        QList<StoredRow> out;
        QSqlQuery query = Helper_Sql::instance()->newQuery();
        query.prepare(QStringLiteral("select config_value0,config_value1,config_value2 from T_Config "
                                     "where config_name=:k order by sn"));
        query.bindValue(QStringLiteral(":k"), key);
        query.exec();
        while (query.next())
            out.append({query.value(0).toByteArray(), query.value(1).toString(), query.value(2).toLongLong()});
        return out;
    }
    // Writes all three columns of every row of key directly; a failed update records a failure in
    // the running test.
    void overwrite(const QString& key, const QByteArray& v0, const QString& v1, qint64 v2)
    {
        QVERIFY(Helper_Sql::instance()->updateConfig(key, v0, v1, v2));
    }
    // Whole-table count from the fixture, -1 when T_Config cannot be read.
    static int configRowCount() { return fixture::rowCount(QStringLiteral("T_Config")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_env = SysEnvironment::instance();
        // init with the temporary folder creates the database and loads first-start values; every
        // later slot relies on this having run once.
        m_env->init(m_dir.path());
    }

    void firstStartValues()
    {
        QVERIFY(m_env->getIS_SLAVE_MODEL());
        QVERIFY(!m_env->getIS_TCP_CMD());
        QVERIFY(!m_env->getIS_SERIAL_CMD());
        // Values a fresh database holds before any setter has run.
        QCOMPARE(m_env->getMulticast_Port(), quint16(9123));
        QCOMPARE(m_env->getScreenX(), 640);
        QCOMPARE(m_env->getScreenY(), 900);
        QCOMPARE(m_env->getScreen_w(), 640);
        QCOMPARE(m_env->getSwitch_Num(), 1);
        QCOMPARE(m_env->getSerial_Port(), QStringLiteral("COM3"));
        QCOMPARE(m_env->getCenter_control_Ipv4(), QStringLiteral("192.168.1.99"));
        QCOMPARE(m_env->getMultimedia_Folder(), QStringLiteral("d:/Multimedia/"));
        QCOMPARE(m_env->getMulticast_Ip(), QStringLiteral("224.0.0.2"));
        QCOMPARE(m_env->getExhibition_Name(), QStringLiteral("智能展馆"));
        // Same word that codeWordIsSendBigEndian builds from four bytes, here after init rather
        // than on a fresh instance.
        QCOMPARE(m_env->getSwitch_485(), quint32(0x53656E64));
        // A media list holding the single byte "0" rather than an encoded list, which leaves the
        // MD5 maps empty.
        QCOMPARE(m_env->get_PPT_Array(), QByteArray("0"));
        QCOMPARE(m_env->getExhibition_Array(), QString());
        QVERIFY(m_env->pptMd5Map()->isEmpty());
        QVERIFY(m_env->pictureMd5Map()->isEmpty());
        // Slave mode: no terminal map.
        QVERIFY(!m_env->hasTerminalMap());
        QVERIFY(m_env->terminals() == nullptr);
        QVERIFY(m_env->commandCatalogue() != nullptr);
        // Command catalogue is built even in slave mode, with six entries.
        QCOMPARE(m_env->catalogueCount(), 6);
        QVERIFY(m_env->scheduleTimer() != nullptr);
    }

    // Each row names a setting, an optional prepare step run before the sentinel is written, the
    // call under test, whether that call must write the database, and the three values every row
    // of the setting must then hold.
    void setterRules_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Action>("prepare");
        QTest::addColumn<Action>("act");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QByteArray>("value0");
        QTest::addColumn<QString>("value1");
        QTest::addColumn<qint64>("value2");

        const Action none = [](SysEnvironment*) {};
        QTest::newRow("text on change: new value")
            << "Serial_Port" << none << Action([](SysEnvironment* e) { e->setSerial_Port("COM7"); }) << true
            << QByteArray("COM7") << "COM7" << qint64(1);
        // prepare stores COM5 first, so act repeats the current value; an on-change setter skips
        // the write and the sentinel survives.
        QTest::newRow("text on change: same value")
            << "Serial_Port" << Action([](SysEnvironment* e) { e->setSerial_Port("COM5"); })
            << Action([](SysEnvironment* e) { e->setSerial_Port("COM5"); }) << false << QByteArray() << QString()
            << qint64(0);
        // value0 is the Latin-1 form: both Chinese characters have no Latin-1 code and become '?',
        // while é becomes byte 0xE9; value1 keeps the full text.
        QTest::newRow("text on change: Latin-1 value0")
            << "User_Name" << none << Action([](SysEnvironment* e) { e->setUser_Name(QStringLiteral("张三é")); })
            << true << QByteArray("??\xe9") << QStringLiteral("张三é") << qint64(1);
        // Unlike Serial_Port, this setter writes even when the value is unchanged.
        QTest::newRow("text every call: same value")
            << "center_control_Ipv4" << Action([](SysEnvironment* e) { e->setCenter_control_Ipv4("10.0.0.9"); })
            << Action([](SysEnvironment* e) { e->setCenter_control_Ipv4("10.0.0.9"); }) << true
            << QByteArray("10.0.0.9") << "10.0.0.9" << qint64(1);
        // Web addresses keep UTF-8 in value0 instead of Latin-1.
        QTest::newRow("web address: UTF-8 value0")
            << "HTML5_URL" << none << Action([](SysEnvironment* e) { e->setHTML5_URL(QStringLiteral("http://h/展")); })
            << true << QStringLiteral("http://h/展").toUtf8() << QStringLiteral("http://h/展") << qint64(1);
        // Numbers go in all three columns: decimal text twice and the value itself.
        QTest::newRow("number on change: new value")
            << "Switch_Num" << none << Action([](SysEnvironment* e) { e->setSwitch_Num(7); }) << true
            << QByteArray("7") << "7" << qint64(7);
        QTest::newRow("number on change: same value")
            << "Switch_Num" << Action([](SysEnvironment* e) { e->setSwitch_Num(9); })
            << Action([](SysEnvironment* e) { e->setSwitch_Num(9); }) << false << QByteArray() << QString()
            << qint64(0);
        // 0xAABBCCDD is stored as the unsigned decimal 2864434397, not as a negative 32-bit
        // number.
        QTest::newRow("unsigned code word")
            << "Switch_485" << none << Action([](SysEnvironment* e) { e->setSwitch_485(0xAABBCCDDu); }) << true
            << QByteArray("2864434397") << "2864434397" << qint64(2864434397);
        QTest::newRow("two rows: multicast address as number")
            << "Multicast_Ip" << none << Action([](SysEnvironment* e) { e->setMulticast_Ip("224.0.0.3"); }) << true
            << QByteArray("224.0.0.3") << "224.0.0.3" << qint64(0xE0000003);
        // Text that is not IPv4 is still written, with 0 as its number.
        QTest::newRow("two rows: multicast address not IPv4")
            << "Multicast_Ip" << none << Action([](SysEnvironment* e) { e->setMulticast_Ip("group"); }) << true
            << QByteArray("group") << "group" << qint64(0);
        QTest::newRow("two rows: port")
            << "Multicast_Port" << none << Action([](SysEnvironment* e) { e->setMulticast_Port(9200); }) << true
            << QByteArray("9200") << "9200" << qint64(9200);
        // value0 keeps all five bytes including the zero, while value1 stops at the first zero and
        // holds "ab".
        QTest::newRow("bytes on change: text up to first zero")
            << "_PPT_Array" << none
            << Action([](SysEnvironment* e) { e->set_PPT_Array(QByteArray("ab\0\xe9" "d", 5)); }) << true
            << QByteArray("ab\0\xe9" "d", 5) << "ab" << qint64(1);
        QTest::newRow("bytes on change: same bytes")
            << "_Video_Array" << Action([](SysEnvironment* e) { e->set_Video_Array("vv"); })
            << Action([](SysEnvironment* e) { e->set_Video_Array("vv"); }) << false << QByteArray() << QString()
            << qint64(0);
        // A change of the last byte with equal length still counts as a change.
        QTest::newRow("bytes on change: same length, other content")
            << "Password_DES" << Action([](SysEnvironment* e) { e->setPassword_DES("abcdefgh"); })
            << Action([](SysEnvironment* e) { e->setPassword_DES("abcdefgi"); }) << true << QByteArray("abcdefgi")
            << "abcdefgi" << qint64(1);
        QTest::newRow("flag every call")
            << "IS_TCP_CMD" << Action([](SysEnvironment* e) { e->setIS_TCP_CMD(true); })
            << Action([](SysEnvironment* e) { e->setIS_TCP_CMD(true); }) << true << QByteArray("1") << "1"
            << qint64(1);
        // This flag stores "0" in value0 but the word "false" in value1.
        QTest::newRow("slave flag with words")
            << "IS_SLAVE_MODEL" << none << Action([](SysEnvironment* e) { e->setIS_SLAVE_MODEL(false); }) << true
            << QByteArray("0") << "false" << qint64(0);
        QTest::newRow("multicast flag as YES")
            << "is_multicast" << none << Action([](SysEnvironment* e) { e->setIs_multicast(true); }) << true
            << QByteArray("YES") << "YES" << qint64(1);
        QTest::newRow("internet flag text every call")
            << "is_internet" << none << Action([](SysEnvironment* e) { e->setIs_internet_text("on"); }) << true
            << QByteArray("on") << "on" << qint64(1);
        // prepare sets the word to 0x9; the shutdown flag then adds bit 0x200 and the whole word
        // 0x209, decimal 521, is stored rather than just the bit.
        QTest::newRow("feature bit stores the whole word")
            << "Function_Number" << Action([](SysEnvironment* e) { e->setFunction_Number(0x9); })
            << Action([](SysEnvironment* e) { e->setShutdownAfterCloseAll(true); }) << true << QByteArray("521")
            << "521" << qint64(0x209);
        // Memory-only setters must leave the sentinel in place.
        QTest::newRow("memory only: user type")
            << "User_Type" << none << Action([](SysEnvironment* e) { e->setUser_Type(5); }) << false << QByteArray()
            << QString() << qint64(0);
        QTest::newRow("memory only: network modules")
            << "NetModel_IP_Array" << none
            << Action([](SysEnvironment* e) { e->setNetModel_IP_Array("1.2.3.4"); }) << false << QByteArray()
            << QString() << qint64(0);
    }

    // Fills every row of the setting with a sentinel after prepare, so only a write made by act
    // can replace it.
    void setterRules()
    {
        QFETCH(QString, key);
        QFETCH(Action, prepare);
        QFETCH(Action, act);
        QFETCH(bool, written);
        QFETCH(QByteArray, value0);
        QFETCH(QString, value1);
        QFETCH(qint64, value2);

        prepare(m_env);
        overwrite(key, "sentinel", QStringLiteral("sentinel"), -7);
        act(m_env);
        const QList<StoredRow> stored = rows(key);
        // An empty result means the setting has no row, which would let the loop pass without
        // checking anything.
        QVERIFY(!stored.isEmpty());
        for (const StoredRow& row : stored) {
            // For rows that must not be written only value1 is checked against the sentinel.
            if (!written) {
                QCOMPARE(row.value1, QStringLiteral("sentinel"));
                continue;
            }
            QCOMPARE(row.value0, value0);
            QCOMPARE(row.value1, value1);
            QCOMPARE(row.value2, value2);
        }
    }

    void settersChangeMemory()
    {
        // A negative value is kept in memory as given.
        m_env->setUser_Type(-3);
        QCOMPARE(m_env->getUser_Type(), qint64(-3));
        m_env->setSerialForward(true);
        QVERIFY(m_env->isSerialForward());
        m_env->setSerialForward(false);
        QVERIFY(!m_env->isSerialForward());
        m_env->setMulticast_Terminal_IPs(QStringLiteral("1.1.1.1,,2.2.2.2"));
        // Splitting on commas keeps the empty item between two commas.
        QCOMPARE(m_env->multicastTerminalIpList(), (QStringList{"1.1.1.1", "", "2.2.2.2"}));
    }

    // Exhibition_Array has no row in T_Config, so its setter changes memory only and inserts
    // nothing.
    void keyWithoutRowStoresNothing()
    {
        const int before = configRowCount();
        m_env->setExhibition_Array(QStringLiteral("a,b"));
        QCOMPARE(m_env->getExhibition_Array(), QStringLiteral("a,b"));
        QCOMPARE(m_env->exhibitionList(), (QStringList{"a", "b"}));
        QCOMPARE(configRowCount(), before);
        QVERIFY(rows(QStringLiteral("Exhibition_Array")).isEmpty());
    }

    void loaderReadsMissingRowsAsMinusOne()
    {
        // Gives User_Type a stored 0 so the reload below shows the in-memory 77 was never
        // persisted.
        overwrite(QStringLiteral("User_Type"), "0", QStringLiteral("0"), 0);
        m_env->setUser_Type(77);
        // Deleting the rows makes the loader see a missing value, which it reads as -1; both flags
        // then come back true.
        QVERIFY(Helper_Sql::instance()->deleteConfig(QStringLiteral("IS_TCP_CMD")));
        QVERIFY(Helper_Sql::instance()->deleteConfig(QStringLiteral("IS_SLAVE_MODEL")));
        // 0x12345 does not fit a 16-bit port; the loader keeps the low 16 bits, 0x2345.
        overwrite(QStringLiteral("Multicast_Port"), "1", QStringLiteral("1"), 0x12345);
        // 4000000000 exceeds a signed 32-bit value but fits an unsigned one.
        overwrite(QStringLiteral("Last_Update_Time"), "", QString(), 4000000000LL);
        m_env->loadConfig();
        QVERIFY(m_env->getIS_TCP_CMD());
        QVERIFY(m_env->getIS_SLAVE_MODEL());
        QCOMPARE(m_env->getUser_Type(), qint64(0));  // memory-only setters do not survive a reload
        QCOMPARE(m_env->getMulticast_Port(), quint16(0x2345));
        // Read through the 32-bit reader, as the stored seconds always were.
        QCOMPARE(m_env->getLast_Update_Time(), uint(4000000000u));
        // Loaded flags that are not read keep their value; Switch_485 is never loaded.
        QVERIFY(m_env->getIs_multicast());
    }

    // Media lists are stored as encoded protobuf messages in value0 and loaded into name-to-MD5
    // maps.
    void mediaListsLoadIntoMaps()
    {
        protobuf_Data::Picture_Update2 two;
        auto* a = two.add_picture_name_arry();
        a->set_file_name("a.jpg");
        a->set_file_md5("0123456789abcdef0123456789abcdef");
        auto* b = two.add_picture_name_arry();
        // Ten bytes with a zero after "b.jpg"; the map key is cut at the zero, so "b.jpg" is what
        // must be found.
        b->set_file_name(std::string("b.jpg\0tail", 10));
        b->set_file_md5("ffffffffffffffffffffffffffffffff");
        overwrite(QStringLiteral("_Picture_Array"), MessageIo::toBytes(two), QString(), 1);
        // A value that is not a list leaves the RAR map untouched, here still empty.
        overwrite(QStringLiteral("_RAR_Array"), "0", QString(), 0);  // not a list: map stays as it is
        m_env->loadConfig();
        QCOMPARE(m_env->pictureMd5Map()->size(), 2);
        QCOMPARE(m_env->pictureMd5Map()->value(QStringLiteral("a.jpg")), QByteArray("0123456789abcdef0123456789abcdef"));
        QVERIFY(m_env->pictureMd5Map()->contains(QStringLiteral("b.jpg")));
        QVERIFY(m_env->rarMd5Map()->isEmpty());

        protobuf_Data::Picture_Update2 other;
        auto* c = other.add_picture_name_arry();
        c->set_file_name("c.jpg");
        c->set_file_md5("c");
        auto* again = other.add_picture_name_arry();
        again->set_file_name("a.jpg");
        again->set_file_md5("new");
        // A second load merges into the existing map: c.jpg is added, a.jpg is replaced with
        // "new", b.jpg stays, giving 3 entries.
        overwrite(QStringLiteral("_Picture_Array"), MessageIo::toBytes(other), QString(), 1);
        m_env->loadConfig();
        QCOMPARE(m_env->pictureMd5Map()->size(), 3);
        QCOMPARE(m_env->pictureMd5Map()->value(QStringLiteral("a.jpg")), QByteArray("new"));
        QVERIFY(m_env->videoMd5Map()->isEmpty());
    }

    void statusTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("602") << 602 << QStringLiteral("服务器端手机号或密码不能正确匹配！");
        QTest::newRow("402") << 402 << QStringLiteral("服务器端消息格式服务器解释出错！");
        QTest::newRow("706") << 706 << QStringLiteral("中控主机软件标识不匹配！");
        // Codes without an entry give an empty QString from value().
        QTest::newRow("200 has none") << 200 << QString();
        QTest::newRow("400 has none") << 400 << QString();
    }

    void statusTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(m_env->statusTexts()->value(code), text);
        // The table holds exactly 18 codes.
        QCOMPARE(m_env->statusTexts()->size(), 18);
    }

    void buttonIcons_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("icon");
        QTest::newRow("red navigation") << QStringLiteral("红色导航") << QStringLiteral("Navigation_Red.png");
        QTest::newRow("splicing group") << QStringLiteral("拼接屏") << QStringLiteral("Navigation_Screen_Splicing_Group.png");
        QTest::newRow("device switch off") << QStringLiteral("设备开关关") << QStringLiteral("Computer_Close.png");
        QTest::newRow("volume plus") << QStringLiteral("音量增加") << QStringLiteral("Volume+.png");
        QTest::newRow("open hall 01") << QStringLiteral("一键开馆01") << QStringLiteral("Power_On_01.png");
        // Empty and unknown labels have no icon, so value() returns an empty string.
        QTest::newRow("empty label") << QString() << QString();
        QTest::newRow("unknown label") << QStringLiteral("不存在") << QString();
    }

    void buttonIcons()
    {
        QFETCH(QString, label);
        QFETCH(QString, icon);
        QCOMPARE(m_env->buttonIcons()->value(label), icon);
        // The icon table holds exactly 126 labels.
        QCOMPARE(m_env->buttonIcons()->size(), 126);
    }

    void identity()
    {
        QCOMPARE(m_env->getVersion(), QStringLiteral("2.0.10"));
        // Expected word has 2 in its top byte and 10 in its low byte, matching "2.0.10".
        QCOMPARE(m_env->versionNumber(), quint32(0x0200000A));
        QCOMPARE(m_env->appDir(), m_dir.path());
        const QString mac = m_env->hostMac();
        // Address is lower case with six colon-separated parts.
        QCOMPARE(mac, mac.toLower());
        QCOMPARE(mac.count(QLatin1Char(':')), 5);
        const QString ip = SysEnvironment::localIpv4();
        QVERIFY(!ip.isEmpty());
        // The numeric form must equal QHostAddress's conversion of the text form.
        QCOMPARE(QHostAddress(ip).toIPv4Address(), SysEnvironment::localIpv4Number());
    }

    void codeWordIsSendBigEndian()
    {
        // A freshly constructed instance that never ran init or loaded the database, so the
        // default word is checked.
        SysEnvironment fresh;
        const QByteArray send("Send");
        // Packs the four bytes of "Send" with the first one most significant.
        const quint32 word = (quint32(quint8(send[0])) << 24) | (quint32(quint8(send[1])) << 16)
                           | (quint32(quint8(send[2])) << 8) | quint32(quint8(send[3]));
        QCOMPARE(fresh.getSwitch_485(), word);
    }

    void folderResolution_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("absolute") << "/srv/media" << "/srv/media";
        QTest::newRow("relative") << "media/ppt" << "<app>/media/ppt";
        // A drive-letter path is not treated as absolute here; it is joined onto the application
        // folder.
        QTest::newRow("windows drive") << "d:/Multimedia/" << "<app>/d:/Multimedia/";
        // An empty folder resolves to the application folder itself.
        QTest::newRow("empty") << "" << "<app>";
    }

    void folderResolution()
    {
        QFETCH(QString, folder);
        QFETCH(QString, resolved);
        // "<app>" in the expected text stands for the temporary application folder.
        resolved.replace(QStringLiteral("<app>"), m_dir.path());
        QCOMPARE(m_env->resolveFolder(folder), resolved);
    }

    void hexHelpers_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("asciiHex");
        QTest::addColumn<QChar>("digit");
        QTest::newRow("0") << 0 << "30" << QChar('0');
        QTest::newRow("9") << 9 << "39" << QChar('9');
        // nibbleAsciiHex gives the two hex digits of the ASCII code: 10 gives 'A', code 0x41, so
        // "41".
        QTest::newRow("10") << 10 << "41" << QChar('A');
        QTest::newRow("15") << 15 << "46" << QChar('F');
        // Out-of-range input, 16 or -1, gives "00" and '0'.
        QTest::newRow("16") << 16 << "00" << QChar('0');
        QTest::newRow("-1") << -1 << "00" << QChar('0');
    }

    void hexHelpers()
    {
        QFETCH(int, value);
        QFETCH(QString, asciiHex);
        QFETCH(QChar, digit);
        QCOMPARE(SysEnvironment::nibbleAsciiHex(value), asciiHex);
        QCOMPARE(SysEnvironment::nibbleChar(value), digit);
        // Only 1 to 15 are round-tripped, because 0 and an invalid digit both decode to 0 and
        // cannot be told apart.
        if (value >= 1 && value <= 15) {
            QCOMPARE(SysEnvironment::hexDigitValue(digit), value);
            // Lower-case digits decode to the same value as upper-case ones.
            QCOMPARE(SysEnvironment::hexDigitValue(digit.toLower()), value);
        }
        QCOMPARE(SysEnvironment::hexDigitValue(QChar('0')), 0);
        QCOMPARE(SysEnvironment::hexDigitValue(QChar('g')), 0);
    }
};

// Runs the tests under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestSysEnvironment)
#include "tst_sysenvironment.moc"
