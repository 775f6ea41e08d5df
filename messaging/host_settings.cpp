/*
 * Maps the host's settings between the environment and a CenterControl_Config record. fill copies
 * fourteen getters into the record, and apply writes the same fields back through setters that
 * each return whether the write succeeded. apply runs its writes in a fixed order, and OnFailure
 * decides whether a failed write stops the rest.
 */
#include "host_settings.h"

#include "message_io.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

namespace HostSettings {

void fill(protobuf_Data::CenterControl_Config& config, const SysEnvironment& env)
{
    config.set_software_id(MessageIo::utf8(env.getSoftware_ID()));
    config.set_switch_num(quint32(env.getSwitch_Num()));
    config.set_switch_ipv4(MessageIo::utf8(env.getSwitch_Ipv4()));
    config.set_serial_port(MessageIo::utf8(env.getSerial_Port()));
    config.set_user_id(MessageIo::utf8(env.getUser_ID()));
    config.set_multimedia_folder(MessageIo::utf8(env.getMultimedia_Folder()));
    config.set_multicast_ip(MessageIo::utf8(env.getMulticast_Ip()));
    config.set_multicast_port(env.getMulticast_Port());
    config.set_multicast_terminal_ips(MessageIo::utf8(env.getMulticast_Terminal_IPs()));
    config.set_function_number(quint32(env.getFunction_Number()));
    config.set_netmodel_ip_array(MessageIo::utf8(env.getNetModel_IP_Array()));
    config.set_com_array(MessageIo::utf8(env.getCOM_Array()));
    config.set_switch_485(env.getSwitch_485());
    config.set_db_backup_time(env.getDB_Update_Time());
}

// The port is masked to its low 16 bits before it is set, so 70000 arrives as 4464. Integer fields
// are cast back to the setter's type.
bool apply(SysEnvironment& env, const protobuf_Data::CenterControl_Config& config, OnFailure onFailure)
{
    bool ok = true;
    // Under Stop, once a write fails ok turns false and every later setter is skipped. Under
    // Continue, every setter runs.
    auto set = [&](auto setter, const auto& value) {
        // The setter is called before `&& ok` is evaluated, so a failure never skips it. Example:
        // under Continue, if the third write fails, the fourth through fourteenth still run and
        // the result is false.
        if (ok || onFailure == OnFailure::Continue)
            ok = (env.*setter)(value) && ok;
    };
    set(&SysEnvironment::setSoftware_ID, MessageIo::text(config.software_id()));
    set(&SysEnvironment::setSwitch_Num, int(config.switch_num()));
    set(&SysEnvironment::setSwitch_Ipv4, MessageIo::text(config.switch_ipv4()));
    set(&SysEnvironment::setUser_ID, MessageIo::text(config.user_id()));
    set(&SysEnvironment::setMultimedia_Folder, MessageIo::text(config.multimedia_folder()));
    set(&SysEnvironment::setMulticast_Ip, MessageIo::text(config.multicast_ip()));
    set(&SysEnvironment::setMulticast_Port, quint16(config.multicast_port() & 0xffffu));
    set(&SysEnvironment::setMulticast_Terminal_IPs, MessageIo::text(config.multicast_terminal_ips()));
    set(&SysEnvironment::setFunction_Number, int(config.function_number()));
    set(&SysEnvironment::setSerial_Port, MessageIo::text(config.serial_port()));
    set(&SysEnvironment::setNetModel_IP_Array, MessageIo::text(config.netmodel_ip_array()));
    set(&SysEnvironment::setCOM_Array, MessageIo::text(config.com_array()));
    set(&SysEnvironment::setSwitch_485, config.switch_485());
    set(&SysEnvironment::setDB_Update_Time, uint(config.db_backup_time()));
    // The result is true only if every setter that ran returned true.
    return ok;
}

}  // namespace HostSettings
