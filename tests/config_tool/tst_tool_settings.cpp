// The configuration tool's settings object on a real database file: first start, the loader,
// missing rows, and the setters' rows, which must be those the slave's own setters write.
#include "config_seed.h"
#include "helper_sql.h"
#include "sysenvironment.h"
#include "tool_fixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using Setter = std::function<void(SysEnvironment*)>;
// Lets a QTest data column hold a std::function, so each data row carries its own setter call.
Q_DECLARE_METATYPE(Setter)

using toolfixture::configRows;
using toolfixture::exec;
using toolfixture::scalar;

// Each test builds its own SysEnvironment on the same folder, and the database file outlives each
// object, so the order matters. nextStartLoadsStoredValues reads the last value each key got in
// setterWritesTheSlavesRow, and the row deletion comes last.
class TestToolSettings : public QObject
{
    Q_OBJECT
private:
    // Holds db/Center_Control.db across all the tests.
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The first init runs on an empty folder and must create the file and its seeded rows.
    void freshFolderGetsTheSlavesWholeFile()
    {
        SysEnvironment env;
        env.init(m_dir.path());
        QVERIFY(QFileInfo::exists(m_dir.path() + QStringLiteral("/db/Center_Control.db")));
        // The same 64 seeded rows and every table the slave's program creates.
        QCOMPARE(scalar(env.sql(), QStringLiteral("select count(*) from T_Config")).toInt(), 64);
        // Queries every listed table; an invalid result names the table that could not be counted.
        for (const QString& table : env.sql()->tableNames())
            QVERIFY2(scalar(env.sql(), QStringLiteral("select count(*) from ") + table).isValid(), qPrintable(table));
    }

    // A second init reads the file the previous test created.
    void seededValuesLoad()
    {
        SysEnvironment env;
        env.init(m_dir.path());
        QCOMPARE(env.getVideo_player_path(), QStringLiteral("D:/rivezidaz/vlc/vlc.exe"));
        QCOMPARE(env.getPowerpoint_path(),
                 QStringLiteral("C:/Program Files/Microsoft Office/root/Office16/POWERPNT.EXE"));
        QCOMPARE(env.getWin_rar_path(), QStringLiteral("C:/Program Files/WinRAR/WinRAR.exe"));
        QCOMPARE(env.getVideo(), QStringLiteral("D:/Multimedia/Video"));
        QCOMPARE(env.getPPT(), QStringLiteral("D:/Multimedia/PPT"));
        QCOMPARE(env.getPicture(), QStringLiteral("D:/Multimedia/Picture"));
        QCOMPARE(env.getRAR(), QStringLiteral("D:/Multimedia/RAR"));
        // Program and argument paths are seeded empty.
        QCOMPARE(env.getExecute_file_path_01(), QString());
        QCOMPARE(env.getArgument_file_path_03(), QString());
        QCOMPARE(env.getCenter_control_Ipv4(), QStringLiteral("192.168.1.99"));
        QCOMPARE(env.getTerminal_Name(), QStringLiteral("Terminal"));
        QCOMPARE(env.getSerial_port_recieve(), QStringLiteral("COM1"));
        // The seed has no master MAC.
        QCOMPARE(env.getMain_Mac(), QString());
        QVERIFY(!env.getIS_TCP_CMD());
        QVERIFY(!env.getIS_SERIAL_CMD());
        QVERIFY(env.getIS_SLAVE_MODEL());
        QCOMPARE(env.getMulticast_Ip(), QStringLiteral("224.0.0.2"));
        QCOMPARE(env.getMulticast_Port(), quint16(9123));
        QCOMPARE(env.getVersion(), QStringLiteral("软件版本:v2.0.1"));
        QCOMPARE(env.validityMask(), 0);
        QVERIFY(env.commandCatalogue()->isEmpty());
        // Starts true, so a false result shows that the call really returned a value. The getter
        // is reached by name through the meta-object.
        bool multimedia = true;
        QVERIFY(QMetaObject::invokeMethod(&env, "getIs_multimedia_ff", Q_RETURN_ARG(bool, multimedia)));
        QVERIFY(!multimedia);
    }

    // Columns: the key, the setter call, and the expected value0 bytes, value1 text and value2
    // number of its row.
    void setterWritesTheSlavesRow_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Setter>("setter");
        QTest::addColumn<QByteArray>("value0");
        QTest::addColumn<QString>("value1");
        QTest::addColumn<qint64>("value2");

