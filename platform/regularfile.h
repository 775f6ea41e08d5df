#pragma once

#include <QByteArray>
#include <QString>

namespace RegularFile {

// The MD5 of what stands under the path, as lower-case hex, when it is a regular file (reached
// through a link or not) that reads to the end; false for anything else: a FIFO, a device, a
// directory, a socket, nothing. The open never waits, and only a regular file is read, so no
// such name can hold the caller up.
bool md5Hex(const QString& path, QByteArray* md5);

}  // namespace RegularFile
