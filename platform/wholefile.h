#pragma once

#include <QString>
#include <QtGlobal>

// Files that arrive over the network, written whole or not at all: the bytes go to a new file of
// their own in the same folder, reach the disk, and only then is that file renamed onto the name.
// The name itself is never opened, so whatever stands there (a symbolic link planted at any
// moment included) is replaced, never written through, and stays as it was until the rename.
namespace WholeFile {

// False with the reason in *error when any step failed (a directory under the name included);
// what was there before is then kept and nothing is left behind.
bool write(const QString& path, const char* data, qint64 size, QString* error = nullptr);

}  // namespace WholeFile
