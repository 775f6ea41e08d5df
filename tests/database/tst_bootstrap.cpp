// Database file bootstrap: schema, first-start seeding, start counters, migrations and the stop
// at the first CREATE that fails. Each case opens its own file in a fresh temporary folder.
#include "helper_sql.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A side connection for preparing and inspecting files, apart from Helper_Sql's own.
class Inspector
{
public:
    // Uses the fixed connection name "inspector", so only one Inspector may live at a time; the
    // tests close earlier ones in inner blocks before making the next. A failed open is not
    // reported here and shows up later as failing queries and empty results.
    explicit Inspector(const QString& path)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspector"));
        m_db.setDatabaseName(path);
        m_db.open();
    }
    // The handle in m_db is reset before removeDatabase because Qt warns that a connection is
    // still in use while any QSqlDatabase copy refers to it. QSqlQuery objects taken from this
    // connection are declared after the Inspector, so they are destroyed before this runs.
    ~Inspector()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("inspector"));
    }
    // On failure, logs the statement with the driver's error text and returns false, which the
    // tests wrap in QVERIFY.
    bool exec(const QString& statement)
    {
        QSqlQuery query(m_db);
        if (!query.exec(statement)) {
            qWarning() << statement << query.lastError().text();
            return false;
        }
        return true;
    }
    QStringList columns(const QString& table)
    {
        QStringList out;
        QSqlQuery query(m_db);
        query.exec(QStringLiteral("pragma table_info(%1)").arg(table));
        while (query.next())
            out << query.value(1).toString() + QLatin1Char(' ') + query.value(2).toString().toUpper();
        return out;
    }
    // Returns an invalid QVariant when the statement fails or has no rows; toInt() on that gives
    // 0, which the count checks rely on.
    QVariant scalar(const QString& statement)
    {
        QSqlQuery query(m_db);
        if (!query.exec(statement) || !query.next())
            return {};
        return query.value(0);
    }
    // Returns the executed query positioned before its first row, so callers step through it with
    // next(); execution errors are not reported.
    QSqlQuery query(const QString& statement)
    {
        QSqlQuery query(m_db);
        query.exec(statement);
        return query;
    }

private:
    // Handle to the "inspector" connection; cleared in the destructor before the connection is
    // removed.
    QSqlDatabase m_db;
};

}  // namespace

// Each case works on its own temporary folder. Some cases first shape the file through an
// Inspector, then start the program one or more times and read the result through a new Inspector.
class TestBootstrap : public QObject
{
    Q_OBJECT
private:
    // One start of the program against dir: a fresh database object, its bootstrap, then closed.
    bool start(const QString& dir)
    {
        // The file the tests read afterwards lies at dbPath under this folder, so the folder must
        // be set before openDatabase runs.
        Helper_Sql::setAppDir(dir);
        // A new object is made each time rather than using instance(), so every call runs the
        // whole bootstrap again. The object is destroyed on return, before the test opens its own
        // connection. The returned flag is what failingCreateStopsTheRest expects to be false.
        auto sql = std::make_unique<Helper_Sql>();
        return sql->openDatabase();
    }
    // The db subfolder is not made by the tests for a fresh start; the first start has to create
    // it.
    QString dbPath(const QTemporaryDir& dir) { return dir.path() + QStringLiteral("/db/Center_Control.db"); }

private slots:
    void freshStartCreatesTablesWithExactColumns_data();
    void freshStartCreatesTablesWithExactColumns();
    void freshStartSeedsSettingsRows_data();
    void freshStartSeedsSettingsRows();
    void secondStartCountsAndStampsWithoutSeeding();
    void zeroStartCounterDoesNotSeedAgain();
    void migrationsAddMissingColumnsOnce();
    void failingCreateStopsTheRest();
};

