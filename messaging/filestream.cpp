#include "filestream.h"

#include "framecodec.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFileOpen openRegularFile(const QString& path, QFile& file, qint64* size, QString* error)
{
    // Non-blocking, so that neither a FIFO without a writer nor a device waits here; the name is
    // not trusted: what it led to is checked once open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return RegularFileOpen::Failed;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return RegularFileOpen::NotRegular;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = file.errorString();
        return RegularFileOpen::Failed;
    }
    *size = qint64(info.st_size);
    return RegularFileOpen::Opened;
}

qint64 FileStream::pieceSize(int sendingStreams)
{
    // One piece per sending stream makes a turn of all of them about kTurnBytes.
    return qBound(kMinPiece, kTurnBytes / qMax(1, sendingStreams), kMaxPiece);
}

QString FileStream::faultText(Result result)
{
    switch (result) {
    case Result::Unopenable:
        return QStringLiteral("多媒体文件轮到发送时无法打开，关闭连接：");
    case Result::NotRegular:
        return QStringLiteral("多媒体文件轮到发送时已不是普通文件，关闭连接：");
    case Result::Shorter:
        return QStringLiteral("多媒体文件发送中变短，关闭连接：");
    case Result::Longer:
        return QStringLiteral("多媒体文件发送中变长，关闭连接：");
    case Result::ReadFailed:
        return QStringLiteral("多媒体文件发送中读取失败，关闭连接：");
    case Result::PeerGone:
        return QStringLiteral("多媒体文件发送中连接断开：");
    case Result::Abandoned:
        return QStringLiteral("前面的多媒体文件发送失败，此文件未发送：");
    case Result::ProgramEnded:
        return QStringLiteral("程序结束，多媒体文件未发送完：");
    case Result::Piece:
    case Result::End:
        break;
    }
    return QString();
}

FileStream::FileStream(std::unique_ptr<QFile> file, const QString& path, qint64 size, quint64 sum, quint32 type,
                       CutShort cutShort)
    : m_file(std::move(file)),
      m_path(path),
      m_size(size),
      m_left(size),
      m_sum(sum),
      m_type(type),
      m_cutShort(std::move(cutShort))
{
}

FileStream::~FileStream() = default;

void FileStream::release()
{
    Q_ASSERT(m_left == m_size && m_ready == 0);
    // The file object goes too: a connection may queue thousands of tiny downloads.
    m_file.reset();
}

bool FileStream::isOpen() const
{
    return m_file && m_file->isOpen();
}

FileStream::Result FileStream::open()
{
    qint64 size = 0;
    m_file = std::make_unique<QFile>();
    switch (openRegularFile(m_path, *m_file, &size, &m_openError)) {
    case RegularFileOpen::Opened:
        break;
    case RegularFileOpen::NotRegular:
        return Result::NotRegular;
    case RegularFileOpen::Failed:
        return Result::Unopenable;
    }
    // The reply's head promised this size; a file replaced or cut since cannot keep it.
    if (size < m_size)
        return Result::Shorter;
    if (size > m_size)
        return Result::Longer;
    return Result::Piece;
}

FileStream::Result FileStream::readPiece(qint64 size)
{
    if (m_ready > 0)
        return Result::Piece;
    if (m_left == 0)
        return Result::End;
    if (!isOpen()) {
        const Result opened = open();
        if (opened != Result::Piece)
            return opened;
    }
    size = qMin(m_left, size);
    if (m_piece.size() < size)
        m_piece.resize(int(size));
    const qint64 got = m_file->read(m_piece.data(), size);
    if (got < 0)
        return Result::ReadFailed;
    if (got == 0)
        return Result::Shorter;
    m_sum = FrameCodec::continueChecksum(m_sum, m_piece.constData(), std::size_t(got));
    m_left -= got;
    m_ready = got;
    if (m_left == 0) {
        // The last piece: the file must end here.
        char probe;
        const qint64 more = m_file->read(&probe, 1);
        if (more > 0)
            return Result::Longer;
        if (more < 0)
            return Result::ReadFailed;
        m_file.reset();
    }
    return Result::Piece;
}

void FileStream::pieceSent()
{
    m_ready = 0;
    // Nothing more to read: the buffer can go before the tail does.
    if (m_left == 0)
        m_piece = QByteArray();
}

QByteArray FileStream::tail() const
{
    QByteArray tail;
    FrameCodec::appendReplyTail(tail, m_type, m_sum);
    return tail;
}

void FileStream::reportCutShort(Result fault)
{
    if (!m_cutShort)
        return;
    const CutShort report = std::move(m_cutShort);
    m_cutShort = nullptr;
    report(fault, m_path);
}
