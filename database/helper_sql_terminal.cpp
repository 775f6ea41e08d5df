/*
 * Keeps terminal records in T_Terminal in three forms. These are M_Terminal objects, protobuf
 * Terminal_Config lists for whole-table export and restore, and single serialized config, backup
 * and media-list columns addressed by the terminal's IPv4 number. Writes by IPv4 go through
 * execByIpv4, and config and backup writes also go through storeByIpv4, which treats a match of
 * zero rows as failure. Reads by IPv4 go through readByIpv4 and return the first row's column. The
 * whole-table restore recreates the table inside runInTransaction and inserts with a KeyedInsert
 * that keeps a nonzero sn.
 */
#include "helper_sql.h"
#include "helper_sql_values.h"
#include "ipv4text.h"
#include "m_terminal.h"

#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"


using namespace sqlvalue;

namespace {

// Shared by insertTerminalWith, insertTerminal and insertTerminalByAddress, so all three log the
// same text.
const char* const kTerminalInsertFailure = "Error: Fail to insert into T_Terminal.";

// Column name of a terminal's media list by file type; empty for a type outside 1 to 4.
QString mediaColumn(int fileType)
{
    switch (fileType) {
    case M_Terminal::PptFile: return QStringLiteral("ppt_array");
    case M_Terminal::VideoFile: return QStringLiteral("video_array");
    case M_Terminal::PictureFile: return QStringLiteral("picture_array");
    case M_Terminal::RarFile: return QStringLiteral("rar_array");
    default: return QString();
    }
}

// Runs a statement that writes one terminal's row by its IPv4 number.
bool execByIpv4(QSqlQuery& query, quint32 ipv4, const char* failure)
{
    // Binds only :ipv4; callers must bind every other placeholder before calling.
    query.bindValue(QStringLiteral(":ipv4"), u32(ipv4));
    return execOrLog(query, failure);
}

// A store of a terminal's configuration or backup that matches no row (a client's list can hold
// the ipv4 column as 0) stored nothing, so it fails like a refused statement.
bool storeByIpv4(QSqlQuery& query, quint32 ipv4, const char* failure)
{
    if (!execByIpv4(query, ipv4, failure))
        return false;
    // numRowsAffected counts the rows the update changed, so 0 here means no terminal carries this
    // ipv4.
    if (query.numRowsAffected() > 0)
        return true;
    qDebug().noquote() << failure << QStringLiteral("no row with ipv4=%1").arg(ipv4);
    return false;
}

// First row's first column of a read by IPv4 number; empty when no row or on failure.
QByteArray readByIpv4(Helper_Sql& sql, const QString& statement, quint32 ipv4, const char* failure)
{
    // The Lock is taken here, so the public readers that delegate to this function take none
    // themselves.
    Helper_Sql::Lock lock;
    QSqlQuery query = sql.newQuery();
    query.setForwardOnly(true);
    query.prepare(statement);
    query.bindValue(QStringLiteral(":ipv4"), u32(ipv4));
    if (!query.exec()) {
        // A null failure message logs only the driver's error text; terminalBackupConfig passes
        // null.
        if (failure)
            logFailure(failure, query);
        else
            qDebug().noquote() << query.lastError().text();
        return QByteArray();
    }
    // A missing row and an empty stored column both give an empty array, so callers cannot tell
    // them apart.
    if (!query.next())
        return QByteArray();
    return query.value(0).toByteArray();
}

// Serializes the whole message into the column named by placeholder and stamps lastUpdateTime. The
// row is chosen by the ipv4 the caller passes, which each updater takes from the message itself.
bool updateConfigColumn(Helper_Sql& sql, const QString& statement, const QString& placeholder,
                        const google::protobuf::MessageLite& config, quint32 ipv4, const char* failure)
{
    Helper_Sql::Lock lock;
    QSqlQuery query = sql.preparedQuery(statement);
    query.bindValue(placeholder, blob(config.SerializeAsString()));
    query.bindValue(QStringLiteral(":lastUpdateTime"), nowSeconds());
    return storeByIpv4(query, ipv4, failure);
}

// A key of 0 lets the database choose, so several such rows all survive a restore.
KeyedInsert terminalInserts(Helper_Sql& sql)
{
    return KeyedInsert(sql,
        QStringLiteral("insert into T_Terminal(sn,terminal_name,mac,ipv4,ipv4_adress,proto_multimedia_control,"
                       "lastUpdateTime,picture_array,video_array,ppt_array,rar_array,config_base,config_forward,"
                       "config_mouse,config_keyboad,serial_port_array) values(:sn,:terminal_name,:mac,:ipv4,"
                       ":ipv4_adress,:proto_multimedia_control,:lastUpdateTime,:picture_array,:video_array,"
                       ":ppt_array,:rar_array,:config_base,:config_forward,:config_mouse,:config_keyboad,"
                       ":serial_port_array)"),
        QStringLiteral("insert into T_Terminal(terminal_name,mac,ipv4,ipv4_adress,proto_multimedia_control,"
                       "lastUpdateTime,picture_array,video_array,ppt_array,rar_array,config_base,config_forward,"
                       "config_mouse,config_keyboad,serial_port_array) values(:terminal_name,:mac,:ipv4,"
                       ":ipv4_adress,:proto_multimedia_control,:lastUpdateTime,:picture_array,:video_array,"
                       ":ppt_array,:rar_array,:config_base,:config_forward,:config_mouse,:config_keyboad,"
                       ":serial_port_array)"));
}

bool insertTerminalWith(KeyedInsert& inserts, const protobuf_Data::Terminal_Config& config)
{
    // sn 0 selects the statement without sn, so the database numbers the row.
    const bool withKey = config.sn() != 0;
    QSqlQuery& query = inserts.query(withKey);
    if (withKey)
        query.bindValue(QStringLiteral(":sn"), u32(config.sn()));
    query.bindValue(QStringLiteral(":terminal_name"), text(config.terminal_name()));
    query.bindValue(QStringLiteral(":mac"), text(config.mac()));
    query.bindValue(QStringLiteral(":ipv4"), u32(config.ipv4()));
    query.bindValue(QStringLiteral(":ipv4_adress"), text(config.ipv4_adress()));
    query.bindValue(QStringLiteral(":proto_multimedia_control"), blob(config.proto_multimedia_control()));
    query.bindValue(QStringLiteral(":lastUpdateTime"), u64(config.lastupdatetime()));
    query.bindValue(QStringLiteral(":picture_array"), blob(config.picture_array()));
    query.bindValue(QStringLiteral(":video_array"), blob(config.video_array()));
    query.bindValue(QStringLiteral(":ppt_array"), blob(config.ppt_array()));
    query.bindValue(QStringLiteral(":rar_array"), blob(config.rar_array()));
    query.bindValue(QStringLiteral(":config_base"), blob(config.config_base()));
    // config_serial travels in the config_forward column; selectTerminalConfigs reads that column
    // back into config_serial, so the pairing holds in both directions.
    query.bindValue(QStringLiteral(":config_forward"), blob(config.config_serial()));
    query.bindValue(QStringLiteral(":config_mouse"), blob(config.config_mouse()));
    query.bindValue(QStringLiteral(":config_keyboad"), blob(config.config_keyboad()));
    // serial_port_array is stored as text, not as a blob.
    query.bindValue(QStringLiteral(":serial_port_array"), text(config.serial_port_array()));
    return execOrLog(query, kTerminalInsertFailure);
}

}

