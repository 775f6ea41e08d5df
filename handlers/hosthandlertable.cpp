/*
 * Builds the table that maps each request type code to the factory of its handler class, and hands
 * it to the connection class together with a hook that every new connection runs to recreate
 * missing media folders. install() first clears what cut-off uploads left in the four media
 * folders and then registers the table, returning the registration's result. makeMediaFolders()
 * works on a fresh MediaStore each time, built from the application directory, so no folder state
 * is kept between connections.
 */
#include "hosthandlertable.h"

#include "basemessage.h"
#include "mediastore.h"
#include "msg_develope_app.h"
#include "msg_host_backup.h"
#include "msg_login_system.h"
#include "msg_media_library.h"
#include "msg_mobile_tables.h"
#include "msg_status_lists.h"
#include "msg_terminal_config.h"
#include "msg_terminal_media.h"
#include "msg_terminal_presence.h"
#include "sysenvironment.h"

#include <QDebug>

namespace HostHandlerTable {

// A function-local static, built on the first call and shared by every later caller. The codes are
// not in ascending order, with restores interleaved among backups and the 0x5004 codes placed
// ahead of the 0x4001 ones, so nothing reading the table can rely on sorting. Each factory pointer
// is the createHandler template instantiated for one handler class.
const QVector<Tcp_MessagePush_Session::HandlerEntry>& entries()
{
    // {type code, &createHandler<HandlerClass>}, in the order each connection creates them.
    static const QVector<Tcp_MessagePush_Session::HandlerEntry> table = {
        {0x30010001, &createHandler<Msg_TM_Active>},
        {0x30010002, &createHandler<Msg_TM_Bak_Config>},
        {0x30010003, &createHandler<Msg_Restore_TM_BaseConfig>},
        {0x30010004, &createHandler<Msg_Restore_TM_ForwardConfig>},
        {0x30010005, &createHandler<Msg_Restore_TM_KeyboadConfig>},
        {0x30010006, &createHandler<Msg_Restore_TM_MouseConfig>},
        {0x30010007, &createHandler<Msg_TM_Update_PPT>},
        {0x30010008, &createHandler<Msg_TM_Update_Video>},
        {0x30010009, &createHandler<Msg_TM_Update_Picture>},
        {0x3001000a, &createHandler<Msg_TM_Update_RAR>},
        {0x3001000b, &createHandler<Msg_TM_Download_PPT>},
        {0x3001000c, &createHandler<Msg_TM_Download_Video>},
        {0x3001000d, &createHandler<Msg_TM_Download_Picture>},
        {0x3001000e, &createHandler<Msg_TM_Download_RAR>},
        {0x3001000f, &createHandler<Msg_TM_Status>},
        {0x30020001, &createHandler<Msg_Download_TM_Config>},
        {0x30020002, &createHandler<Msg_TM_Update_BaseConfig>},
        {0x30020003, &createHandler<Msg_TM_Update_ForwardConfig>},
        {0x30020004, &createHandler<Msg_TM_Update_KeyboadConfig>},
        {0x30020005, &createHandler<Msg_TM_Update_MouseConfig>},
        {0x30020006, &createHandler<Msg_TM_Initilization>},
        {0x30030001, &createHandler<Msg_File_Check>},
        {0x30030002, &createHandler<Msg_File_Upload>},
        {0x30030003, &createHandler<Msg_File_List_Media>},
        {0x30030004, &createHandler<Msg_File_Discribute_Update>},
        {0x30030005, &createHandler<Msg_File_Forbidden>},
        {0x30030006, &createHandler<Msg_File_Delete>},
        {0x50010001, &createHandler<Msg_Login_System>},
        {0x50040001, &createHandler<Msg_Develope_App>},
        {0x50040004, &createHandler<Msg_Bak_Image>},
        {0x50041004, &createHandler<Msg_Restore_Image>},
        {0x50040003, &createHandler<Msg_Bak_Button>},
        {0x50041003, &createHandler<Msg_Restore_Button>},
        {0x50040002, &createHandler<Msg_Bak_Page>},
        {0x50041002, &createHandler<Msg_Restore_Page>},
        {0x50050005, &createHandler<Msg_Status_Terminal>},
        {0x50050006, &createHandler<Msg_Status_Switch>},
        {0x4001000d, &createHandler<Msg_Restore_ZQV>},
        {0x4001000e, &createHandler<Msg_Restore_Terminal>},
        {0x4001000f, &createHandler<Msg_Restore_Switch>},
        {0x4001000a, &createHandler<Msg_Bak_ZQV>},
        {0x4001000b, &createHandler<Msg_Bak_Terminal>},
        {0x4001000c, &createHandler<Msg_Bak_Switch>},
        {0x40010031, &createHandler<Msg_Bak_Timer_Contrl>},
        {0x40010032, &createHandler<Msg_Restore_Timer_Control>},
    };
    // Returns a reference to the one static instance, so every caller sees the same entries.
    return table;
}

void makeMediaFolders()
{
    // At every connection, so a folder removed while the host runs comes back.
    const QString appDir = SysEnvironment::instance()->appDir();
    // A failure to make a folder is only logged with the multimedia path; the function returns
    // nothing, so the connection is not stopped by it.
    if (!MediaStore(appDir).makeFolders())
        qWarning().noquote() << QStringLiteral("无法创建多媒体文件夹：") << appDir + QStringLiteral("/multimedia");
}

bool install()
{
    // Runs before the table is registered, so the clearing comes before any connection this table
    // serves; it reports no result, so it cannot make install() fail.
    MediaStore(SysEnvironment::instance()->appDir()).removeLeftovers();
    // The folder hook goes in as a plain function pointer; install() returns exactly what
    // setHandlerTable returns.
    return Tcp_MessagePush_Session::setHandlerTable(entries(), &makeMediaFolders);
}

}  // namespace HostHandlerTable
