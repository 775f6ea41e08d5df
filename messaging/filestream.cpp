#include "filestream.h"

#include "framecodec.h"

#include <QFile>

#include <atomic>

namespace {

std::atomic<int> g_underWay{0};

// One piece per stream under way makes a turn of all of them about kTurnBytes.
qint64 nextPieceSize()
{
    return qBound(FileStream::kMinPiece, FileStream::kTurnBytes / qMax(1, g_underWay.load()), FileStream::kMaxPiece);
}

}  // namespace

QString FileStream::faultText(Result result)
{
    switch (result) {
    case Result::Unopenable:
        return QStringLiteral("多媒体文件轮到发送时无法打开，关闭连接：");
    case Result::Shorter:
        return QStringLiteral("多媒体文件发送中变短，关闭连接：");
    case Result::Longer:
        return QStringLiteral("多媒体文件发送中变长，关闭连接：");
    case Result::ReadFailed:
        return QStringLiteral("多媒体文件发送中读取失败，关闭连接：");
    case Result::PeerGone:
        return QStringLiteral("多媒体文件发送中连接断开：");
    case Result::Piece:
    case Result::End:
        break;
    }
    return QString();
}

FileStream::FileStream(std::unique_ptr<QFile> file, qint64 size, quint64 sum, quint32 type, CutShort cutShort)
    : m_file(std::move(file)), m_size(size), m_left(size), m_sum(sum), m_type(type), m_cutShort(std::move(cutShort))
{
    if (m_file->isOpen())
        ++g_underWay;
}

FileStream::~FileStream()
{
    closeFile();
}

void FileStream::closeFile()
{
    if (!m_file->isOpen())
        return;
    m_file->close();
    --g_underWay;
}

void FileStream::release()
{
    Q_ASSERT(m_left == m_size && m_ready == 0);
    closeFile();
}

bool FileStream::isOpen() const
{
    return m_file->isOpen();
}

FileStream::Result FileStream::open()
{
    if (!m_file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Result::Unopenable;
    ++g_underWay;
    // The reply's head promised this size; a file replaced or cut since cannot keep it.
    const qint64 size = m_file->size();
    if (size < m_size)
        return Result::Shorter;
    if (size > m_size)
        return Result::Longer;
    return Result::Piece;
}

FileStream::Result FileStream::readPiece()
{
    if (m_ready > 0)
        return Result::Piece;
    if (m_left == 0)
        return Result::End;
    if (!m_file->isOpen()) {
        const Result opened = open();
        if (opened != Result::Piece)
            return opened;
    }
    const qint64 size = qMin(m_left, nextPieceSize());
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
        closeFile();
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

QString FileStream::fileName() const
{
    return m_file->fileName();
}

QString FileStream::openError() const
{
    return m_file->errorString();
}

void FileStream::reportCutShort(Result fault)
{
    if (!m_cutShort)
        return;
    const CutShort report = std::move(m_cutShort);
    m_cutShort = nullptr;
    report(fault, fileName());
}