bool Helper_Sql::recreateTerminalTable()
{
    return recreateTable(QStringLiteral("T_Terminal"));
}

// Uses its own KeyedInsert for one message, so a nonzero sn is kept and a zero one is left to the
// database; the chosen key is not reported back.
bool Helper_Sql::insertTerminalConfig(const protobuf_Data::Terminal_Config& config)
{
    Lock lock;
    KeyedInsert inserts = terminalInserts(*this);
    return insertTerminalWith(inserts, config);
}

bool Helper_Sql::replaceTerminalTable(const protobuf_Data::Terminal_Config1& configs)
{
    // Recreating the table and the reinserts form one unit for runInTransaction. insertKeyedFirst
    // receives the same nonzero-sn test that insertTerminalWith uses.
    return runInTransaction([&] {
        if (!recreateTerminalTable())
            return false;
        KeyedInsert inserts = terminalInserts(*this);
        return insertKeyedFirst(
            configs.terminal_array(), [](const protobuf_Data::Terminal_Config& config) { return config.sn() != 0; },
            [&](const protobuf_Data::Terminal_Config& config) { return insertTerminalWith(inserts, config); });
    });
}

// Exports the sixteen columns that insertTerminalWith writes. config_backup, backup_time,
// update_id_array, screen size, version and is_activate are not part of the message.
protobuf_Data::Terminal_Config1 Helper_Sql::selectTerminalConfigs(const QString& softwareId)
{
    Lock lock;
    protobuf_Data::Terminal_Config1 configs;
    configs.set_software_id(softwareId.toStdString());
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "select sn,terminal_name,mac,ipv4,ipv4_adress,proto_multimedia_control,lastUpdateTime,"
            "picture_array,video_array,ppt_array,rar_array,config_base,config_forward,config_mouse,"
            "config_keyboad,serial_port_array from T_Terminal"))) {
        logFailure("Error: Fail to select all from T_Terminal.", query);
        // On failure the message holds only software_id.
        return configs;
    }
    while (query.next()) {
        protobuf_Data::Terminal_Config* config = configs.add_terminal_array();
        config->set_sn(toU32(query.value(0)));
        config->set_terminal_name(utf8(query.value(1)));
        config->set_mac(utf8(query.value(2)));
        config->set_ipv4(toU32(query.value(3)));
        config->set_ipv4_adress(utf8(query.value(4)));
        config->set_proto_multimedia_control(toStd(query.value(5)));
        config->set_lastupdatetime(toU64(query.value(6)));
        config->set_picture_array(toStd(query.value(7)));
        config->set_video_array(toStd(query.value(8)));
        config->set_ppt_array(toStd(query.value(9)));
        config->set_rar_array(toStd(query.value(10)));
        config->set_config_base(toStd(query.value(11)));
        config->set_config_serial(toStd(query.value(12)));
        config->set_config_mouse(toStd(query.value(13)));
        config->set_config_keyboad(toStd(query.value(14)));
        config->set_serial_port_array(utf8(query.value(15)));
    }
    return configs;
}