void TestBootstrap::freshStartCreatesTablesWithExactColumns_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("columns");
    QTest::newRow("T_Config") << QStringLiteral("T_Config") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("config_name TEXT"),
        QStringLiteral("config_value0 BLOB"),
        QStringLiteral("config_value1 TEXT"),
        QStringLiteral("config_value2 BIG INTEGER"),
    };
    QTest::newRow("T_Terminal") << QStringLiteral("T_Terminal") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("terminal_name TEXT"),
        QStringLiteral("mac TEXT"),
        QStringLiteral("ipv4 INTEGER"),
        QStringLiteral("ipv4_adress TEXT"),
        QStringLiteral("is_activate INTEGER"),
        QStringLiteral("screen_w INTEGER"),
        QStringLiteral("screen_h INTEGER"),
        QStringLiteral("serial_port_array TEXT"),
        QStringLiteral("update_id_array INTEGER"),
        QStringLiteral("proto_multimedia_control BLOB"),
        QStringLiteral("config_base BLOB"),
        QStringLiteral("config_forward BLOB"),
        QStringLiteral("config_mouse BLOB"),
        QStringLiteral("config_keyboad BLOB"),
        QStringLiteral("picture_array BLOB"),
        QStringLiteral("video_array BLOB"),
        QStringLiteral("ppt_array BLOB"),
        QStringLiteral("rar_array BLOB"),
        QStringLiteral("config_backup BLOB"),
        QStringLiteral("backup_time BIG INTERGER"),
        QStringLiteral("version INTEGER"),
        QStringLiteral("lastUpdateTime BIG INTEGER"),
    };
    QTest::newRow("T_Multimedia") << QStringLiteral("T_Multimedia") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("media_name TEXT"),
        QStringLiteral("media_type INTEGER"),
        QStringLiteral("media_md5 BLOB"),
        QStringLiteral("is_forbidden INTEGER"),
        QStringLiteral("is_discribute INTEGER"),
        QStringLiteral("discribute_time BIG INTEGER"),
        QStringLiteral("is_upload_over INTEGER"),
        QStringLiteral("discribute_terminal TEXT"),
        QStringLiteral("download_count INTEGER"),
        QStringLiteral("thumbnail BLOB"),
        QStringLiteral("lastUpdateTime BIG INTEGER"),
    };
    QTest::newRow("T_Image") << QStringLiteral("T_Image") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("image_name TEXT"),
        QStringLiteral("image_md5 BLOB"),
        QStringLiteral("image_type INTEGER"),
        QStringLiteral("image_bytes BLOB"),
        QStringLiteral("lastUpdateTime BIG INTEGER"),
    };
    QTest::newRow("T_Button") << QStringLiteral("T_Button") << QStringList{
        QStringLiteral("buttonId INTEGER"),
        QStringLiteral("byteType INTEGER"),
        QStringLiteral("buttonName TEXT"),
        QStringLiteral("colorB INTEGER"),
        QStringLiteral("colorG INTEGER"),
        QStringLiteral("colorR INTEGER"),
        QStringLiteral("alphaV INTEGER"),
        QStringLiteral("fontSize INTEGER"),
        QStringLiteral("image01_name TEXT"),
        QStringLiteral("image02_name TEXT"),
        QStringLiteral("positionX INTEGER"),
        QStringLiteral("positionY INTEGER"),
        QStringLiteral("sizeH INTEGER"),
        QStringLiteral("sizeW INTEGER"),
        QStringLiteral("pageId INTEGER"),
        QStringLiteral("pageName TEXT"),
        QStringLiteral("navigationPageId INTEGER"),
        QStringLiteral("navigationPageName TEXT"),
        QStringLiteral("tcp_ip TEXT"),
        QStringLiteral("tcp_port INTEGER"),
        QStringLiteral("tcp_cmd TEXT"),
        QStringLiteral("udp_ip TEXT"),
        QStringLiteral("udp_port INTEGER"),
        QStringLiteral("udp_cmd TEXT"),
        QStringLiteral("multicast_ip TEXT"),
        QStringLiteral("multicast_port INTEGER"),
        QStringLiteral("multicast_cmd TEXT"),
        QStringLiteral("broadcastIP TEXT"),
        QStringLiteral("macArray TEXT"),
        QStringLiteral("bluetooth_adress TEXT"),
        QStringLiteral("bluetooth_cmd TEXT"),
        QStringLiteral("serial_adress TEXT"),
        QStringLiteral("serial_baudrate INTEGER"),
        QStringLiteral("serial_cmd TEXT"),
        QStringLiteral("image01_md5 BLOB"),
        QStringLiteral("image02_md5 BLOB"),
        QStringLiteral("lastUpdateTime BIG INTEGER"),
    };
    QTest::newRow("T_Page") << QStringLiteral("T_Page") << QStringList{
        QStringLiteral("pageId INTEGER"),
        QStringLiteral("pageName TEXT"),
        QStringLiteral("imageName TEXT"),
        QStringLiteral("image_md5 BLOB"),
        QStringLiteral("function_number BIG INTEGER"),
        QStringLiteral("lastUpdateTime BIG INTEGER"),
    };
    QTest::newRow("T_Timer_Control") << QStringLiteral("T_Timer_Control") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("timer_name TEXT"),
        QStringLiteral("point_number INTEGER"),
        QStringLiteral("exec_start_time INTEGER"),
        QStringLiteral("is_exec_start_time INTEGER"),
        QStringLiteral("is_start_im INTEGER"),
        QStringLiteral("validate_date INTEGER"),
        QStringLiteral("lastUpdateTime BIG INTEGER"),
    };
    QTest::newRow("T_Point_Timer") << QStringLiteral("T_Point_Timer") << QStringList{
        QStringLiteral("id INTEGER"),
        QStringLiteral("sn INTEGER"),
        QStringLiteral("timer_sn INTEGER"),
        QStringLiteral("timer_interval INTEGER"),
        QStringLiteral("ip_cmd_array TEXT"),
    };
    QTest::newRow("T_Log") << QStringLiteral("T_Log") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("user_name TEXT"),
        QStringLiteral("operator_name TEXT"),
        QStringLiteral("tip_message TEXT"),
        QStringLiteral("message_code TEXT"),
        QStringLiteral("operator_time BIG INTEGER"),
    };
    QTest::newRow("T_Forward") << QStringLiteral("T_Forward") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("forward_name TEXT"),
        QStringLiteral("function_number INTEGER"),
        QStringLiteral("serial_port TEXT"),
        QStringLiteral("baud_rate INTEGER"),
        QStringLiteral("tcp_address TEXT"),
        QStringLiteral("tcp_port INTEGER"),
        QStringLiteral("udp_address TEXT"),
        QStringLiteral("udp_port INTEGER"),
        QStringLiteral("forward_cmd TEXT"),
        QStringLiteral("forward_cmd2 TEXT"),
        QStringLiteral("forward_cmd3 TEXT"),
        QStringLiteral("forward_cmd4 TEXT"),
        QStringLiteral("forward_cmd5 TEXT"),
        QStringLiteral("forward_cmd6 TEXT"),
        QStringLiteral("receive_ascii_cmd TEXT"),
        QStringLiteral("receive_hex_cmd TEXT"),
    };
    QTest::newRow("T_Mouse") << QStringLiteral("T_Mouse") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("mouse_event INTEGER"),
        QStringLiteral("position_x INTEGER"),
        QStringLiteral("position_y INTEGER"),
        QStringLiteral("remarks TEXT"),
    };
    QTest::newRow("T_Keyboad") << QStringLiteral("T_Keyboad") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("key_1 INTEGER"),
        QStringLiteral("key_2 INTEGER"),
        QStringLiteral("key_3 INTEGER"),
        QStringLiteral("remarks TEXT"),
    };
    QTest::newRow("T_AI_Switch") << QStringLiteral("T_AI_Switch") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("switch_name TEXT"),
        QStringLiteral("switch_type INTEGER"),
        QStringLiteral("cmd_open TEXT"),
        QStringLiteral("cmd_close TEXT"),
        QStringLiteral("ip_com_address TEXT"),
        QStringLiteral("port_baudrate TEXT"),
        QStringLiteral("area_name TEXT"),
        QStringLiteral("function_number INTEGER"),
        QStringLiteral("remark TEXT"),
    };
    // The "Text" declarations here are upper-cased by the case before comparison, matching what
    // Inspector::columns returns.
    QTest::newRow("T_Relay") << QStringLiteral("T_Relay") << QStringList{
        QStringLiteral("sn INTEGER"),
        QStringLiteral("relay_type_code INTEGER"),
        QStringLiteral("relay_type_name TEXT"),
        QStringLiteral("cmd_prefix Text"),
        QStringLiteral("cmd_suffix Text"),
        QStringLiteral("adress_485 INTEGER"),
        QStringLiteral("cmd_open Text"),
        QStringLiteral("cmd_close Text"),
        QStringLiteral("cmd_all_open Text"),
        QStringLiteral("cmd_all_close Text"),
        QStringLiteral("switch_number INTEGER"),
        QStringLiteral("ip_com_address Text"),
        QStringLiteral("port_baudrate INTEGER"),
        QStringLiteral("cmd_type INTEGER"),
    };
}