        // value0 is Latin-1: é becomes the byte 0xE9 and each of the two characters outside
        // Latin-1 becomes '?'. value1 keeps the full text.
        QTest::newRow("program path: Latin-1 value0")
            << "powerpoint_path"
            << Setter([](SysEnvironment* e) { e->setPowerpoint_path(QStringLiteral("C:/é/程序.exe")); })
            << QByteArray("C:/\xe9/??.exe") << QStringLiteral("C:/é/程序.exe") << qint64(1);
        QTest::newRow("video player")
            << "video_player_path" << Setter([](SysEnvironment* e) { e->setVideo_player_path("/opt/player"); })
            << QByteArray("/opt/player") << "/opt/player" << qint64(1);
        QTest::newRow("archiver")
            << "win_rar_path" << Setter([](SysEnvironment* e) { e->setWin_rar_path("/usr/bin/unrar"); })
            << QByteArray("/usr/bin/unrar") << "/usr/bin/unrar" << qint64(1);
        QTest::newRow("program 2")
            << "execute_file_path_02" << Setter([](SysEnvironment* e) { e->setExecute_file_path_02("/bin/two"); })
            << QByteArray("/bin/two") << "/bin/two" << qint64(1);
        QTest::newRow("argument 3")
            << "Argument_file_path_03" << Setter([](SysEnvironment* e) { e->setArgument_file_path_03("0"); })
            << QByteArray("0") << "0" << qint64(1);
        QTest::newRow("folder")
            << "RAR" << Setter([](SysEnvironment* e) { e->setRAR("media/rar"); }) << QByteArray("media/rar")
            << "media/rar" << qint64(1);
        // Emptying stores empty value0 and value1, while value2 stays 1.
        QTest::newRow("folder emptied")
            << "Picture" << Setter([](SysEnvironment* e) { e->setPicture(QString()); }) << QByteArray("")
            << "" << qint64(1);
        // For the web address, value0 holds UTF-8 bytes instead of Latin-1.
        QTest::newRow("web address: UTF-8 value0")
            << "HTML5_URL" << Setter([](SysEnvironment* e) { e->setHTML5_URL(QStringLiteral("http://h/展")); })
            << QStringLiteral("http://h/展").toUtf8() << QStringLiteral("http://h/展") << qint64(1);
        QTest::newRow("master address")
            << "center_control_Ipv4" << Setter([](SysEnvironment* e) { e->setCenter_control_Ipv4("10.0.0."); })
            << QByteArray("10.0.0.") << "10.0.0." << qint64(1);
        // The slave flag is stored three ways: value0 "0" or "1", value1 "false" or "true", and
        // value2 0 or 1.
        QTest::newRow("slave mode off")
            << "IS_SLAVE_MODEL" << Setter([](SysEnvironment* e) { e->setIS_SLAVE_MODEL(false); }) << QByteArray("0")
            << "false" << qint64(0);
        QTest::newRow("slave mode on")
            << "IS_SLAVE_MODEL" << Setter([](SysEnvironment* e) { e->setIS_SLAVE_MODEL(true); }) << QByteArray("1")
            << "true" << qint64(1);
        // Unlike the slave flag, the command flags keep "1" or "0" as value1 text.
        QTest::newRow("TCP commands on")
            << "IS_TCP_CMD" << Setter([](SysEnvironment* e) { e->setIS_TCP_CMD(true); }) << QByteArray("1") << "1"
            << qint64(1);
        QTest::newRow("serial commands off")
            << "IS_SERIAL_CMD" << Setter([](SysEnvironment* e) { e->setIS_SERIAL_CMD(false); }) << QByteArray("0")
            << "0" << qint64(0);
        // The port name is stored in the case it is given.
        QTest::newRow("command serial port")
            << "serial_port_recieve" << Setter([](SysEnvironment* e) { e->setSerial_port_recieve("com1"); })
            << QByteArray("com1") << "com1" << qint64(1);
    }

    void setterWritesTheSlavesRow()
    {
        QFETCH(QString, key);
        QFETCH(Setter, setter);
        QFETCH(QByteArray, value0);
        QFETCH(QString, value1);
        QFETCH(qint64, value2);

        {
            // Scoped, so this object is gone before the next one starts on the same file.
            SysEnvironment env;
            env.init(m_dir.path());
            setter(&env);
            const auto rows = configRows(env.sql(), key);
            // Exactly one row, so a setter updates the seeded row and never adds a duplicate.
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows[0].value0, value0);
            QCOMPARE(rows[0].value1, value1);
            QCOMPARE(rows[0].value2, value2);
        }
        // Nothing else changes the row in between, and the next start loads the stored value.
        SysEnvironment next;
        next.init(m_dir.path());
        QCOMPARE(configRows(next.sql(), key)[0].value1, value1);
    }

    // Rows later in the previous test win: slave mode was last set on, TCP on, and the picture
    // folder emptied.
    void nextStartLoadsStoredValues()
    {
        SysEnvironment env;
        env.init(m_dir.path());
        QCOMPARE(env.getPowerpoint_path(), QStringLiteral("C:/é/程序.exe"));
        QCOMPARE(env.getCenter_control_Ipv4(), QStringLiteral("10.0.0."));
        QCOMPARE(env.getSerial_port_recieve(), QStringLiteral("com1"));
        QVERIFY(env.getIS_SLAVE_MODEL());
        QVERIFY(env.getIS_TCP_CMD());
        QCOMPARE(env.getPicture(), QString());
    }

    // The slave writes the address on every call; the tool only when it changed.
    void writesOnlyWhatTheRulesSay()
    {
        SysEnvironment env;
        env.init(m_dir.path());
        // The trigger logs the key of every UPDATE on T_Config, so a write that leaves the value
        // unchanged is still counted.
        QVERIFY(exec(env.sql(), QStringLiteral("CREATE TABLE writes (config_name TEXT)")));
        QVERIFY(exec(env.sql(), QStringLiteral("CREATE TRIGGER count_writes AFTER UPDATE ON T_Config "
                                               "BEGIN INSERT INTO writes VALUES (new.config_name); END")));
        auto writesOf = [&env](const char* key) {
            return scalar(env.sql(), QStringLiteral("select count(*) from writes where config_name='%1'")
                                         .arg(QLatin1String(key)))
                .toInt();
        };

        // Setting the current value writes nothing, a new value writes once, and the same new
        // value again adds no write.
        env.setCenter_control_Ipv4(env.getCenter_control_Ipv4());
        QCOMPARE(writesOf("center_control_Ipv4"), 0);
        env.setCenter_control_Ipv4(QStringLiteral("192.168.7.7"));
        QCOMPARE(writesOf("center_control_Ipv4"), 1);
        env.setCenter_control_Ipv4(QStringLiteral("192.168.7.7"));
        QCOMPARE(writesOf("center_control_Ipv4"), 1);

        // The folder follows the same rule: writing its current value is not stored.
        env.setVideo(env.getVideo());
        QCOMPARE(writesOf("Video"), 0);
        // Every call, as the slave's setters of these names.
        env.setSerial_port_recieve(env.getSerial_port_recieve());
        env.setIS_TCP_CMD(env.getIS_TCP_CMD());
        env.setHTML5_URL(QStringLiteral(QV_SEED_WEB_ADDRESS));
        // Each of these counts one write even though the value did not change.
        QCOMPARE(writesOf("serial_port_recieve"), 1);
        QCOMPARE(writesOf("IS_TCP_CMD"), 1);
        QCOMPARE(writesOf("HTML5_URL"), 1);

        // Removed so that later starts see the plain table.
        QVERIFY(exec(env.sql(), QStringLiteral("DROP TRIGGER count_writes")));
        QVERIFY(exec(env.sql(), QStringLiteral("DROP TABLE writes")));
    }

    // A key without a row reads as -1: a flag becomes true and the port 65535.
    void missingRowsLoadAsTheDatabaseLayerReadsThem()
    {
        {
            // This scoped object deletes four rows and is destroyed, so the next object loads from
            // a file without them.
            SysEnvironment env;
            env.init(m_dir.path());
            QVERIFY(exec(env.sql(), QStringLiteral("delete from T_Config where config_name in "
                                                   "('IS_TCP_CMD','IS_SERIAL_CMD','Multicast_Port','Terminal_Name')")));
        }
        SysEnvironment env;
        env.init(m_dir.path());
        QVERIFY(env.getIS_TCP_CMD());
        QVERIFY(env.getIS_SERIAL_CMD());
        QCOMPARE(env.getMulticast_Port(), quint16(65535));
        // A missing text row reads as empty, not as "-1".
        QCOMPARE(env.getTerminal_Name(), QString());
        // A setter whose row is gone creates none.
        env.setIS_TCP_CMD(false);
        // The update finds no row, so the key stays absent.
        QVERIFY(configRows(env.sql(), QStringLiteral("IS_TCP_CMD")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestToolSettings)
#include "tst_tool_settings.moc"
