/*
 * Computes a file's MD5 by first checking with stat that the name is a regular file, then opening
 * it without blocking and comparing the opened descriptor's device and inode with that first look
 * before any byte is read. It reads sequentially in fixed pieces through one heap buffer and
 * writes the hex digest to *md5 only on success, so a cancel or read error leaves *md5 untouched.
 */
#include "regularfile.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RegularFile {

namespace {

// One mebibyte per read, small enough that the int cast in addData never truncates.
constexpr size_t kPiece = 1 << 20;

}  // namespace

bool md5Hex(const QString& path, QByteArray* md5, const std::atomic<bool>* cancel)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat named;
    if (::stat(name.constData(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The name may have been swapped between the look and the open.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev
        || opened.st_ino != named.st_ino) {
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // In pieces: a video may be far larger than memory should hold.
    const std::unique_ptr<char[]> piece(new char[kPiece]);
    QCryptographicHash hash(QCryptographicHash::Md5);
    bool ok = true;
    for (;;) {
        // Checked before each read, so a cancel takes effect within one piece.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const ssize_t got = ::read(fd, piece.get(), kPiece);
        if (got == 0)
            break;
        if (got < 0) {
            // A read interrupted by a signal is retried rather than taken as failure.
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        hash.addData(piece.get(), int(got));
    }
    ::close(fd);
    if (ok)
        *md5 = hash.result().toHex();
    return ok;
}

}  // namespace RegularFile
