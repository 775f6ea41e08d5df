#ifndef FRAMECODEC_H
#define FRAMECODEC_H

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>

class QIODevice;

// The two frames every framed link speaks (host server on 7123, internet link, slave link):
// request frames go from client to server, reply frames back. All integers little-endian.
//
//   request: session id (8) | type (4) | seq (4) | length L (4) | payload (L) | checksum (8) | type (4)
//   reply:   type (4) | seq (4) | update flags (4) | status (2) | length L (4) | payload (L) | checksum (8) | type (4)
//
// The checksum is the Adler-32 of the payload stored as an unsigned 64-bit number.
namespace FrameCodec {

// Session id a client sends until the server has given it one: words 0x5e6f0d0a, 0x1a2b3c4d.
constexpr quint64 kNoSession = Q_UINT64_C(0x1a2b3c4d5e6f0d0a);
constexpr quint32 kHeartbeatType = 0x70010000u;

constexpr int kRequestOverhead = 32;
constexpr int kReplyOverhead = 30;

// The largest payload a protobuf message can be serialized into (its sizes are ints). A frame that
// announces more cannot be valid; readers report it before buffering anything of its body.
constexpr quint64 kMaxPayloadLength = 0x7FFFFFFFu;

quint64 checksum(const char* data, std::size_t size);
// The checksum of bytes that follow those `sum` was taken over, for a payload sent in pieces.
quint64 continueChecksum(quint64 sum, const char* data, std::size_t size);

void appendRequestFrame(QByteArray& out, quint64 sessionId, quint32 type, quint32 seq,
                        const char* payload, int length);
QByteArray requestFrame(quint64 sessionId, quint32 type, quint32 seq, const QByteArray& payload);

void appendReplyFrame(QByteArray& out, quint32 type, quint32 seq, quint32 updateFlags,
                      quint16 status, const char* payload, int length);
// The same frame in three parts, for a sender that writes the payload from where it lies:
// the fields before the payload, then (after the payload) its checksum and the type again.
void appendReplyHead(QByteArray& out, quint32 type, quint32 seq, quint32 updateFlags, quint16 status,
                     int length);
void appendReplyTail(QByteArray& out, quint32 type, const char* payload, int length);
// The tail from the payload's checksum, taken as the payload went out.
void appendReplyTail(QByteArray& out, quint32 type, quint64 payloadChecksum);
constexpr int kReplyTailSize = 12;
QByteArray replyFrame(quint32 type, quint32 seq, quint32 updateFlags, quint16 status,
                      const QByteArray& payload);

enum class Kind { Request, Reply };

// One frame as read. For a request, sessionId is set and updateFlags/status are 0; for a reply
// the other way round. `payload` points into the reader's buffer and stays valid only until the
// reader is next used.
struct Frame
{
    quint64 sessionId = 0;
    quint32 type = 0;
    quint32 seq = 0;
    quint32 updateFlags = 0;
    quint16 status = 0;
    quint32 length = 0;
    const char* payload = nullptr;
    quint64 receivedChecksum = 0;
    quint64 computedChecksum = 0;
    quint32 tail = 0;
};

// The fields before a reply's payload, and a reader of them for a caller that takes a reply as
// its bytes arrive: fills type, seq, updateFlags, status and length, and leaves the rest.
constexpr int kReplyHeadSize = 18;
void readReplyHead(const char* head, Frame& frame);

// Receive buffer of one connection. Bytes are appended as they arrive and whole frames are
// taken from the front. Consumed bytes are skipped with an offset and compacted away only once
// they outweigh what is still buffered, so the work stays linear in the bytes received however
// the stream is chunked.
class Reader
{
public:
    enum class Result {
        NeedMore,          // no whole frame buffered yet
        Complete,          // `frame` is valid and has been consumed
        ChecksumMismatch,  // the frame has been consumed; the next one may be fine
        TailMismatch,      // the whole buffer has been discarded
        TooLong            // the announced length exceeds the maximum; the buffer has been discarded
    };

    explicit Reader(Kind kind, quint64 maxPayloadLength = kMaxPayloadLength);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // False when memory for the bytes could not be had; the buffer is then unchanged.
    bool append(const char* data, std::size_t size);
    // Reads everything the device has into the buffer; returns the count read, -1 on a read
    // error or when memory could not be had.
    qint64 appendFrom(QIODevice* device);

    // Checks the tail against the frame's own type.
    Result next(Frame& frame);
    // Checks the tail against a type the caller expects (the slave link matches its request).
    Result next(Frame& frame, quint32 expectedTail);

    void clear();
    std::size_t bufferedSize() const { return m_end - m_begin; }

private:
    Result take(Frame& frame, bool ownTail, quint32 expectedTail);
    // The frame at the front, consumed or not: NeedMore until it is buffered whole, TooLong for a
    // length over the bound, else Complete with `total` its size (the checksum not yet computed).
    Result peek(Frame& frame, std::size_t& total) const;
    void consume(std::size_t size);
    char* reserveTail(std::size_t size);

    void release();

    Kind m_kind;
    quint64 m_maxPayloadLength;
    // malloc'ed so that growing a large buffer can remap pages instead of copying them.
    char* m_data = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

}  // namespace FrameCodec

#endif  // FRAMECODEC_H
