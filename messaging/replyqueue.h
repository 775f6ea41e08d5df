#ifndef REPLYQUEUE_H
#define REPLYQUEUE_H

#include "filestream.h"

#include <QByteArray>

#include <deque>
#include <memory>
#include <vector>

// The reply bytes of one connection not yet handed to its socket, in order: stretches of byte
// arrays, and files being sent as the end of a reply, with the count of bytes they still hold.
class ReplyQueue
{
public:
    ReplyQueue();
    ~ReplyQueue();
    ReplyQueue(const ReplyQueue&) = delete;
    ReplyQueue& operator=(const ReplyQueue&) = delete;

    // The first `size` bytes of the array; the queue keeps a share of it until they are out.
    void append(QByteArray bytes, qint64 size);
    // The stream's file and the frame's tail after it.
    void append(std::unique_ptr<FileStream> stream);

    bool isEmpty() const { return m_entries.empty(); }
    // The stream at the front; null when the front is bytes or the queue is empty.
    FileStream* frontStream() const;
    // The front bytes still to go; only when the front is no stream.
    const char* frontBytes(qint64* size) const;

    // `count` bytes at the front have been handed to the socket: of the front bytes, or of the
    // front stream's pending piece.
    void consumed(qint64 count);
    // The front stream has sent its whole file: the frame's tail takes its place, and the stream
    // is handed back.
    std::unique_ptr<FileStream> endFrontStream();
    // Takes every stream out of the queue, in order, with everything else dropped.
    std::vector<std::unique_ptr<FileStream>> takeStreamsAndClear();
    void clear();

    // Every byte queued, the files' and tails' included, less what the front stream has still to
    // send of its file: what waits behind it. Each stream behind the front one also counts
    // kStreamWeight, so that tiny downloads are bounded by what they hold as large replies are.
    qint64 backlog() const;

    // About what a stream waiting in the queue holds besides its file's bytes: the stream, its
    // file's name, whom to tell of a fault, its place in the queue.
    static constexpr qint64 kStreamWeight = 512;

private:
    struct Entry
    {
        QByteArray bytes;
        qint64 begin;
        qint64 end;
        std::unique_ptr<FileStream> stream;
    };

    std::deque<Entry> m_entries;
    qint64 m_bytes = 0;
    qint64 m_streams = 0;
};

#endif  // REPLYQUEUE_H