void TestBootstrap::freshStartCreatesTablesWithExactColumns()
{
    QFETCH(QString, table);
    QFETCH(QStringList, columns);
    // SQLite reports the declared types of the standard names in upper case.
    for (QString& column : columns) {
        // Upper-cases only the part from the first space on, which is the type. For example,
        // "cmd_prefix Text" becomes "cmd_prefix TEXT", while column names keep their mixed case,
        // as in "buttonId".
        const int space = column.indexOf(QLatin1Char(' '));
        column = column.left(space) + column.mid(space).toUpper();
    }
    // A new, empty temporary folder, so this start is the first one for that file.
    QTemporaryDir dir;
    // The db folder must be absent here, which makes the start below responsible for creating both
    // the folder and the file.
    QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/db")));
    QVERIFY(start(dir.path()));
    // Opened only after start has returned and its Helper_Sql object has been destroyed.
    Inspector db(dbPath(dir));
    QCOMPARE(db.columns(table), columns);
    // Counts tables whose names begin with "T_". The underscore is escaped because a bare _ in
    // LIKE matches any single character. Comparing with 14 shows that no table beyond the ones
    // listed in the _data rows was created.
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from sqlite_master where type='table' and name like 'T\\_%' "
                                      "escape '\\'")).toInt(),
             14);
}

