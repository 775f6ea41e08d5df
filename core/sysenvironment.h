#pragma once

#include "config_store.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <set>
#include <string>

class Helper_Sql;
class M_Forward;
class M_Switch;
class M_Terminal;
class QHostAddress;
class QTimer;
class Timer_Control;
class Timer_Point;
class Vesk_Button;

// The record maps and the snapshots taken of them share their records: a replaced record lives
// until the last snapshot that holds it is gone.
using SwitchRecords = QMap<int, QSharedPointer<M_Switch>>;
using TerminalRecords = QMap<quint32, QSharedPointer<M_Terminal>>;
using TerminalList = QVector<QSharedPointer<M_Terminal>>;
using ForwardRecords = QVector<QSharedPointer<M_Forward>>;

// Hall control's side of the settings object. The command catalogue, the dispatcher and the
// schedule belong to the control library, which core does not link: start-up installs it here,
// and the settings object's members of those names hand their work to it.
class HallControlHooks
{
public:
    virtual ~HallControlHooks() = default;
    virtual void refreshButtons() = 0;
    virtual void execCommand(const QString& hexText) = 0;
    virtual void loadTimerSchedule() = 0;
    virtual void executeTimerControl() = 0;
};

// The process-wide settings and shared state of the host program: every setting of T_Config as
// a member, the PC's identity, the record maps other subsystems share, and the fixed text tables.
//
// Threads: setting members are guarded by one lock, so getters and setters may be called from
// any thread. The switch and terminal maps are guarded by recordMapsLock(); other threads read
// them through the snapshot accessors, which copy the map under that lock and keep its records
// alive for as long as the copy is held.
class SysEnvironment : public QObject
{
    Q_OBJECT
public:
    static SysEnvironment* instance();

    explicit SysEnvironment(QObject* parent = nullptr);
    ~SysEnvironment() override;

    // Opens the database below appDir, loads the switch map, every setting and (host mode) the
    // terminal map, and creates the schedule timer.
    void init(const QString& appDir);
    // Reads every setting from T_Config again (start-up and the reload command).
    void loadConfig();
    // Runs change (setters, and table writes that must go with them) in one database
    // transaction. When it returns false, or the commit fails, the rows are rolled back and the
    // members are put back in step with them: the stored ones are read again, the ones kept in
    // memory only get the values they had before. Returns whether everything was committed.
    bool runSettingsTransaction(const std::function<bool()>& change);

    // ---- hall control (does nothing until start-up installs it) ----
    // Takes no ownership; nullptr uninstalls.
    void setHallControl(HallControlHooks* hooks);
    // Builds the command catalogue, the linked-forward map and the validity mask.
    void Refresh_button();
    // Loads and (re)starts the schedule. Any thread: the work runs in the main thread.
    void loadTimerSchedule();

    // ---- identity ----
    QString appDir() const;
    // This PC's MAC as it is now: cardMac(localIpv4()).
    static QString hostMac();
    // This PC's first address (localIpv4Number()) and the MAC cardMac() gives for `macFor`, or for
    // that first address when `macFor` is null, from one reading of the cards.
    struct ThisPcCard
    {
        quint32 ipv4 = 0;
        QString mac;
    };
    static ThisPcCard firstAddressCard(const QHostAddress& macFor);
    static ThisPcCard firstAddressCard();
    // The MAC that wakes this PC through the card that holds the address, else through the first
    // card that is up, running and not loopback: a physical card's own; for a macvlan, macvtap or
    // VLAN, that of the card beneath (followed down); for a bridge, that of its port that is up
    // with a link (a physical one first; the bridge's own when it has none); any other card's own.
    // "aa:bb:cc:dd:ee:ff" when there is no card. Each look-up asks the kernel anew; the card taken
    // for a card is logged once, and again each time it changes.
    static QString cardMac(const QHostAddress& address);
    // Whether a card that is up and has a link holds an IPv4 address other than loopback.
    static bool hasNetworkAddress();
    QString getVersion() const { return m_version; }
    quint32 versionNumber() const;
    static QString hostName();
    // First IPv4 address of an interface that is up and not loopback; loopback only when there
    // is no other; empty text / 0 when the PC has none.
    static QString localIpv4();
    static quint32 localIpv4Number();
    Helper_Sql* sql() const { return m_sql; }
    // A folder setting that is relative or empty is taken relative to the application directory,
    // the same rule the command catalogue lists its folders by. Code that must not act on an
    // unset folder (deleting stray files, say) checks the setting itself for emptiness.
    QString resolveFolder(const QString& folder) const;
    // INI file beside the program for settings that do not live in the database.
    QString settingsFilePath() const;

