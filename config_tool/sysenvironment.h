#pragma once

#include "config_store.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

class Helper_Sql;
class MainWindow;
class Vesk_Button;

// The configuration tool's settings object: the settings of the slave beside it that the window
// shows or edits, read from and written to the same T_Config rows the slave uses, plus this PC's
// identity and the tool's own command catalogue. One per process; everything runs on the GUI
// thread.
class SysEnvironment : public QObject
{
    Q_OBJECT
public:
    static SysEnvironment* instance();

    explicit SysEnvironment(QObject* parent = nullptr);
    ~SysEnvironment() override;

    // Opens (or creates and seeds) <appDir>/db/Center_Control.db and loads the settings.
    void init(const QString& appDir);

    QString appDir() const { return m_appDir; }
    QString hostMac() const { return m_hostMac; }
    QString getVersion() const { return m_version; }
    // This PC's first IPv4 address other than 127.0.0.1, or "127.0.0.1" when it has none.
    static QString localIpv4();
    Helper_Sql* sql() const { return m_sql; }

    // Lower-case hex text of each code -> its test button; filled by Refresh_button.
    QMap<QString, Vesk_Button*>* commandCatalogue() { return m_commandCatalogue; }
    // One bit per configured program or media folder that exists; in memory only.
    int validityMask() const { return m_validityMask; }
    void setValidityMask(int mask);

    QString getPowerpoint_path() const { return m_powerpoint_path; }
    void setPowerpoint_path(const QString& value);
    QString getVideo_player_path() const { return m_video_player_path; }
    void setVideo_player_path(const QString& value);
    QString getWin_rar_path() const { return m_win_rar_path; }
    void setWin_rar_path(const QString& value);
    QString getExecute_file_path_01() const { return m_execute_file_path_01; }
    void setExecute_file_path_01(const QString& value);
    QString getExecute_file_path_02() const { return m_execute_file_path_02; }
    void setExecute_file_path_02(const QString& value);
    QString getExecute_file_path_03() const { return m_execute_file_path_03; }
    void setExecute_file_path_03(const QString& value);
    QString getArgument_file_path_01() const { return m_Argument_file_path_01; }
    void setArgument_file_path_01(const QString& value);
    QString getArgument_file_path_02() const { return m_Argument_file_path_02; }
    void setArgument_file_path_02(const QString& value);
    QString getArgument_file_path_03() const { return m_Argument_file_path_03; }
    void setArgument_file_path_03(const QString& value);
    QString getVideo() const { return m_Video; }
    void setVideo(const QString& value);
    QString getPPT() const { return m_PPT; }
    void setPPT(const QString& value);
    QString getPicture() const { return m_Picture; }
    void setPicture(const QString& value);
    QString getRAR() const { return m_RAR; }
    void setRAR(const QString& value);
    void setHTML5_URL(const QString& value);
    QString getCenter_control_Ipv4() const { return m_center_control_Ipv4; }
    // Unlike the slave's own setter, an unchanged address writes nothing.
    void setCenter_control_Ipv4(const QString& value);
    bool getIS_SLAVE_MODEL() const { return m_IS_SLAVE_MODEL; }
    void setIS_SLAVE_MODEL(bool value);
    bool getIS_SERIAL_CMD() const { return m_IS_SERIAL_CMD; }
    void setIS_SERIAL_CMD(bool value);
    bool getIS_TCP_CMD() const { return m_IS_TCP_CMD; }
    void setIS_TCP_CMD(bool value);
    QString getSerial_port_recieve() const { return m_serial_port_recieve; }
    void setSerial_port_recieve(const QString& value);
    QString getMain_Mac() const { return m_Main_Mac; }
    QString getTerminal_Name() const { return m_Terminal_Name; }

    // Held only: loaded so that the tool has the slave's whole view of them.
    QString getMulticast_Ip() const { return m_Multicast_Ip; }
    quint16 getMulticast_Port() const { return m_Multicast_Port; }
    bool getIs_internet() const { return m_is_internet; }
    bool getIs_multicast() const { return m_is_multicast; }

signals:
    void changeStatusTip(const QString& text);
    void Init_receive_cmd_combox();

public slots:
    // Rebuilds the command catalogue from the settings, the media folders and the forward,
    // keyboard and mouse rows, with one new test button per entry, and recomputes the validity
    // mask. The previous buttons are not deleted here: they belong to the operations table.
    void Refresh_button(MainWindow* window);
    bool getIs_multimedia_ff() const { return m_is_multimedia_ff; }

private:
    QString m_appDir;
    QString m_hostMac;
    Helper_Sql* m_sql = nullptr;
    QString m_version;
    QMap<QString, Vesk_Button*>* m_commandCatalogue = nullptr;
    ConfigStore m_store;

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
    bool m_is_multimedia_ff = false;
    bool m_is_multicast = false;
    QString m_Multicast_Ip;
    quint16 m_Multicast_Port = 0;
    QString m_Main_Mac;
    QByteArray m_Picture_Array;
    QByteArray m_Video_Array;
    QByteArray m_PPT_Array;
    QByteArray m_RAR_Array;
    QString m_download_file_name;
    QString m_file_md5;
    int m_file_type = 0;
    int m_validityMask = 0;
    QString m_Terminal_Name;
    bool m_IS_TCP_CMD = false;
    bool m_IS_SERIAL_CMD = false;
    QString m_serial_port_recieve;
    bool m_IS_SLAVE_MODEL = false;
    QString m_HTML5_URL;
};
