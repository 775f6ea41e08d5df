#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class M_Log;
class QRecursiveMutex;
class M_Forward;
class M_Keyboad;
class M_Mouse;
class M_Relay;
class M_Switch;
class Timer_Control;
class Timer_Point;
namespace protobuf_Data {
class Config_Upload;
class Forward_Control;
class Forward_Control_Update2;
class Keyboad_Control;
class Keyboad_Control_Update2;
class Mouse_Control;
class Mouse_Control_Update2;
class Switch_Config1;
class Timer_Control1;
}

// ---- terminals, media library, images, pages and buttons: types used below ----
#include <QList>
#include <QMap>
class M_Terminal;
namespace protobuf_Data {
class Terminal_Config;
class Terminal_Config1;
class Base_Config;
class Base_Config2;
class Forward_Control_Update;
class Mouse_Control_Update;
class Keyboad_Control_Update;
class Config_Upload2;
class Check_File;
class Check_File2;
class Discribute_Update;
class Multimedia;
class File_List;
class File_List2;
class Image_File;
class Bak_Image1;
class Page_Config;
class Page_List;
class Button_Config;
class Button_List;
}

// The program's database: one SQLite file, one connection per thread that uses it, and every
// statement the program sends. A process-wide recursive lock keeps the threads' statements and
// multi-statement sequences apart.
class Helper_Sql : public QObject
{
    Q_OBJECT
public:
    // RAII holder of the process-wide database lock.
    class Lock
    {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    // Must be set before the first instance(): the file is <appDir>/db/Center_Control.db.
    static void setAppDir(const QString& appDir);
    static QString appDir();
    static Helper_Sql* instance();
    static QRecursiveMutex& mutex();

    explicit Helper_Sql(QObject* parent = nullptr);
    ~Helper_Sql() override;

    QString databasePath() const;

    // The calling thread's connection to the file, opened on first use.
    QSqlDatabase database();
    QSqlQuery newQuery();
    // The statement prepared once per connection and kept: a copy of the kept query, which the
    // caller binds and runs. For statements that run to completion (writes); a kept query that
    // reads rows must be finish()ed. A statement that fails to prepare is not kept, so its
    // exec() fails and reports why.
    QSqlQuery preparedQuery(const QString& statement);

    // Runs body in one transaction under the lock: COMMIT when it returns true, ROLLBACK
    // otherwise. A nested call joins the outer transaction; a failing inner body makes the
    // outer one roll back too.
    bool runInTransaction(const std::function<bool()>& body);
    // The same, but the transaction takes the write lock as it begins (BEGIN IMMEDIATE): it waits
    // for another writer as a single write does, and its reads see the newest rows. A read-only
    // start would have to turn into a write while another connection writes, which SQLite
    // refuses at once instead of waiting. A nested call joins the outer transaction as it is.
    bool runInWriteTransaction(const std::function<bool()>& body);

    QStringList tableNames() const;
    QString creationText(const QString& table) const;
    // "DROP TABLE <table>;" then its CREATE text; a failure is logged with the given text (by
    // default "Error: Fail drop <table>." or "Error: Fail create <table>."). Meant for use inside
    // runInTransaction.
    bool recreateTable(const QString& table, const QString& dropFailure = QString(),
                       const QString& createFailure = QString());

    bool openDatabase();
    bool upgradeSchema();

    // ---- settings (T_Config) ----
    bool insertConfig(const QString& key, const QByteArray& value0, const QString& value1, qint64 value2);
    bool updateConfig(const QString& key, const QByteArray& value0, const QString& value1, qint64 value2);
    bool deleteConfig(const QString& key);
    QByteArray configBytes(const QString& key);
    QString configText(const QString& key);
    int configNumber(const QString& key);
    static QString joinWithCommas(const QStringList& texts);

    // ---- operation log (T_Log) ----
    bool insertLog(M_Log* log);
    bool insertLogFields(const QString& operator_name, const QString& user_name, const QString& tip_message,
                         int message_code, quint64 operator_time);
    bool recreateLogTable();
    bool deleteLogsBefore(quint64 operator_time);
    // New records owned by the caller, one per row; empty when the query fails.
    QList<M_Log*> selectLogsSince(quint64 operator_time);

