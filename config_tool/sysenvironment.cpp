/*
 * Implements the tool's settings singleton. The constructor looks up this PC's MAC once and
 * creates the command catalogue map. init has to run next: it opens the database, gives the
 * connection to the ConfigStore and loads each T_Config value into its member. Setters go through
 * m_store, which updates the member and writes the row. The store call used for a key decides
 * whether the row is written only on a changed value or on every call. localIpv4 is static and
 * does not depend on the instance.
 */
#include "sysenvironment.h"

#include "helper_sql.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkInterface>

namespace {

// Full-width colons: the text only ever appears in the status bar.
const char16_t kNoMac[] = u"11：22：33：44：55：66";

// The hardware address of the last interface that is up, running and not loopback.
QString findHostMac()
{
    // Keeps the fallback text when no interface qualifies, for example on a PC that has only
    // loopback.
    QString mac = QString::fromUtf16(kNoMac);
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning)
            || (flags & QNetworkInterface::IsLoopBack))
            continue;
        const QString address = nic.hardwareAddress().toLower();
        if (address.isEmpty())
            continue;
        // There is no break: each qualifying interface overwrites the one before it and is logged.
        // With two active cards, the later one in allInterfaces order wins.
        mac = address;
        qDebug().noquote() << QStringLiteral("mac地址是：") + mac;
    }
    return mac;
}

}  // namespace

SysEnvironment* SysEnvironment::instance()
{
    // The function-local static creates the object on the first call only, and it is never
    // deleted.
    static SysEnvironment* self = new SysEnvironment();
    return self;
}

// The MAC is looked up only here. The map is allocated on the heap and freed in the destructor.
SysEnvironment::SysEnvironment(QObject* parent)
    : QObject(parent),
      m_hostMac(findHostMac()),
      m_version(QStringLiteral("软件版本:v2.0.1")),
      m_commandCatalogue(new QMap<QString, Vesk_Button*>())
{
}

// The buttons listed in the catalogue are widgets of the operations table, which deletes them.
SysEnvironment::~SysEnvironment()
{
    delete m_commandCatalogue;
}

void SysEnvironment::init(const QString& appDir)
{
    m_appDir = appDir;
    Helper_Sql::setAppDir(appDir);
    m_sql = new Helper_Sql(this);
    // The editors show a stored row at once, so they need its new key.
    m_sql->setInputInsertWritesKey(true);
    m_sql->openDatabase();
    // Setters write through the store, which gets the connection only here, after the database has
    // been opened.
    m_store.setSql(m_sql);

    // Each lambda reads one T_Config value by its key. The keys must spell the slave's row names
    // exactly, since both programs share these rows.
    auto text = [this](const char* key) { return m_sql->configText(QLatin1String(key)); };
    auto bytes = [this](const char* key) { return m_sql->configBytes(QLatin1String(key)); };
    // A key without a row reads as -1, so a missing flag loads as true.
    auto number = [this](const char* key) { return m_sql->configNumber(QLatin1String(key)); };

    m_video_player_path = text("video_player_path");
    m_powerpoint_path = text("powerpoint_path");
    m_win_rar_path = text("win_rar_path");
    m_execute_file_path_01 = text("execute_file_path_01");
    m_execute_file_path_02 = text("execute_file_path_02");
    m_execute_file_path_03 = text("execute_file_path_03");
    m_Video = text("Video");
    m_PPT = text("PPT");
    m_Picture = text("Picture");
    m_RAR = text("RAR");
    m_center_control_Ipv4 = text("center_control_Ipv4");
    m_Argument_file_path_01 = text("Argument_file_path_01");
    m_Argument_file_path_02 = text("Argument_file_path_02");
    m_Argument_file_path_03 = text("Argument_file_path_03");
    m_Picture_Array = bytes("_Picture_Array");
    m_Video_Array = bytes("_Video_Array");
    m_PPT_Array = bytes("_PPT_Array");
    m_RAR_Array = bytes("_RAR_Array");
    m_Main_Mac = text("Main_Mac");
    m_Terminal_Name = text("Terminal_Name");
    // Any nonzero stored number counts as true, not only 1.
    m_IS_TCP_CMD = number("IS_TCP_CMD") != 0;
    m_IS_SERIAL_CMD = number("IS_SERIAL_CMD") != 0;
    m_serial_port_recieve = text("serial_port_recieve");
    m_download_file_name = text("_download_file_name");
    // The raw number is kept as it is, so a missing row leaves -1 here.
    m_file_type = number("_file_type");
    m_file_md5 = text("_file_md5");
    m_is_internet = number("is_internet") != 0;
    m_is_multimedia_ff = number("is_multimedia_ff") != 0;
    m_is_multicast = number("is_multicast") != 0;
    m_Multicast_Ip = text("Multicast_Ip");
    // The cast keeps the low 16 bits: a missing row's -1 becomes 65535, and a stored 70000 becomes
    // 4464.
    m_Multicast_Port = static_cast<quint16>(number("Multicast_Port"));
    m_IS_SLAVE_MODEL = number("IS_SLAVE_MODEL") != 0;
    m_HTML5_URL = text("HTML5_URL");
}