// Rows are addressed by position because some names occur twice: DB_Update_Time at 8 and 63,
// Multicast_Ip at 19 and 55, and Multicast_Port at 20 and 56. A null QString expected value
// compares equal to empty stored text.
void TestBootstrap::freshStartSeedsSettingsRows_data()
{
    // The first-start rows, in insertion order. "<start>" is the time of that start and
    // "<web>" the seeded web address.
    QTest::addColumn<int>("sn");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value0");
    QTest::addColumn<QString>("value1");
    QTest::addColumn<qint64>("value2");
    // After the first start, Start_Times holds 1 in all three value columns; each later start
    // raises it (see secondStartCountsAndStampsWithoutSeeding).
    QTest::newRow("01 Start_Times") << 1 << QStringLiteral("Start_Times") << QStringLiteral("1") << QStringLiteral("1") << Q_INT64_C(1);
    QTest::newRow("02 User_Mobile") << 2 << QStringLiteral("User_Mobile") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("03 Password_DES") << 3 << QStringLiteral("Password_DES") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("04 Switch_Num") << 4 << QStringLiteral("Switch_Num") << QStringLiteral("1") << QStringLiteral("1") << Q_INT64_C(1);
    QTest::newRow("05 Switch_Ipv4") << 5 << QStringLiteral("Switch_Ipv4") << QStringLiteral("192.168.1.66") << QStringLiteral("192.168.1.66") << Q_INT64_C(0xC0A80142);
    QTest::newRow("06 Software_ID") << 6 << QStringLiteral("Software_ID") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("07 Last_Update_Time") << 7 << QStringLiteral("Last_Update_Time") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("08 DB_Update_Time") << 8 << QStringLiteral("DB_Update_Time") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(0);
    QTest::newRow("09 User_ID") << 9 << QStringLiteral("User_ID") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("10 Multimedia_Folder") << 10 << QStringLiteral("Multimedia_Folder") << QStringLiteral("d:/Multimedia/") << QStringLiteral("d:/Multimedia/") << Q_INT64_C(0);
    QTest::newRow("11 Manager_Name") << 11 << QStringLiteral("Manager_Name") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("12 User_Organization") << 12 << QStringLiteral("User_Organization") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("13 User_Name") << 13 << QStringLiteral("User_Name") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("14 Weixin_Id") << 14 << QStringLiteral("Weixin_Id") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("15 User_Status") << 15 << QStringLiteral("User_Status") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(0);
    QTest::newRow("16 Exhibition_Name") << 16 << QStringLiteral("Exhibition_Name") << QStringLiteral("智能展馆") << QStringLiteral("智能展馆") << Q_INT64_C(1);
    QTest::newRow("17 User_Type") << 17 << QStringLiteral("User_Type") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(0);
    QTest::newRow("18 Share_Name_Array") << 18 << QStringLiteral("Share_Name_Array") << QStringLiteral("") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("19 Multicast_Ip") << 19 << QStringLiteral("Multicast_Ip") << QStringLiteral("0") << QStringLiteral("224.0.0.2") << Q_INT64_C(0);
    QTest::newRow("20 Multicast_Port") << 20 << QStringLiteral("Multicast_Port") << QStringLiteral("9123") << QStringLiteral("9123") << Q_INT64_C(9123);
    QTest::newRow("21 Multicast_Terminal_IPs") << 21 << QStringLiteral("Multicast_Terminal_IPs") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("22 Serial_Port") << 22 << QStringLiteral("Serial_Port") << QStringLiteral("COM3") << QStringLiteral("COM3") << Q_INT64_C(1);
    QTest::newRow("23 Function_Number") << 23 << QStringLiteral("Function_Number") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(0);
    QTest::newRow("24 COM_Array") << 24 << QStringLiteral("COM_Array") << QString() << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("25 NetModel_IP_Array") << 25 << QStringLiteral("NetModel_IP_Array") << QString() << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("26 Switch_485") << 26 << QStringLiteral("Switch_485") << QString() << QStringLiteral("0") << Q_INT64_C(0x53656E64);
    QTest::newRow("27 ScreenX") << 27 << QStringLiteral("ScreenX") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(640);
    QTest::newRow("28 ScreenY") << 28 << QStringLiteral("ScreenY") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(900);
    QTest::newRow("29 All_Switch_Open") << 29 << QStringLiteral("All_Switch_Open") << QStringLiteral("1") << QStringLiteral("53656E6420414F4E0D0A") << Q_INT64_C(1);
    QTest::newRow("30 All_Switch_Close") << 30 << QStringLiteral("All_Switch_Close") << QStringLiteral("1") << QStringLiteral("53656E6420414F460D0A") << Q_INT64_C(1);
    QTest::newRow("31 video_player_path") << 31 << QStringLiteral("video_player_path") << QStringLiteral("0") << QStringLiteral("D:/rivezidaz/vlc/vlc.exe") << Q_INT64_C(1);
    QTest::newRow("32 powerpoint_path") << 32 << QStringLiteral("powerpoint_path") << QStringLiteral("0") << QStringLiteral("C:/Program Files/Microsoft Office/root/Office16/POWERPNT.EXE") << Q_INT64_C(1);
    QTest::newRow("33 win_rar_path") << 33 << QStringLiteral("win_rar_path") << QStringLiteral("0") << QStringLiteral("C:/Program Files/WinRAR/WinRAR.exe") << Q_INT64_C(1);
    QTest::newRow("34 Video") << 34 << QStringLiteral("Video") << QStringLiteral("0") << QStringLiteral("D:/Multimedia/Video") << Q_INT64_C(1);
    QTest::newRow("35 PPT") << 35 << QStringLiteral("PPT") << QStringLiteral("0") << QStringLiteral("D:/Multimedia/PPT") << Q_INT64_C(1);
    QTest::newRow("36 Picture") << 36 << QStringLiteral("Picture") << QStringLiteral("0") << QStringLiteral("D:/Multimedia/Picture") << Q_INT64_C(1);
    QTest::newRow("37 RAR") << 37 << QStringLiteral("RAR") << QStringLiteral("0") << QStringLiteral("D:/Multimedia/RAR") << Q_INT64_C(1);
    QTest::newRow("38 execute_file_path_01") << 38 << QStringLiteral("execute_file_path_01") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("39 execute_file_path_02") << 39 << QStringLiteral("execute_file_path_02") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("40 Argument_file_path_01") << 40 << QStringLiteral("Argument_file_path_01") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("41 Argument_file_path_02") << 41 << QStringLiteral("Argument_file_path_02") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("42 execute_file_path_03") << 42 << QStringLiteral("execute_file_path_03") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("43 Argument_file_path_03") << 43 << QStringLiteral("Argument_file_path_03") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    // Only the "http" prefix and value0 equal to value1 are checked for this row, through the
    // "<web>" marker.
    QTest::newRow("44 HTML5_URL") << 44 << QStringLiteral("HTML5_URL") << QStringLiteral("<web>") << QStringLiteral("<web>") << Q_INT64_C(1);
    QTest::newRow("45 center_control_Ipv4") << 45 << QStringLiteral("center_control_Ipv4") << QStringLiteral("0") << QStringLiteral("192.168.1.99") << Q_INT64_C(1);
    QTest::newRow("46 _Picture_Array") << 46 << QStringLiteral("_Picture_Array") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("47 _Video_Array") << 47 << QStringLiteral("_Video_Array") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("48 _PPT_Array") << 48 << QStringLiteral("_PPT_Array") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("49 _RAR_Array") << 49 << QStringLiteral("_RAR_Array") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("50 _download_file_name") << 50 << QStringLiteral("_download_file_name") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("51 _file_type") << 51 << QStringLiteral("_file_type") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("52 _file_md5") << 52 << QStringLiteral("_file_md5") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("53 is_internet") << 53 << QStringLiteral("is_internet") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("54 is_multimedia_ff") << 54 << QStringLiteral("is_multimedia_ff") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("55 Multicast_Ip") << 55 << QStringLiteral("Multicast_Ip") << QStringLiteral("0") << QStringLiteral("224.0.0.2") << Q_INT64_C(0);
    QTest::newRow("56 Multicast_Port") << 56 << QStringLiteral("Multicast_Port") << QStringLiteral("9123") << QStringLiteral("9123") << Q_INT64_C(9123);
    QTest::newRow("57 is_multicast") << 57 << QStringLiteral("is_multicast") << QStringLiteral("0") << QStringLiteral("0") << Q_INT64_C(0);
    QTest::newRow("58 Main_Mac") << 58 << QStringLiteral("Main_Mac") << QStringLiteral("0") << QStringLiteral("") << Q_INT64_C(0);
    QTest::newRow("59 Terminal_Name") << 59 << QStringLiteral("Terminal_Name") << QStringLiteral("0") << QStringLiteral("Terminal") << Q_INT64_C(0);
    QTest::newRow("60 IS_TCP_CMD") << 60 << QStringLiteral("IS_TCP_CMD") << QStringLiteral("0") << QStringLiteral("false") << Q_INT64_C(0);
    QTest::newRow("61 IS_SERIAL_CMD") << 61 << QStringLiteral("IS_SERIAL_CMD") << QStringLiteral("0") << QStringLiteral("false") << Q_INT64_C(0);
    QTest::newRow("62 serial_port_recieve") << 62 << QStringLiteral("serial_port_recieve") << QStringLiteral("0") << QStringLiteral("COM1") << Q_INT64_C(0);
    // The case checks this row's time stamp against times taken around the start and returns
    // before comparing config_value2, so -1 is never compared.
    QTest::newRow("63 DB_Update_Time") << 63 << QStringLiteral("DB_Update_Time") << QStringLiteral("<start>") << QStringLiteral("<start>") << Q_INT64_C(-1);
    QTest::newRow("64 IS_SLAVE_MODEL") << 64 << QStringLiteral("IS_SLAVE_MODEL") << QStringLiteral("1") << QStringLiteral("true") << Q_INT64_C(1);
}