    // ---- smart switches (T_AI_Switch) ----
    int countSwitchesInArea(const QString& area);
    bool insertSwitch(M_Switch* item);
    bool deleteSwitch(int sn);
    bool recreateSwitchTable();
    bool updateSwitch(M_Switch* item);
    // ok, when given, tells whether every row was read: a read that fails part-way logs its
    // line and gives the rows read before the failure.
    QStringList switchAreas(bool* ok = nullptr);
    QList<M_Switch*> selectSwitches();
    QList<M_Switch*> selectSwitchesInArea(const QString& area, bool* ok = nullptr);
    // Drops and refills the table in one transaction, numbering the switches 1, 2, 3... in list
    // order; on failure the old table stays whole. Emits switchTableReplaced() after success.
    bool replaceSwitches(const QList<M_Switch*>& switches);
    // The same from a received list: every Switch_Config but its SN and Is_Open.
    bool replaceSwitches(const protobuf_Data::Switch_Config1& message);
    // The whole table as a new message that the caller owns; softwareId goes into Software_ID.
    protobuf_Data::Switch_Config1* selectSwitchConfigs(const QString& softwareId = QString());

    // ---- schedules (T_Timer_Control, T_Point_Timer) ----
    // Keys (a schedule's sn, a point's id) and a point's sn and timer_sn are unsigned 32-bit,
    // stored as their value. A key of 0 lets the table choose it and is written back into the
    // record.
    bool insertTimer(Timer_Control* timer);
    bool deleteTimer(quint32 sn);
    bool updateTimer(Timer_Control* timer);
    Timer_Control* selectTimer(quint32 sn);
    QList<Timer_Control*> selectTimers();
    QList<Timer_Control*> selectStartTimers();
    bool recreateTimerTable();
    bool insertTimerPoint(Timer_Point* point);
    bool deleteTimerPoints(quint32 timer_sn);
    bool deleteTimerPoint(quint32 timer_sn, quint32 sn);
    bool updateTimerPoint(Timer_Point* point);
    Timer_Point* selectTimerPoint(quint32 timer_sn, quint32 sn);
    QList<Timer_Point*> selectTimerPoints(quint32 timer_sn);
    bool recreateTimerPointTable();
    // Sum of timer_interval over the schedule's points up to and including sn; 0 when there
    // are none, -1 on failure. Arguments: the point's sn first, then its schedule's sn.
    int timerPointOffset(quint32 sn, quint32 timer_sn);
    // Drops and refills both tables in one transaction from the schedules and their points()
    // lists; on failure the old tables stay whole and the records keep their keys. Rows that
    // carry a key go in first. A schedule whose sn is 0 gets a new one, and its points
    // then get that sn as their timer_sn; other points keep the timer_sn they carry.
    bool replaceTimers(const QList<Timer_Control*>& timers);
    // The same from a received set: each Timer_Control_Data with its point_array.
    bool replaceTimers(const protobuf_Data::Timer_Control1& message);
    // Every schedule in table order with its points in ascending sn, as a new message that the
    // caller owns; software_id is left for the caller.
    protobuf_Data::Timer_Control1* selectTimerConfigs();

    // ---- relay modules (T_Relay) ----
    bool insertRelay(M_Relay* relay);
    bool deleteRelay(int sn);
    bool updateRelay(M_Relay* relay);
    bool recreateRelayTable();
    QList<M_Relay*> selectRelays();

    // What an editor's update did: stored the values, found the row no longer as it was loaded
    // (gone, replaced, renumbered or changed; nothing stored), or failed in the database.
    enum class EditResult { Stored, RowChanged, Failed };