QString SysEnvironment::localIpv4()
{
    // Returns the first non-loopback IPv4 in allAddresses order. findHostMac, by contrast, keeps
    // the last qualifying card, so the two can describe different cards.
    const QHostAddress loopback(QHostAddress::LocalHost);
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && address != loopback)
            return address.toString();
    }
    return loopback.toString();
}

void SysEnvironment::setValidityMask(int mask)
{
    m_validityMask = mask;
}

// Each setter writes its row exactly as the slave's setter of the same name does.
void SysEnvironment::setPowerpoint_path(const QString& v)
{
    m_store.textOnChange("powerpoint_path", m_powerpoint_path, v);
}
void SysEnvironment::setVideo_player_path(const QString& v)
{
    m_store.textOnChange("video_player_path", m_video_player_path, v);
}
void SysEnvironment::setWin_rar_path(const QString& v) { m_store.textOnChange("win_rar_path", m_win_rar_path, v); }
void SysEnvironment::setExecute_file_path_01(const QString& v)
{
    m_store.textOnChange("execute_file_path_01", m_execute_file_path_01, v);
}
void SysEnvironment::setExecute_file_path_02(const QString& v)
{
    m_store.textOnChange("execute_file_path_02", m_execute_file_path_02, v);
}
void SysEnvironment::setExecute_file_path_03(const QString& v)
{
    m_store.textOnChange("execute_file_path_03", m_execute_file_path_03, v);
}
void SysEnvironment::setArgument_file_path_01(const QString& v)
{
    m_store.textOnChange("Argument_file_path_01", m_Argument_file_path_01, v);
}
void SysEnvironment::setArgument_file_path_02(const QString& v)
{
    m_store.textOnChange("Argument_file_path_02", m_Argument_file_path_02, v);
}
void SysEnvironment::setArgument_file_path_03(const QString& v)
{
    m_store.textOnChange("Argument_file_path_03", m_Argument_file_path_03, v);
}
void SysEnvironment::setVideo(const QString& v) { m_store.textOnChange("Video", m_Video, v); }
void SysEnvironment::setPPT(const QString& v) { m_store.textOnChange("PPT", m_PPT, v); }
void SysEnvironment::setPicture(const QString& v) { m_store.textOnChange("Picture", m_Picture, v); }
void SysEnvironment::setRAR(const QString& v) { m_store.textOnChange("RAR", m_RAR, v); }
// HTML5_URL uses the UTF-8 store call and has no getter in this class: it is loaded and written
// but never read back here.
void SysEnvironment::setHTML5_URL(const QString& v) { m_store.utf8TextEveryCall("HTML5_URL", m_HTML5_URL, v); }
void SysEnvironment::setCenter_control_Ipv4(const QString& v)
{
    m_store.textOnChange("center_control_Ipv4", m_center_control_Ipv4, v);
}
// The three flags use two different store calls: IS_SLAVE_MODEL uses the true/false form, while
// the two command flags below use the flag form. All three write on every call, even when the
// value is unchanged.
void SysEnvironment::setIS_SLAVE_MODEL(bool v) { m_store.trueFalseEveryCall("IS_SLAVE_MODEL", m_IS_SLAVE_MODEL, v); }
void SysEnvironment::setIS_SERIAL_CMD(bool v) { m_store.flagEveryCall("IS_SERIAL_CMD", m_IS_SERIAL_CMD, v); }
void SysEnvironment::setIS_TCP_CMD(bool v) { m_store.flagEveryCall("IS_TCP_CMD", m_IS_TCP_CMD, v); }
void SysEnvironment::setSerial_port_recieve(const QString& v)
{
    // Unlike the path and folder setters above, this text is written on every call.
    m_store.textEveryCall("serial_port_recieve", m_serial_port_recieve, v);
}