// Each data row runs a separate first start on a new folder, so the 64-row count and the time
// bounds hold independently for each row.
void TestBootstrap::freshStartSeedsSettingsRows()
{
    QFETCH(int, sn);
    QFETCH(QString, key);
    QFETCH(QString, value0);
    QFETCH(QString, value1);
    QFETCH(qint64, value2);

    QTemporaryDir dir;
    // Whole seconds are taken on both sides of the start, so a stamp written during it lies in
    // [before, after] even if the start crosses a second boundary.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(start(dir.path()));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    Inspector db(dbPath(dir));
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from T_Config")).toInt(), 64);
    // Selects the sn-th row in sn order; for example, sn 1 gives offset 0, the first inserted row.
    // This relies on insertion order and not on the stored sn values.
    QSqlQuery row = db.query(QStringLiteral("select config_name,config_value0,config_value1,config_value2 "
                                            "from T_Config order by sn limit 1 offset %1")
                                 .arg(sn - 1));
    // Fails if T_Config has fewer than sn rows.
    QVERIFY(row.next());
    QCOMPARE(row.value(0).toString(), key);
    // config_value0 is a BLOB column, so it is read as bytes and decoded as UTF-8; this lets
    // non-Latin values such as the Exhibition_Name row compare as written.
    const QString stored0 = QString::fromUtf8(row.value(1).toByteArray());
    const QString stored1 = row.value(2).toString();
    const qint64 stored2 = row.value(3).toLongLong();
    if (value0 == QLatin1String("<start>")) {
        QVERIFY(stored2 >= before && stored2 <= after);
        QCOMPARE(stored0, QString::number(stored2));
        QCOMPARE(stored1, QString::number(stored2));
        return;
    }
    // For the web address, only the scheme prefix and the equality of the two text columns are
    // fixed; the address itself may vary.
    if (value0 == QLatin1String("<web>")) {
        QVERIFY(stored1.startsWith(QLatin1String("http")));
        QCOMPARE(stored0, stored1);
    } else {
        QCOMPARE(stored0, value0);
        QCOMPARE(stored1, value1);
    }
    // Reached for every row except the "<start>" one.
    QCOMPARE(stored2, value2);
}