    // ---- forward commands (T_Forward) ----
    // Returns the new sn (also written into the record), 0 on failure.
    int insertForward(M_Forward* item);
    bool deleteForward(int sn);
    // Stores values onto the row of asLoaded's sn only while that row still holds exactly the
    // values of asLoaded (values' own sn is not used). It waits for another writer (up to the
    // connection's 5 s) and compares against the newest row.
    EditResult updateForward(const M_Forward& values, const M_Forward& asLoaded);
    bool recreateForwardTable();
    QList<M_Forward*> selectForwards();
    QList<M_Forward*> selectOpenHallForwards();  // function_number bit 0x20
    QList<M_Forward*> selectCloseHallForwards(); // function_number bit 0x40
    // Stores every field but SN; after success the new sn is written into the message's SN.
    bool insertForwardControl(protobuf_Data::Forward_Control* message);
    // Drops and refills the table in one transaction; on failure the old table stays whole.
    bool replaceForwards(const protobuf_Data::Forward_Control_Update2& message);

    // ---- keyboard and mouse actions (T_Keyboad, T_Mouse) ----
    // The host leaves a record's sn alone on insert; the configuration tool turns this on to
    // get the new row's sn written back.
    void setInputInsertWritesKey(bool writesKey);
    bool inputInsertWritesKey() const;
    bool insertKeyboad(M_Keyboad* item);
    bool deleteKeyboad(int sn);
    // As updateForward.
    EditResult updateKeyboad(const M_Keyboad& values, const M_Keyboad& asLoaded);
    bool recreateKeyboadTable();
    QList<M_Keyboad*> selectKeyboads();
    bool insertMouse(M_Mouse* item);
    bool deleteMouse(int sn);
    EditResult updateMouse(const M_Mouse& values, const M_Mouse& asLoaded);
    bool recreateMouseTable();
    QList<M_Mouse*> selectMouses();
    // Store every field but SN; the message is not changed.
    bool insertKeyboadControl(const protobuf_Data::Keyboad_Control& message);
    bool insertMouseControl(const protobuf_Data::Mouse_Control& message);
    // Drop and refill the table in one transaction; on failure the old table stays whole.
    bool replaceKeyboads(const protobuf_Data::Keyboad_Control_Update2& message);
    bool replaceMouses(const protobuf_Data::Mouse_Control_Update2& message);

    // ---- slave configuration export (T_Keyboad, T_Mouse, T_Forward) ----
    // A new message that the caller owns, never null; a table that cannot be read gives an
    // empty list and the others are still read. tm_config is left for the caller.
    protobuf_Data::Config_Upload* exportActionConfigs();

    // ---- terminals (T_Terminal) ----
    // Rows enter the table only through a whole-table restore. Per-terminal statements key on
    // the IPv4 number; an update that matches no row still succeeds, except the configuration
    // and backup stores, which fail when they change no row.
    bool recreateTerminalTable();
    bool insertTerminalConfig(const protobuf_Data::Terminal_Config& config);
    // Drops, recreates and fills the table in one transaction: on any failure the old rows stay.
    // In this and the other whole-table replacements, rows that carry a key go in before those
    // whose key (0) the database chooses, so a chosen key never collides with a later row's.
    bool replaceTerminalTable(const protobuf_Data::Terminal_Config1& configs);
    protobuf_Data::Terminal_Config1 selectTerminalConfigs(const QString& softwareId);
    // New records owned by the caller, one per row; empty on failure.
    QList<M_Terminal*> selectTerminals();
    int countTerminals();
    bool insertTerminal(M_Terminal* terminal);
    bool updateTerminal(M_Terminal* terminal);
    bool deleteTerminal(int sn);
    bool updateTerminalBaseConfig(const protobuf_Data::Base_Config& config);
    bool updateTerminalForwardConfig(const protobuf_Data::Forward_Control_Update2& config);
    bool updateTerminalMouseConfig(const protobuf_Data::Mouse_Control_Update2& config);
    bool updateTerminalKeyboadConfig(const protobuf_Data::Keyboad_Control_Update2& config);
    bool updateTerminalBackup(const QByteArray& backup, quint32 ipv4);
    bool updateTerminalMediaArray(const QByteArray& list, int fileType, quint32 ipv4, quint32 mask);
    bool updateTerminalUpdateIdArray(quint32 ipv4, quint32 mask);
    QByteArray terminalBaseConfig(const protobuf_Data::Base_Config2& request);
    QByteArray terminalForwardConfig(const protobuf_Data::Forward_Control_Update& request);
    QByteArray terminalMouseConfig(const protobuf_Data::Mouse_Control_Update& request);
    QByteArray terminalKeyboadConfig(const protobuf_Data::Keyboad_Control_Update& request);
    QByteArray terminalBackupConfig(const protobuf_Data::Config_Upload2& request);
    bool countTerminalsByIpv4(quint32 ipv4);
    QByteArray terminalMediaArray(int fileType, quint32 ipv4);
    QMap<QString, QByteArray> terminalMediaArrays(quint32 ipv4);
    bool insertTerminalByAddress(const QString& address, const QString& name);
    bool updateTerminalByAddress(const QString& oldAddress, const QString& oldName,
                                 const QString& newAddress, const QString& newName);
    bool deleteTerminalByAddress(const QString& address, const QString& name);

