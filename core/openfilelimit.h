#pragma once

#include <QtGlobal>

// Every connection to the host holds a descriptor and a download under way one more, so the
// usual soft limit of 1024 open files, not the machine, would cap how many clients are served.
namespace OpenFileLimit {

// Raises the process's soft limit on open files to its hard limit; when that fails, logs the
// limit still in force. Returns the soft limit in force afterwards (0 when it cannot be read).
quint64 raiseToHard();

}  // namespace OpenFileLimit
