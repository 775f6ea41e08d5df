/*
 * Connects slave mode to the rest of the program. installCommands adds one dispatcher row for each
 * command type from SlaveRequests, plus the synchronisation row. start puts those rows into hall
 * control's dispatcher, begins the leftover cleanup and then starts the link thread. stop ends the
 * synchronisation first and the link second. The synchronisation made by start lives in a
 * function-local static, so stop can reach it; if stop runs before start, that static is empty and
 * only the link is stopped.
 */
#include "slave_mode.h"

#include "command_dispatch.h"
#include "hall_control.h"
#include "helper_message_push_slave.h"
#include "media_folder_sync.h"
#include "slave_requests.h"
#include "sysenvironment.h"

#include <QCoreApplication>
#include <QDebug>

#include <memory>

namespace SlaveMode {

namespace {

// The program's own synchronisation, ended with the program.
std::shared_ptr<Media_Folder_Sync>& started()
{
    // Empty until start() assigns it, which is why stop() checks it before using it.
    static std::shared_ptr<Media_Folder_Sync> sync;
    return sync;
}

}  // namespace

QString commandText(quint32 code)
{
    // Example: code 0x10010001 gives the fixed prefix, then "10010001", then the fixed suffix.
    // Code 0xA is padded to "0000000A", and toUpper keeps the hex letters capital.
    return QStringLiteral("4D4D434D") + QString::number(code, 16).rightJustified(8, QLatin1Char('0')).toUpper()
           + QStringLiteral("2323");
}

std::shared_ptr<Media_Folder_Sync> installCommands(Command_Dispatch& dispatch, SysEnvironment* env,
                                                   Helper_Message_Push_Slave* link)
{
    for (const quint32 type : SlaveRequests::commandTypes()) {
        if (type == SlaveRequests::kHello) {
            // Only the hello checks the link. When the link cannot write, the program exits with
            // status 0 instead of queueing a request that could not go out.
            dispatch.addRow(commandText(type), [link] {
                if (link->isWritable()) {
                    link->Append(SlaveRequests::create(SlaveRequests::kHello, link));
                    return;
                }
                qDebug().noquote() << QStringLiteral("与中控主机的连接不可写，程序退出以便重新连接");
                QCoreApplication::exit(0);
            });
        } else {
            // type is captured by value because the loop variable is reused on each pass.
            dispatch.addRow(commandText(type), [link, type] { link->Append(SlaveRequests::create(type, link)); });
        }
    }
    // One synchronisation object is shared by the sync row's lambda and the caller.
    auto sync = std::make_shared<Media_Folder_Sync>(env, link);
    // The row does nothing unless the multimedia flag is set; the hello's reply stores that flag.
    dispatch.addRow(commandText(kSyncCode), [env, sync] {
        if (env->getIs_multimedia_ff())
            sync->start();
    });
    return sync;
}

void start(HallControl* hallControl, QThread::Priority priority)
{
    Helper_Message_Push_Slave* link = Helper_Message_Push_Slave::instance();
    started() = installCommands(hallControl->dispatch(), SysEnvironment::instance(), link);
    // Called before link->start, so the cleanup begins before the link sends any request.
    started()->startLeftoverCleanup();
    link->start(priority);
}

bool stop(int timeoutMs)
{
    bool stopped = true;
    // The link is asked to stop even when the synchronisation timed out; the result is false if
    // either one failed.
    if (started() && !started()->stop(timeoutMs)) {
        qDebug().noquote() << QStringLiteral("媒体文件夹同步未能及时结束");
        stopped = false;
    }
    if (!Helper_Message_Push_Slave::instance()->stopLink(timeoutMs)) {
        qDebug().noquote() << QStringLiteral("从机连接线程未能及时结束");
        stopped = false;
    }
    return stopped;
}

}  // namespace SlaveMode