QList<M_Terminal*> Helper_Sql::selectTerminals()
{
    Lock lock;
    QList<M_Terminal*> terminals;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "select sn,terminal_name,mac,ipv4,ipv4_adress,proto_multimedia_control,lastUpdateTime,"
            "picture_array,video_array,ppt_array,rar_array,update_id_array,serial_port_array,"
            "screen_w,screen_h,version,is_activate from T_Terminal"))) {
        logFailure("Error: Fail to select all from T_Terminal by num.", query);
        return terminals;
    }
    while (query.next()) {
        // Each terminal is allocated with new and handed to the caller with the list.
        auto* terminal = new M_Terminal;
        terminal->setSn(toI32(query.value(0)));
        terminal->setTerminalName(query.value(1).toString());
        terminal->setMac(query.value(2).toString());
        terminal->setIpv4(toU32(query.value(3)));
        terminal->setIpv4Adress(query.value(4).toString());
        terminal->setProtoMultimediaControl(query.value(5).toByteArray());
        terminal->setLastUpdateTime(toI64(query.value(6)));
        // The four media columns go as raw bytes to M_Terminal's loaders.
        terminal->loadPictureArray(query.value(7).toByteArray());
        terminal->loadVideoArray(query.value(8).toByteArray());
        terminal->loadPptArray(query.value(9).toByteArray());
        terminal->loadRarArray(query.value(10).toByteArray());
        // Online state and status name are not stored, so every loaded terminal starts offline
        // with the same fixed status text.
        terminal->setOnline(false);
        terminal->setStatusName(QString::fromUtf8("无状态！"));
        terminal->setUpdateIdArray(toU64(query.value(11)));
        terminal->setSerialPortArray(query.value(12).toString());
        terminal->setScreenW(toU32(query.value(13)));
        terminal->setScreenH(toU32(query.value(14)));
        terminal->setVersion(toU32(query.value(15)));
        // Any nonzero is_activate counts as active; updateTerminal writes only 1 or 0.
        terminal->setIsActivate(query.value(16).toLongLong() != 0);
        terminals.append(terminal);
    }
    return terminals;
}