// Checks that a second start adds no rows, raises Start_Times to 2 in all three value columns, and
// rewrites both DB_Update_Time rows with that start's time. A third start must then give 3.
void TestBootstrap::secondStartCountsAndStampsWithoutSeeding()
{
    QTemporaryDir dir;
    QVERIFY(start(dir.path()));
    {
        Inspector db(dbPath(dir));
        // Matches both rows named DB_Update_Time. Setting them to 5 ensures that the checks below
        // only pass if the second start overwrites them. The inner block closes the inspector
        // before start runs.
        QVERIFY(db.exec(QStringLiteral("update T_Config set config_value2=5 where config_name='DB_Update_Time'")));
    }
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(start(dir.path()));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    Inspector db(dbPath(dir));
    // Still 64 rows, so the second start did not seed again.
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from T_Config")).toInt(), 64);
    QSqlQuery starts = db.query(
        QStringLiteral("select config_value0,config_value1,config_value2 from T_Config where config_name='Start_Times'"));
    QVERIFY(starts.next());
    // config_value0 is compared as bytes, config_value1 as text and config_value2 as an integer,
    // so the count must be kept in all three columns.
    QCOMPARE(starts.value(0).toByteArray(), QByteArray("2"));
    QCOMPARE(starts.value(1).toString(), QStringLiteral("2"));
    QCOMPARE(starts.value(2).toLongLong(), 2);

    QSqlQuery stamps = db.query(QStringLiteral(
        "select config_value0,config_value1,config_value2 from T_Config where config_name='DB_Update_Time' order by sn"));
    int rows = 0;
    // Walks both DB_Update_Time rows (sn 8 and 63). Each must hold a stamp inside the second
    // start's window, written the same way in all three columns.
    while (stamps.next()) {
        ++rows;
        const qint64 stamp = stamps.value(2).toLongLong();
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(QString::number(stamp)));
        QCOMPARE(stamps.value(0).toByteArray(), QByteArray::number(stamp));
        QCOMPARE(stamps.value(1).toString(), QString::number(stamp));
    }
    QCOMPARE(rows, 2);
    // Ends both open result sets on the inspector connection so that no read remains pending on
    // the file while the next start writes to it. db itself stays open for the check after the
    // start.
    starts.finish();
    stamps.finish();

    QVERIFY(start(dir.path()));
    // Read through the connection that stayed open, showing the counter grows by one on each
    // start: 1, then 2, then 3.
    QCOMPARE(db.scalar(QStringLiteral("select config_value2 from T_Config where config_name='Start_Times'")).toInt(), 3);
}