    // ---- record maps ----
    QMutex& recordMapsLock() const { return m_recordMapsLock; }
    // In-place access: hold recordMapsLock() while changing or walking the map off the main thread.
    SwitchRecords* switches() { return m_switches; }
    // No map (null) in slave mode. Keyed by address: rows whose address text is no address are
    // not in it (no connection or address can be theirs) but in unaddressedTerminals().
    TerminalRecords* terminals() { return m_terminals; }
    // Under recordMapsLock(), like the map; empty in slave mode.
    const TerminalList& unaddressedTerminals() const { return m_unaddressedTerminals; }
    SwitchRecords switchesSnapshot() const;
    TerminalRecords terminalsSnapshot() const;
    // Every terminal record in listing order: those without an address first (as number 0 they
    // come before every address), then the map's in ascending address order.
    TerminalList terminalListSnapshot() const;
    bool hasTerminalMap() const;
    // After a client replaced T_Terminal: the terminal map's contents become the table's rows,
    // keyed as at start, each offline and marked registered. Nothing happens in slave mode,
    // which has no map.
    void reloadTerminalMap();

    // ---- hall control state (filled by hall control) ----
    // The two hall forward lists are replaced by loadConfig(), which the reload command runs on
    // the UDP command thread: walk them under recordMapsLock() or through the snapshots.
    QMap<QString, Vesk_Button*>* commandCatalogue() { return m_commandCatalogue; }
    QMap<QString, M_Forward*>* linkedForwards() { return m_linkedForwards; }
    ForwardRecords* openAllForwards() { return m_openAllForwards; }
    ForwardRecords* closeAllForwards() { return m_closeAllForwards; }
    ForwardRecords openAllForwardsSnapshot() const;
    ForwardRecords closeAllForwardsSnapshot() const;
    QList<Timer_Control*>* scheduleTimers() { return m_scheduleTimers; }
    QList<Timer_Point*>* timerPoints() { return m_timerPoints; }
    std::set<int>& scheduleOffsets() { return m_scheduleOffsets; }
    QTimer* scheduleTimer() const { return m_scheduleTimer; }
    int catalogueCount() const { return m_catalogueCount; }
    void setCatalogueCount(int count) { m_catalogueCount = count; }
    Vesk_Button* lastButton() const { return m_lastButton; }
    void setLastButton(Vesk_Button* button) { m_lastButton = button; }
    int validityMask() const { return m_validityMask; }
    void setValidityMask(int mask) { m_validityMask = mask; }
    // File name -> MD5 text of the media this PC is expected to hold; a reload adds to them
    // under recordMapsLock().
    QMap<QString, QByteArray>* videoMd5Map() { return &m_videoMd5Map; }
    QMap<QString, QByteArray>* pptMd5Map() { return &m_pptMd5Map; }
    QMap<QString, QByteArray>* pictureMd5Map() { return &m_pictureMd5Map; }
    QMap<QString, QByteArray>* rarMd5Map() { return &m_rarMd5Map; }

    // ---- fixed tables ----
    const QMap<int, QString>* statusTexts() const { return &m_statusTexts; }
    const QMap<QString, QString>* buttonIcons() const { return &m_buttonIcons; }

    // ---- password cipher ----
    static std::string desDecrypt(const std::string& data, const std::string& key);
    static std::string desEncrypt(const std::string& data, const std::string& key);
    // The password key: the settings file's value, else the built-in default.
    std::string passwordKey() const;
    // False when the start-up known-answer test of the cipher failed.
    bool cipherUsable() const { return m_cipherUsable; }
    // Decrypts both ciphertexts with the password key and compares the texts; always false when
    // the cipher failed its self-test.
    bool passwordsMatch(const std::string& cipherA, const std::string& cipherB) const;

    // ---- hex helpers ----
    static QString nibbleAsciiHex(int v);
    static QChar nibbleChar(int v);
    static int hexDigitValue(QChar c);

