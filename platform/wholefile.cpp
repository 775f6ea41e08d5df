#include "wholefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace WholeFile {

namespace {

// Names already taken (by a file or by someone's link) are passed over; this many tries is
// plenty for names of 48 random bits.
constexpr int kNameTries = 16;

bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

QString systemError(int code)
{
    return qt_error_string(code);
}

// Created exclusively: an existing file or link under the new name fails the open, nothing is
// followed. -1 with errno set when no name could be had.
int createBeside(const QString& path, QByteArray* created)
{
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const QString suffix = QString::number(QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFFFull, 36);
        const QByteArray name = QFile::encodeName(path + QLatin1Char('.') + suffix);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *created = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(qMin<qint64>(size, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

bool write(const QString& path, const char* data, qint64 size, QString* error)
{
    if (QFileInfo(path).fileName().isEmpty())
        return fail(error, QStringLiteral("no file name in %1").arg(path));
    QByteArray temporary;
    const int fd = createBeside(path, &temporary);
    if (fd < 0)
        return fail(error, systemError(errno));
    bool ok = writeAll(fd, data, size) && ::fsync(fd) == 0;
    int code = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    // rename() replaces a link or file under the name itself and fails on a directory.
    if (ok && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        return fail(error, systemError(code));
    }
    return true;
}

}  // namespace WholeFile
