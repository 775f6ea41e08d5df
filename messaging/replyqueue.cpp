/*
 * Holds one connection's pending output as a deque of entries; each entry is either a byte range
 * [begin, end) or a file stream. m_bytes counts every unsent byte, including each stream's
 * remaining file and its tail, and m_streams counts the streams. For byte entries the sender calls
 * frontBytes and then consumed. For a stream entry it calls consumed with each piece's size, then
 * endFrontStream once the file is done.
 */
#include "replyqueue.h"

#include "framecodec.h"

ReplyQueue::ReplyQueue() = default;

ReplyQueue::~ReplyQueue() = default;

void ReplyQueue::append(QByteArray bytes, qint64 size)
{
    // Only the first `size` bytes are counted, and `end` is set to that size, so bytes past it are
    // never handed out.
    m_bytes += size;
    m_entries.push_back({std::move(bytes), 0, size, nullptr});
}

void ReplyQueue::append(std::unique_ptr<FileStream> stream)
{
    // The file's remainder and the tail are counted up front. Pieces subtract the file bytes as
    // they go, and the tail subtracts its own bytes once it is sent as a byte entry.
    m_bytes += stream->unsent() + FrameCodec::kReplyTailSize;
    ++m_streams;
    m_entries.push_back({QByteArray(), 0, 0, std::move(stream)});
}

FileStream* ReplyQueue::frontStream() const
{
    return m_entries.empty() ? nullptr : m_entries.front().stream.get();
}

const char* ReplyQueue::frontBytes(qint64* size) const
{
    // The front is read without a check, so the caller must first see that the queue is not empty
    // and that frontStream is null.
    const Entry& entry = m_entries.front();
    *size = entry.end - entry.begin;
    return entry.bytes.constData() + entry.begin;
}

void ReplyQueue::consumed(qint64 count)
{
    Entry& entry = m_entries.front();
    m_bytes -= count;
    if (entry.stream) {
        // A stream's piece is consumed whole, and the entry stays at the front until
        // endFrontStream replaces it.
        Q_ASSERT(count == entry.stream->pieceSize());
        entry.stream->pieceSent();
        return;
    }
    entry.begin += count;
    // A partial write only advances begin; the entry is dropped when begin reaches end.
    if (entry.begin == entry.end)
        m_entries.pop_front();
}

std::unique_ptr<FileStream> ReplyQueue::endFrontStream()
{
    Entry& entry = m_entries.front();
    Q_ASSERT(entry.stream && entry.stream->finished());
    std::unique_ptr<FileStream> stream = std::move(entry.stream);
    --m_streams;
    // The tail was counted with the stream.
    QByteArray tail = stream->tail();
    // The tail takes the stream's place at the front, so it goes out before anything queued
    // behind.
    entry = Entry{tail, 0, tail.size(), nullptr};
    return stream;
}

std::vector<std::unique_ptr<FileStream>> ReplyQueue::takeStreamsAndClear()
{
    std::vector<std::unique_ptr<FileStream>> streams;
    for (Entry& entry : m_entries) {
        if (entry.stream)
            streams.push_back(std::move(entry.stream));
    }
    clear();
    return streams;
}

void ReplyQueue::clear()
{
    m_entries.clear();
    m_bytes = 0;
    m_streams = 0;
}

qint64 ReplyQueue::backlog() const
{
    const FileStream* stream = frontStream();
    const qint64 waiting = stream ? m_streams - 1 : m_streams;
    // Example: the front stream has 1000 file bytes unsent, followed by 200 bytes and a second
    // stream with 3000 unsent, with tail size T. The backlog is then 200 + 3000 + T + 512.
    return (stream ? m_bytes - stream->unsent() - FrameCodec::kReplyTailSize : m_bytes) + waiting * kStreamWeight;
}