    // ---- settings ----
    // Each setter changes the member and, for a stored setting, its T_Config row; it returns
    // false only when that row could not be written (the member holds the new value anyway).
    // Setters of settings kept in memory only always return true.
    QString getUser_Mobile() const;
    bool setUser_Mobile(const QString& value);
    QByteArray getPassword_DES() const;
    bool setPassword_DES(const QByteArray& value);
    int getSwitch_Num() const;
    bool setSwitch_Num(int value);
    QString getSwitch_Ipv4() const;
    bool setSwitch_Ipv4(const QString& value);
    QString getSoftware_ID() const;
    bool setSoftware_ID(const QString& value);
    uint getLast_Update_Time() const;
    bool setLast_Update_Time(uint value);
    QString getMultimedia_Folder() const;
    bool setMultimedia_Folder(const QString& value);
    QString getUser_ID() const;
    bool setUser_ID(const QString& value);
    uint getDB_Update_Time() const;
    bool setDB_Update_Time(uint value);
    QString getManager_Name() const;
    bool setManager_Name(const QString& value);
    QString getUser_Organization() const;
    bool setUser_Organization(const QString& value);
    QString getUser_Name() const;
    bool setUser_Name(const QString& value);
    QString getWeixin_Id() const;
    bool setWeixin_Id(const QString& value);
    int getUser_Status() const;
    bool setUser_Status(int value);
    QString getExhibition_Name() const;
    bool setExhibition_Name(const QString& value);
    QString getExhibition_Array() const;
    bool setExhibition_Array(const QString& value);
    qint64 getUser_Type() const;
    bool setUser_Type(qint64 value);
    QString getMulticast_Ip() const;
    bool setMulticast_Ip(const QString& value);
    quint16 getMulticast_Port() const;
    bool setMulticast_Port(quint16 value);
    QString getMulticast_Terminal_IPs() const;
    bool setMulticast_Terminal_IPs(const QString& value);
    QString getSerial_Port() const;
    bool setSerial_Port(const QString& value);
    QString getCOM_Array() const;
    bool setCOM_Array(const QString& value);
    QString getNetModel_IP_Array() const;
    bool setNetModel_IP_Array(const QString& value);
    int getFunction_Number() const;
    bool setFunction_Number(int value);
    bool isSerialForward() const;
    bool setSerialForward(bool on);
    bool isShutdownAfterCloseAll() const;
    bool setShutdownAfterCloseAll(bool on);
    quint32 getSwitch_485() const;
    bool setSwitch_485(quint32 value);
    int getScreenX() const;
    bool setScreenX(int value);
    int getScreenY() const;
    bool setScreenY(int value);
    int getScreen_w() const { return getScreenX(); }
    int getScreen_h() const { return getScreenY(); }
    QString getAll_Switch_Open() const;
    bool setAll_Switch_Open(const QString& value);
    QString getAll_Switch_Close() const;
    bool setAll_Switch_Close(const QString& value);
    QString getVideo_player_path() const;
    bool setVideo_player_path(const QString& value);
    QString getPowerpoint_path() const;
    bool setPowerpoint_path(const QString& value);
    QString getWin_rar_path() const;
    bool setWin_rar_path(const QString& value);
    QString getExecute_file_path_01() const;
    bool setExecute_file_path_01(const QString& value);
    QString getExecute_file_path_02() const;
    bool setExecute_file_path_02(const QString& value);
    QString getExecute_file_path_03() const;
    bool setExecute_file_path_03(const QString& value);
    QString getArgument_file_path_01() const;
    bool setArgument_file_path_01(const QString& value);
    QString getArgument_file_path_02() const;
    bool setArgument_file_path_02(const QString& value);
    QString getArgument_file_path_03() const;
    bool setArgument_file_path_03(const QString& value);
    QString getVideo() const;
    bool setVideo(const QString& value);
    QString getPPT() const;
    bool setPPT(const QString& value);
    QString getPicture() const;
    bool setPicture(const QString& value);
    QString getRAR() const;
    bool setRAR(const QString& value);
    QString getCenter_control_Ipv4() const;
    bool setCenter_control_Ipv4(const QString& value);
    bool getIs_internet() const;
    bool setIs_internet(bool value);
    QString getIs_internet_text() const;
    bool setIs_internet_text(const QString& value);
    bool getIs_multimedia_ff() const;
    bool setIs_multimedia_ff(bool value);
    bool getIs_multicast() const;
    bool setIs_multicast(bool value);
    QString getMain_Mac() const;
    bool setMain_Mac(const QString& value);
    QByteArray get_Picture_Array() const;
    bool set_Picture_Array(const QByteArray& value);
    QByteArray get_Video_Array() const;
    bool set_Video_Array(const QByteArray& value);
    QByteArray get_PPT_Array() const;
    bool set_PPT_Array(const QByteArray& value);
    QByteArray get_RAR_Array() const;
    bool set_RAR_Array(const QByteArray& value);
    QString getTerminal_Name() const;
    bool setTerminal_Name(const QString& value);
    bool getIS_TCP_CMD() const;
    bool setIS_TCP_CMD(bool value);
    bool getIS_SERIAL_CMD() const;
    bool setIS_SERIAL_CMD(bool value);
    QString getSerial_port_recieve() const;
    bool setSerial_port_recieve(const QString& value);
    bool getIS_SLAVE_MODEL() const;
    bool setIS_SLAVE_MODEL(bool value);
    QString getHTML5_URL() const;
    bool setHTML5_URL(const QString& value);