// Checks that when Start_Times is forced to 0, the next start neither seeds again (the count stays
// 64) nor fails, and stores 1. So seeding is not decided by a zero counter.
void TestBootstrap::zeroStartCounterDoesNotSeedAgain()
{
    QTemporaryDir dir;
    QVERIFY(start(dir.path()));
    {
        Inspector db(dbPath(dir));
        // The inner block closes this connection before the next start opens the file.
        QVERIFY(db.exec(QStringLiteral("update T_Config set config_value2=0 where config_name='Start_Times'")));
    }
    QVERIFY(start(dir.path()));
    Inspector db(dbPath(dir));
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from T_Config")).toInt(), 64);
    QCOMPARE(db.scalar(QStringLiteral("select config_value2 from T_Config where config_name='Start_Times'")).toInt(), 1);
}

// Checks that a start on an older file appends the missing columns to existing tables, keeps their
// rows with NULL in the new columns, and adds nothing on a later start.
void TestBootstrap::migrationsAddMissingColumnsOnce()
{
    QTemporaryDir dir;
    // Made by hand because the Inspector below opens the file before any start has run, and SQLite
    // creates a missing file but not its folder.
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/db")));
    {
        // A file of an earlier version: four tables without their later columns, one row each.
        Inspector old(dbPath(dir));
        QVERIFY(old.exec(QStringLiteral("CREATE TABLE T_Page (pageId INTEGER PRIMARY KEY, pageName TEXT, "
                                        "imageName TEXT, image_md5 BLOB, lastUpdateTime BIG INTEGER)")));
        QVERIFY(old.exec(QStringLiteral("CREATE TABLE T_Relay (sn INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "relay_type_code INTEGER, cmd_prefix Text)")));
        QVERIFY(old.exec(QStringLiteral("CREATE TABLE T_Terminal (sn INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "terminal_name TEXT)")));
        QVERIFY(old.exec(QStringLiteral("CREATE TABLE T_Timer_Control (sn INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "timer_name TEXT)")));
        // One row per table, so the checks below can show that existing data survives the added
        // columns.
        QVERIFY(old.exec(QStringLiteral("insert into T_Page(pageName) values('home')")));
        QVERIFY(old.exec(QStringLiteral("insert into T_Relay(relay_type_code) values(4)")));
        QVERIFY(old.exec(QStringLiteral("insert into T_Terminal(terminal_name) values('t1')")));
        QVERIFY(old.exec(QStringLiteral("insert into T_Timer_Control(timer_name) values('x')")));
    }
    QVERIFY(start(dir.path()));
    {
        Inspector db(dbPath(dir));
        // Each added column comes last, with the declared type the migration uses. T_Terminal
        // gains config_forward declared TEXT, while a fresh file declares it BLOB. T_Timer_Control
        // gains is_start_im as TEXT.
        QCOMPARE(db.columns(QStringLiteral("T_Page")).last(), QStringLiteral("function_number BIG INTEGER"));
        QCOMPARE(db.columns(QStringLiteral("T_Relay")).last(), QStringLiteral("relay_type_name TEXT"));
        QCOMPARE(db.columns(QStringLiteral("T_Terminal")).last(), QStringLiteral("config_forward TEXT"));
        QCOMPARE(db.columns(QStringLiteral("T_Timer_Control")).last(), QStringLiteral("is_start_im TEXT"));
        // Columns added to old rows start as NULL, and the old pageName value is unchanged.
        QVERIFY(db.scalar(QStringLiteral("select function_number from T_Page")).isNull());
        QVERIFY(db.scalar(QStringLiteral("select relay_type_name from T_Relay")).isNull());
        QCOMPARE(db.scalar(QStringLiteral("select pageName from T_Page")).toString(), QStringLiteral("home"));
    }
    // Old T_Page had 5 columns plus the added function_number, giving 6. Old T_Relay had 3 plus
    // relay_type_name, giving 4.
    const int pageColumns = 6;
    // A second start on the migrated file must not add any column that is already there, so both
    // counts stay the same.
    QVERIFY(start(dir.path()));
    Inspector db(dbPath(dir));
    QCOMPARE(db.columns(QStringLiteral("T_Page")).size(), pageColumns);
    QCOMPARE(db.columns(QStringLiteral("T_Relay")).size(), 4);
}

// Checks that one failing CREATE makes start return false, keeps the tables created before it, and
// leaves every later table uncreated.
void TestBootstrap::failingCreateStopsTheRest()
{
    QTemporaryDir dir;
    // The folder is made first so the Inspector can create the file before any start.
    QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/db")));
    {
        // An index that holds the name T_Config makes its CREATE fail.
        Inspector old(dbPath(dir));
        QVERIFY(old.exec(QStringLiteral("CREATE TABLE other (x INTEGER)")));
        // SQLite keeps tables and indexes in a single name space, so an index named T_Config
        // prevents a table of that name from being created.
        QVERIFY(old.exec(QStringLiteral("CREATE INDEX T_Config ON other(x)")));
    }
    QVERIFY(!start(dir.path()));
    Inspector db(dbPath(dir));
    // Counts only entries of type 'table', so the index named T_Config is not mistaken for the
    // table.
    const auto exists = [&db](const char* table) {
        return db.scalar(QStringLiteral("select count(*) from sqlite_master where type='table' and name='%1'")
                             .arg(QLatin1String(table)))
                   .toInt()
            == 1;
    };
    // T_Terminal and T_AI_Switch are created before T_Config and remain. Every table after the
    // failing CREATE, T_Config included, is absent: the bootstrap stops at the first failure and
    // does not remove the tables it already made.
    QVERIFY(exists("T_Terminal"));
    QVERIFY(exists("T_AI_Switch"));
    for (const char* missing : {"T_Config", "T_Multimedia", "T_Image", "T_Page", "T_Button", "T_Timer_Control",
                                "T_Log", "T_Point_Timer", "T_Forward", "T_Mouse", "T_Keyboad", "T_Relay"})
        QVERIFY2(!exists(missing), missing);
}

QTEST_GUILESS_MAIN(TestBootstrap)
#include "tst_bootstrap.moc"