int Helper_Sql::countTerminals()
{
    Lock lock;
    QSqlQuery query = newQuery();
    // -1 means a failed query, and 0 means no row came back.
    if (!query.exec(QStringLiteral("select count(*) from T_Terminal")))
        return -1;
    if (!query.next())
        return 0;
    return query.value(0).toInt();
}

bool Helper_Sql::insertTerminal(M_Terminal* terminal)
{
    Lock lock;
    // One timestamp is bound and, after success, copied into the object so the two agree.
    const qint64 now = nowSeconds();
    QSqlQuery query = newQuery();
    // Neither sn nor the config columns are written, and the object's sn is not updated from the
    // new row.
    query.prepare(QStringLiteral(
        "insert into T_Terminal(terminal_name,mac,ipv4,ipv4_adress,proto_multimedia_control,"
        "lastUpdateTime,picture_array,video_array,ppt_array,rar_array,version) "
        "values(:terminal_name,:mac,:ipv4,:ipv4_adress,:proto_multimedia_control,:lastUpdateTime,"
        ":picture_array,:video_array,:ppt_array,:rar_array,:version)"));
    query.bindValue(QStringLiteral(":terminal_name"), terminal->terminalName());
    query.bindValue(QStringLiteral(":mac"), terminal->mac());
    query.bindValue(QStringLiteral(":ipv4"), u32(terminal->ipv4()));
    query.bindValue(QStringLiteral(":ipv4_adress"), terminal->ipv4Adress());
    query.bindValue(QStringLiteral(":proto_multimedia_control"), terminal->protoMultimediaControl());
    query.bindValue(QStringLiteral(":lastUpdateTime"), now);
    query.bindValue(QStringLiteral(":picture_array"), terminal->pictureArray());
    query.bindValue(QStringLiteral(":video_array"), terminal->videoArray());
    query.bindValue(QStringLiteral(":ppt_array"), terminal->pptArray());
    query.bindValue(QStringLiteral(":rar_array"), terminal->rarArray());
    query.bindValue(QStringLiteral(":version"), u32(terminal->version()));
    if (!execOrLog(query, kTerminalInsertFailure))
        return false;
    terminal->setLastUpdateTime(now);
    return true;
}