    // Multicast_Terminal_IPs and Exhibition_Array split at every ",", empty parts kept.
    QStringList multicastTerminalIpList() const;
    QStringList exhibitionList() const;

public slots:
    // Runs a command given as upper-case hex text of its bytes; main thread.
    void Exec_Command(const QString& cmd);
    // The schedule timer's timeout.
    void Execute_timer_control();

signals:
    void start_timer(int msec);
    void stop_timer();

private:
    bool setFunctionBit(int bit, bool on);
    template <typename T>
    T read(const T& member) const;
    template <typename T>
    void writeMemory(T& member, const T& value);

    enum class TerminalLoad { AtStart, AfterReplace };

    void loadRecordMaps();
    void loadTerminalMap(TerminalLoad load);
    void loadForwardLists();
    void loadMediaMaps();

    Helper_Sql* m_sql = nullptr;
    HallControlHooks* m_hallControl = nullptr;
    QString m_version;
    bool m_cipherUsable = false;

    mutable QMutex m_settingsLock;
    // The setter rules, shared with the configuration tool's settings object.
    ConfigStore m_store{&m_settingsLock};
    QString m_appDir;
    QString m_User_Mobile;
    QByteArray m_Password_DES;
    int m_Switch_Num = 0;
    QString m_Switch_Ipv4;
    QString m_Software_ID;
    uint m_Last_Update_Time = 0;
    QString m_Multimedia_Folder;
    QString m_User_ID;
    uint m_DB_Update_Time = 0;
    QString m_Manager_Name;
    QString m_User_Organization;
    QString m_User_Name;
    QString m_Weixin_Id;
    int m_User_Status = 0;
    QString m_Exhibition_Name;
    QString m_Exhibition_Array;
    qint64 m_User_Type = 0;
    QString m_Multicast_Ip;
    quint16 m_Multicast_Port = 0;
    QString m_Multicast_Terminal_IPs;
    QString m_Serial_Port;
    QString m_COM_Array;
    QString m_NetModel_IP_Array;
    int m_Function_Number = 0;
    quint32 m_Switch_485 = 0;
    int m_ScreenX = 0;
    int m_ScreenY = 0;
    QString m_All_Switch_Open;
    QString m_All_Switch_Close;
    QString m_video_player_path;
    QString m_powerpoint_path;
    QString m_win_rar_path;
    QString m_execute_file_path_01;
    QString m_execute_file_path_02;
    QString m_execute_file_path_03;
    QString m_Argument_file_path_01;
    QString m_Argument_file_path_02;
    QString m_Argument_file_path_03;
    QString m_Video;
    QString m_PPT;
    QString m_Picture;
    QString m_RAR;
    QString m_center_control_Ipv4;
    bool m_is_internet = false;
    QString m_is_internet_text;
    bool m_is_multimedia_ff = false;
    bool m_is_multicast = false;
    QString m_Main_Mac;
    QByteArray m_Picture_Array;
    QByteArray m_Video_Array;
    QByteArray m_PPT_Array;
    QByteArray m_RAR_Array;
    QString m_Terminal_Name;
    bool m_IS_TCP_CMD = false;
    bool m_IS_SERIAL_CMD = false;
    QString m_serial_port_recieve;
    bool m_IS_SLAVE_MODEL = false;
    QString m_HTML5_URL;

    mutable QMutex m_recordMapsLock;
    SwitchRecords* m_switches = nullptr;
    TerminalRecords* m_terminals = nullptr;
    TerminalList m_unaddressedTerminals;

    QMap<QString, Vesk_Button*>* m_commandCatalogue = nullptr;
    QMap<QString, M_Forward*>* m_linkedForwards = nullptr;
    ForwardRecords* m_openAllForwards = nullptr;
    ForwardRecords* m_closeAllForwards = nullptr;
    QList<Timer_Control*>* m_scheduleTimers = nullptr;
    QList<Timer_Point*>* m_timerPoints = nullptr;
    std::set<int> m_scheduleOffsets;
    QTimer* m_scheduleTimer = nullptr;
    int m_catalogueCount = 6;
    Vesk_Button* m_lastButton = nullptr;
    int m_validityMask = 0;
    QMap<QString, QByteArray> m_videoMd5Map;
    QMap<QString, QByteArray> m_pptMd5Map;
    QMap<QString, QByteArray> m_pictureMd5Map;
    QMap<QString, QByteArray> m_rarMd5Map;

    QMap<int, QString> m_statusTexts;
    QMap<QString, QString> m_buttonIcons;
};
