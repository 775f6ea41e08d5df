#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

namespace RegularFile {

// The MD5 of what stands under the path, as lower-case hex, when it is a regular file (reached
// through a link or not) that reads to the end; false for anything else: a FIFO, a device, a
// directory, a socket, nothing. The name is looked at before anything is opened, so nothing but
// a regular file is ever opened (opening some devices acts: a watchdog arms, a tape rewinds); the
// open never waits, and what was opened is checked again. Reads in pieces, and gives up (false)
// once *cancel is set.
bool md5Hex(const QString& path, QByteArray* md5, const std::atomic<bool>* cancel = nullptr);

}  // namespace RegularFile