bool Helper_Sql::updateTerminal(M_Terminal* terminal)
{
    Lock lock;
    const qint64 now = nowSeconds();
    QSqlQuery query = newQuery();
    // Matched by sn; ipv4, its text form and the media lists are not touched here.
    query.prepare(QStringLiteral(
        "update T_Terminal set screen_w=:screen_w,screen_h=:screen_h, terminal_name=:terminal_name,"
        "mac=:mac,is_activate=:is_activate,proto_multimedia_control=:proto_multimedia_control,"
        "lastUpdateTime=:lastUpdateTime ,serial_port_array=:serial_port_array,version=:version "
        "where sn=:sn"));
    query.bindValue(QStringLiteral(":screen_w"), u32(terminal->screenW()));
    query.bindValue(QStringLiteral(":screen_h"), u32(terminal->screenH()));
    query.bindValue(QStringLiteral(":terminal_name"), terminal->terminalName());
    query.bindValue(QStringLiteral(":mac"), terminal->mac());
    // Stored as 1 or 0.
    query.bindValue(QStringLiteral(":is_activate"), terminal->isActivate() ? 1 : 0);
    query.bindValue(QStringLiteral(":proto_multimedia_control"), terminal->protoMultimediaControl());
    query.bindValue(QStringLiteral(":lastUpdateTime"), now);
    query.bindValue(QStringLiteral(":serial_port_array"), terminal->serialPortArray());
    query.bindValue(QStringLiteral(":version"), u32(terminal->version()));
    // The row is chosen by sn, while every value set comes from this object.
    query.bindValue(QStringLiteral(":sn"), terminal->sn());
    if (!execOrLog(query, "Error: Fail to update T_Terminal."))
        return false;
    terminal->setLastUpdateTime(now);
    return true;
}

bool Helper_Sql::deleteTerminal(int sn)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Terminal where sn=:sn"));
    query.bindValue(QStringLiteral(":sn"), sn);
    return execOrLog(query, "Error: Fail to delete from T_Terminal.");
}

bool Helper_Sql::updateTerminalBaseConfig(const protobuf_Data::Base_Config& config)
{
    // The message's own ipv4 selects the row; a message whose ipv4 matches no row fails through
    // storeByIpv4.
    return updateConfigColumn(*this,
        QStringLiteral("update T_Terminal set config_base=:base_config,lastUpdateTime=:lastUpdateTime  where ipv4=:ipv4"),
        QStringLiteral(":base_config"), config, config.ipv4(),
        "Error:base_config Fail  to update  T_Terminal.");
}

bool Helper_Sql::updateTerminalForwardConfig(const protobuf_Data::Forward_Control_Update2& config)
{
    return updateConfigColumn(*this,
        QStringLiteral("update T_Terminal set config_forward=:forward_config,lastUpdateTime=:lastUpdateTime  where ipv4=:ipv4"),
        QStringLiteral(":forward_config"), config, config.ipv4(),
        "Error:forward_config Fail  to update  T_Terminal.");
}

bool Helper_Sql::updateTerminalMouseConfig(const protobuf_Data::Mouse_Control_Update2& config)
{
    return updateConfigColumn(*this,
        QStringLiteral("update T_Terminal set config_mouse=:mouse_config,lastUpdateTime=:lastUpdateTime  where ipv4=:ipv4"),
        QStringLiteral(":mouse_config"), config, config.ipv4(),
        "Error:mouse_config Fail  to update  T_Terminal.");
}

bool Helper_Sql::updateTerminalKeyboadConfig(const protobuf_Data::Keyboad_Control_Update2& config)
{
    return updateConfigColumn(*this,
        QStringLiteral("update T_Terminal set config_keyboad=:keyboad_config,lastUpdateTime=:lastUpdateTime  where ipv4=:ipv4"),
        QStringLiteral(":keyboad_config"), config, config.ipv4(),
        "Error:keyboad_config Fail  to update  T_Terminal.");
}

bool Helper_Sql::updateTerminalBackup(const QByteArray& backup, quint32 ipv4)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "update T_Terminal set config_backup=:config_backup,backup_time=:backup_time  where ipv4=:ipv4"));
    query.bindValue(QStringLiteral(":config_backup"), nonNull(backup));
    // nowSeconds is cut to 32 unsigned bits for backup_time, while lastUpdateTime elsewhere takes
    // the full value.
    query.bindValue(QStringLiteral(":backup_time"), u32(quint32(nowSeconds())));
    if (!storeByIpv4(query, ipv4, "Error: Fail to update T_Terminal update backup_config."))
        return false;
    qDebug().noquote() << QString::fromUtf8("配置备份成功！====");
    return true;
}