    // ---- media library (T_Multimedia) ----
    // Rows are keyed by the MD5 text as the client registered it, which they keep; lookups
    // compare it without regard to case, since either case names the same file.
    // ok (when given) is false when a statement failed; the result is then all zero (a listing
    // keeps media_count and page_sn).
    protobuf_Data::Check_File2 upsertMedia(const protobuf_Data::Check_File& request, bool* ok = nullptr);
    // The row's sn, 0 when the MD5 has none.
    quint32 markMediaUploaded(const QByteArray& md5, bool* ok = nullptr);
    bool setMediaForbidden(const QByteArray& md5);
    // removed (when given) is the number of rows deleted.
    bool deleteMedia(const QByteArray& md5, int* removed = nullptr);
    QString mediaTerminals(const QByteArray& md5);
    bool updateMediaTerminals(const protobuf_Data::Discribute_Update& request);
    QString mediaMd5ByName(int mediaType, const QString& name);
    QList<protobuf_Data::Multimedia> mediaByType(int mediaType);
    protobuf_Data::File_List2 queryFileList(const protobuf_Data::File_List& request, bool* ok = nullptr);

    // ---- images (T_Image) ----
    // Inserts write the database's key back into a message that carried 0.
    bool insertImage(protobuf_Data::Image_File& image);
    bool deleteImage(const QByteArray& md5);
    protobuf_Data::Bak_Image1 selectImages();
    bool countImagesByMd5(const QByteArray& md5);
    bool recreateImageTable();
    bool replaceImageTable(const protobuf_Data::Bak_Image1& images);

    // ---- pages and buttons (T_Page, T_Button) ----
    // The page's id, or -1 when the insert failed.
    qint64 insertPage(protobuf_Data::Page_Config& page);
    protobuf_Data::Page_List selectPages();
    bool recreatePageTable();
    bool replacePageTable(const protobuf_Data::Page_List& pages);
    bool insertButton(protobuf_Data::Button_Config& button);
    protobuf_Data::Button_List selectButtons();
    bool recreateButtonTable();
    bool replaceButtonTable(const protobuf_Data::Button_List& buttons);

signals:
    // The switch table was replaced: whoever keeps switches in memory must reload them.
    // Emitted on the replacing thread after the commit; the replacement no longer holds the lock.
    void switchTableReplaced();

private:
    QSqlDatabase openConnection(const QString& name);
    bool logTableIsUsable();
    bool hasConfigRow(const QString& key);
    bool runTransaction(const std::function<bool()>& body, bool immediate);
    bool insertLogRow(const QString& operatorName, const QString& userName, const QString& tipMessage,
                      int messageCode, quint64 operatorTime, int* sn);

    std::atomic<bool> m_inputInsertWritesKey{false};

    QHash<QString, QString> m_creationTexts;
    // Kept statements of the main thread's connection; worker threads keep theirs with their connection.
    QHash<QString, QSqlQuery> m_mainThreadQueries;
    int m_transactionDepth = 0;
    bool m_transactionFailed = false;
};
