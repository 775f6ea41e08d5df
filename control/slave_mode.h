#pragma once

#include <QString>
#include <QThread>

#include <memory>

class Command_Dispatch;
class HallControl;
class Helper_Message_Push_Slave;
class Media_Folder_Sync;
class SysEnvironment;

// The slave side of a Quorvane: the MMCM commands by which an outside tool makes it talk to its
// master host, and the start and end of the link thread.
namespace SlaveMode {

// The media-folder synchronisation's code.
constexpr quint32 kSyncCode = 0x10010001;

// The hex text an MMCM command arrives as: "MMCM", the code most significant byte first, "##".
QString commandText(quint32 code);

// Adds the MMCM rows to the dispatcher. The hello ends the program when the link cannot write
// to its master (a keep-alive service starts it again, from scratch). Returns the synchronisation
// the sync row starts, which the rows keep.
std::shared_ptr<Media_Folder_Sync> installCommands(Command_Dispatch& dispatch, SysEnvironment* env,
                                                   Helper_Message_Push_Slave* link);

// Start-up: the commands into hall control's dispatcher, the removal of cut-off downloads'
// temporary files, then the link thread.
void start(HallControl* hallControl, QThread::Priority priority);
// The end of the program: a running synchronisation gives up and the link's thread stops, each
// within about timeoutMs; false when one did not.
bool stop(int timeoutMs);

}  // namespace SlaveMode