bool Helper_Sql::updateTerminalMediaArray(const QByteArray& list, int fileType, quint32 ipv4, quint32 mask)
{
    Lock lock;
    QSqlQuery query = newQuery();
    // The column name is spliced into the SQL text, and only mediaColumn's four fixed names can
    // reach it.
    const QString column = mediaColumn(fileType);
    if (column.isEmpty()) {
        // An unknown type logs against an unprepared query and writes nothing.
        logFailure("Error: Fail to update T_Terminal File Array.", query);
        return false;
    }
    // Example: for PptFile the text becomes "update T_Terminal set
    // update_id_array=:update_id_array, ppt_array=:ppt_array where ipv4=:ipv4", and the list is
    // bound to :ppt_array.
    query.prepare(QStringLiteral("update T_Terminal set update_id_array=:update_id_array, %1=:%1 where ipv4=:ipv4")
                      .arg(column));
    query.bindValue(QStringLiteral(":") + column, nonNull(list));
    // The mask replaces update_id_array as a 32-bit value; selectTerminals reads the column back
    // through toU64.
    query.bindValue(QStringLiteral(":update_id_array"), u32(mask));
    // No affected-row check is made here, unlike the config and backup stores.
    return execByIpv4(query, ipv4, "Error: Fail to update T_Terminal File Array.");
}

bool Helper_Sql::updateTerminalUpdateIdArray(quint32 ipv4, quint32 mask)
{
    Lock lock;
    // Also uses execByIpv4, so an ipv4 with no terminal is not reported as a failure by a row
    // count.
    QSqlQuery query = preparedQuery(QStringLiteral("update T_Terminal set update_id_array=:update_id_array  where ipv4=:ipv4"));
    query.bindValue(QStringLiteral(":update_id_array"), u32(mask));
    return execByIpv4(query, ipv4, "Error: Fail to update T_Terminal update_id_array.");
}

QByteArray Helper_Sql::terminalBaseConfig(const protobuf_Data::Base_Config2& request)
{
    // Returns the stored serialized bytes as they are; parsing is left to the caller.
    return readByIpv4(*this, QStringLiteral("select config_base from T_Terminal where ipv4=:ipv4"),
                      request.ipv4(), "Error: Fail to select base_config from T_Terminal.");
}

QByteArray Helper_Sql::terminalForwardConfig(const protobuf_Data::Forward_Control_Update& request)
{
    return readByIpv4(*this, QStringLiteral("select config_forward from T_Terminal where ipv4=:ipv4"),
                      request.ipv4(), "Error: Fail to select forward_config from T_Terminal.");
}

QByteArray Helper_Sql::terminalMouseConfig(const protobuf_Data::Mouse_Control_Update& request)
{
    return readByIpv4(*this, QStringLiteral("select config_mouse from T_Terminal where ipv4=:ipv4"),
                      request.ipv4(), "Error: Fail to select mouse_config from T_Terminal.");
}

QByteArray Helper_Sql::terminalKeyboadConfig(const protobuf_Data::Keyboad_Control_Update& request)
{
    return readByIpv4(*this, QStringLiteral("select config_keyboad from T_Terminal where ipv4=:ipv4"),
                      request.ipv4(), "Error: Fail to select keyboad_config from T_Terminal.");
}

QByteArray Helper_Sql::terminalBackupConfig(const protobuf_Data::Config_Upload2& request)
{
    return readByIpv4(*this, QStringLiteral("select config_backup from T_Terminal where ipv4=:ipv4"),
                      request.ipv4(), nullptr);
}

// Despite the name, this is an existence test: it returns true only when the select runs and the
// count is nonzero.
bool Helper_Sql::countTerminalsByIpv4(quint32 ipv4)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("select count(*) from T_terminal where ipv4=:ipv4 "));
    query.bindValue(QStringLiteral(":ipv4"), u32(ipv4));
    if (!query.exec()) {
        qDebug().noquote() << query.lastError().text();
        return false;
    }
    return query.next() && query.value(0).toLongLong() != 0;
}

