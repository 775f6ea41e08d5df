#pragma once

#include <QString>
#include <QThread>

class Command_Dispatch;
class HallControl;
class Helper_Message_Push_Slave;
class SysEnvironment;

// The slave side of a Quorvane: the MMCM commands by which an outside tool makes it talk to its
// master host, and the start and end of the link thread.
namespace SlaveMode {

// The media-folder synchronisation's code.
constexpr quint32 kSyncCode = 0x10010001;

// The hex text an MMCM command arrives as: "MMCM", the code most significant byte first, "##".
QString commandText(quint32 code);

// Adds the MMCM rows to the dispatcher. The hello ends the program when the link cannot write
// to its master (a keep-alive service starts it again, from scratch).
void installCommands(Command_Dispatch& dispatch, SysEnvironment* env, Helper_Message_Push_Slave* link);

// Start-up: the commands into hall control's dispatcher, then the link thread.
void start(HallControl* hallControl, QThread::Priority priority);
// The end of the program: the link's thread stops within about timeoutMs; false when it did not.
bool stop(int timeoutMs);

}  // namespace SlaveMode
