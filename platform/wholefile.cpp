#include "wholefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <cerrno>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WholeFile {

namespace {

// Names already taken (by a file or by someone's link) are passed over; this many tries is
// plenty for names of 82 random bits.
constexpr int kNameTries = 16;
// ".quorvane-" + 16 of [0-9a-z] + ".part": 31 bytes whatever the name written, hidden, and of a
// form no person gives a file, so the clean-up can tell the program's own files from the user's.
constexpr char kPrefix[] = ".quorvane-";
constexpr int kPrefixSize = int(sizeof(kPrefix)) - 1;
constexpr int kRandomChars = 16;
constexpr char kSuffix[] = ".part";
constexpr int kNameSize = kPrefixSize + kRandomChars + int(sizeof(kSuffix)) - 1;

QByteArray temporaryName()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QByteArray name(kPrefix);
    for (int i = 0; i < kRandomChars; ++i)
        name += digits[QRandomGenerator::global()->bounded(36)];
    return name + kSuffix;
}

// The temporary files this process is filling, by device and inode, so that a clean-up running
// beside a write (a synchronisation beside a download) never takes its file away.
using FileId = std::pair<dev_t, ino_t>;

QMutex& inProgressLock()
{
    static QMutex lock;
    return lock;
}

std::set<FileId>& inProgress()
{
    static std::set<FileId> files;
    return files;
}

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
// followed. Registered as in progress before any clean-up can see it. -1 with errno set when no
// name could be had.
int createBeside(const QString& path, QByteArray* created, FileId* id)
{
    const QString folder = QFileInfo(path).path();
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const QByteArray name = QFile::encodeName(folder) + '/' + temporaryName();
        QMutexLocker locker(&inProgressLock());
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat status;
            if (::fstat(fd, &status) != 0) {
                const int code = errno;
                ::close(fd);
                ::unlink(name.constData());
                errno = code;
                return -1;
            }
            *id = FileId(status.st_dev, status.st_ino);
            inProgress().insert(*id);
            *created = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

void finished(const FileId& id)
{
    QMutexLocker locker(&inProgressLock());
    inProgress().erase(id);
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
    Writer writer(path);
    return writer.open(error) && writer.append(data, size, error) && writer.commit(error);
}

Writer::Writer(const QString& path) : m_path(path) {}

Writer::~Writer()
{
    abandon();
}

bool Writer::open(QString* error)
{
    abandon();
    if (QFileInfo(m_path).fileName().isEmpty())
        return fail(error, QStringLiteral("no file name in %1").arg(m_path));
    FileId id;
    m_fd = createBeside(m_path, &m_temporary, &id);
    if (m_fd < 0)
        return fail(error, systemError(errno));
    m_device = id.first;
    m_inode = id.second;
    m_written = 0;
    return true;
}

bool Writer::append(const char* data, qint64 size, QString* error)
{
    if (m_fd < 0)
        return fail(error, QStringLiteral("not open: %1").arg(m_path));
    if (!writeAll(m_fd, data, size)) {
        const int code = errno;
        abandon();
        return fail(error, systemError(code));
    }
    m_written += size;
    return true;
}

bool Writer::commit(QString* error)
{
    if (m_fd < 0)
        return fail(error, QStringLiteral("not open: %1").arg(m_path));
    bool ok = ::fsync(m_fd) == 0;
    int code = ok ? 0 : errno;
    if (::close(m_fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    m_fd = -1;
    // rename() replaces a link or file under the name itself and fails on a directory.
    if (ok && ::rename(m_temporary.constData(), QFile::encodeName(m_path).constData()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok)
        ::unlink(m_temporary.constData());
    finished(FileId(dev_t(m_device), ino_t(m_inode)));
    m_temporary.clear();
    return ok || fail(error, systemError(code));
}

void Writer::abandon()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_temporary.constData());
    finished(FileId(dev_t(m_device), ino_t(m_inode)));
    m_temporary.clear();
}

bool isTemporaryName(const QByteArray& fileName)
{
    if (fileName.size() != kNameSize || !fileName.startsWith(kPrefix) || !fileName.endsWith(kSuffix))
        return false;
    for (int i = kPrefixSize; i < kPrefixSize + kRandomChars; ++i) {
        const char c = fileName.at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

bool isTemporaryName(const QString& fileName)
{
    return fileName.size() == kNameSize && isTemporaryName(fileName.toLatin1());
}

int removeLeftovers(const QString& folder)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return 0;
    const int dirFd = ::dirfd(dir);
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!isTemporaryName(name))
            continue;
        QMutexLocker locker(&inProgressLock());
        struct stat status;
        if (::fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)
            || inProgress().count(FileId(status.st_dev, status.st_ino)) != 0)
            continue;
        const QString path = folder + QLatin1Char('/') + QFile::decodeName(name);
        if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
            qDebug().noquote() << QStringLiteral("删除中断写入留下的临时文件：") << path;
        } else {
            qWarning().noquote() << QStringLiteral("无法删除中断写入留下的临时文件：") << path << systemError(errno);
        }
    }
    ::closedir(dir);
    return removed;
}

}  // namespace WholeFile