QByteArray Helper_Sql::terminalMediaArray(int fileType, quint32 ipv4)
{
    const char* failure = "Error: Fail to select T_Terminal Fil.";
    const QString column = mediaColumn(fileType);
    // The Lock is held only while building the query that logFailure receives; in the normal path
    // readByIpv4 takes its own.
    if (column.isEmpty()) {
        Lock lock;
        logFailure(failure, newQuery());
        return QByteArray();
    }
    return readByIpv4(*this, QStringLiteral("select %1 From T_Terminal where ipv4=:ipv4").arg(column),
                      ipv4, failure);
}

// Only the first matching row is read. The map is empty on failure or when no terminal has this
// ipv4, and otherwise holds all four keys.
QMap<QString, QByteArray> Helper_Sql::terminalMediaArrays(quint32 ipv4)
{
    Lock lock;
    QMap<QString, QByteArray> arrays;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "select picture_array,video_array,ppt_array,rar_array from T_Terminal where ipv4=:ipv4"));
    query.bindValue(QStringLiteral(":ipv4"), u32(ipv4));
    if (!execOrLog(query, "Error: Fail to select all from T_Terminal."))
        return arrays;
    if (query.next()) {
        arrays.insert(QStringLiteral("picture_array"), query.value(0).toByteArray());
        arrays.insert(QStringLiteral("video_array"), query.value(1).toByteArray());
        arrays.insert(QStringLiteral("ppt_array"), query.value(2).toByteArray());
        arrays.insert(QStringLiteral("rar_array"), query.value(3).toByteArray());
    }
    return arrays;
}

bool Helper_Sql::insertTerminalByAddress(const QString& address, const QString& name)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "insert into T_Terminal(terminal_name,ipv4,ipv4_adress,lastUpdateTime) "
        "values(:terminal_name,:ipv4,:ipv4_adress,:lastUpdateTime)"));
    query.bindValue(QStringLiteral(":terminal_name"), name);
    // Both the dotted text and its number from Ipv4Text::decimalNumber are stored, so the
    // ipv4-keyed methods can later find this row.
    query.bindValue(QStringLiteral(":ipv4"), u32(Ipv4Text::decimalNumber(address)));
    query.bindValue(QStringLiteral(":ipv4_adress"), address);
    query.bindValue(QStringLiteral(":lastUpdateTime"), nowSeconds());
    return execOrLog(query, kTerminalInsertFailure);
}

bool Helper_Sql::updateTerminalByAddress(const QString& oldAddress, const QString& oldName,
                                         const QString& newAddress, const QString& newName)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral(
        "update T_Terminal set terminal_name=:terminal_name,ipv4=:ipv4,ipv4_adress=:ipv4_adress,"
        "lastUpdateTime=:lastUpdateTime where ipv4_adress=:old_ip and terminal_name=:old_name"));
    query.bindValue(QStringLiteral(":terminal_name"), newName);
    query.bindValue(QStringLiteral(":ipv4"), u32(Ipv4Text::decimalNumber(newAddress)));
    query.bindValue(QStringLiteral(":ipv4_adress"), newAddress);
    query.bindValue(QStringLiteral(":lastUpdateTime"), nowSeconds());
    query.bindValue(QStringLiteral(":old_ip"), oldAddress);
    query.bindValue(QStringLiteral(":old_name"), oldName);
    return execOrLog(query, "Error: Fail to update T_Terminal.");
}

bool Helper_Sql::deleteTerminalByAddress(const QString& address, const QString& name)
{
    Lock lock;
    QSqlQuery query = newQuery();
    // Both the address text and the name must match; the numeric ipv4 column is not consulted.
    query.prepare(QStringLiteral("delete from T_Terminal where ipv4_adress=:ip and terminal_name=:name"));
    query.bindValue(QStringLiteral(":ip"), address);
    query.bindValue(QStringLiteral(":name"), name);
    return execOrLog(query, "Error: Fail to delete T_Terminal.");
}
