/*
 * Encodes and decodes the two little-endian frame layouts and computes their Adler-32 checksums.
 * The builders append the head, payload, checksum and repeated type into a caller's buffer. A
 * streaming sender uses the head and tail builders separately and feeds its pieces through
 * continueChecksum. Reader keeps one malloc'ed buffer with a begin/end window: append and
 * appendFrom fill the end, and next() examines a whole frame at the front, checks its length bound
 * and tail type, computes its checksum and consumes it.
 */
#include "framecodec.h"

#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace FrameCodec {

namespace {

// Buffer capacity kept between frames; a huge frame should not pin its memory for the rest of
// the connection.
constexpr std::size_t kKeptCapacity = std::size_t(1) << 20;

// Writes the bytes in little-endian order whatever the host's order, so a frame reads the same on
// any machine.
template <typename T>
void appendLe(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

template <typename T>
T readLe(const char* at)
{
    return qFromLittleEndian<T>(at);
}

#if defined(__x86_64__)
// Adler-32 over 32-byte blocks with AVX2, several times zlib's speed: a streamed download takes
// its checksum on the way, and this is most of what it costs beyond the copies. Both sums are
// reduced at least every 5552 bytes, as zlib does, so no lane overflows. Returns the sum so far
// and leaves the bytes after the last whole block to zlib.
__attribute__((target("avx2"))) int horizontalSum(__m256i lanes)
{
    // Folds the eight 32-bit lanes: the upper half is added to the lower, then two shuffles add
    // neighbouring and then opposite pairs, leaving the total in lane 0.
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm_cvtsi128_si32(sum);
}

__attribute__((target("avx2"))) uLong adler32Blocks(uLong adler, const unsigned char*& data, std::size_t& size)
{
    constexpr quint64 kBase = 65521;
    constexpr std::size_t kBlock = 32;
    constexpr std::size_t kBlocksPerReduction = 5552 / kBlock;
    // Adler-32 keeps the byte sum in its low 16 bits and the running sum of those sums in its high
    // 16 bits.
    quint64 s1 = adler & 0xFFFF;
    quint64 s2 = adler >> 16;
    // Only whole 32-byte blocks are summed here, and size is left holding the remainder for zlib:
    // 100 bytes give 3 blocks and leave 4.
    std::size_t blocks = size / kBlock;
    size -= blocks * kBlock;
    // Weights run from 32 down to 1. The first byte of a block is counted into s2 once for each of
    // the 32 positions from it to the block's end; the last byte is counted once.
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    while (blocks > 0) {
        // At most 173 blocks (5536 bytes) per pass, so the 32-bit lanes are reduced modulo 65521
        // before they can overflow.
        const std::size_t n = std::min(blocks, kBlocksPerReduction);
        blocks -= n;
        // The byte sums of the blocks before each block, summed: each block adds 32 times them to s2.
        __m256i before = zero;
        __m256i sum1 = zero;
        __m256i sum2 = zero;
        for (std::size_t i = 0; i < n; ++i) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
            // Updated before sum1 takes this block, so that it gathers only the byte sums of the
            // blocks ahead of it.
            before = _mm256_add_epi32(before, sum1);
            // The absolute difference from zero sums each group of eight bytes into a 64-bit lane,
            // giving four partial byte sums per block.
            sum1 = _mm256_add_epi32(sum1, _mm256_sad_epu8(bytes, zero));
            // maddubs multiplies each byte by its weight and adds pairs into 16-bit lanes (at most
            // 255·63 = 16065, which fits); madd with ones widens those pairs into 32-bit lanes.
            sum2 = _mm256_add_epi32(sum2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
            data += kBlock;
        }
        // Every earlier block's bytes count 32 more times into s2 for each later block, hence
        // before shifted left by 5.
        sum2 = _mm256_add_epi32(sum2, _mm256_slli_epi32(before, 5));
        // s2 also gains s1, as it stood before this pass, once per byte of the pass (32·n times),
        // which is why s2 is updated before s1.
        s2 = (s2 + s1 * kBlock * n + quint32(horizontalSum(sum2))) % kBase;
        s1 = (s1 + quint32(horizontalSum(sum1))) % kBase;
    }
    return uLong(s1 | (s2 << 16));
}
#endif

}  // namespace

quint64 checksum(const char* data, std::size_t size)
{
    // Starts from zlib's initial Adler-32 value, so checksum(d) equals continueChecksum over the
    // same bytes split in any way.
    return continueChecksum(adler32(0L, Z_NULL, 0), data, size);
}

quint64 continueChecksum(quint64 previous, const char* data, std::size_t size)
{
    uLong sum = uLong(previous);
#if defined(__x86_64__)
    // The CPU check runs once per process; without AVX2, every byte goes through zlib.
    static const bool vectors = __builtin_cpu_supports("avx2");
    if (vectors) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // Advances bytes and shrinks size past the whole blocks it summed, so the loop below takes
        // only the remainder.
        sum = adler32Blocks(sum, bytes, size);
        data = reinterpret_cast<const char*>(bytes);
    }
#endif
    // adler32() takes a 32-bit count; feed larger inputs in pieces.
    constexpr std::size_t kStep = 1u << 30;
    while (size > 0) {
        const std::size_t piece = std::min(size, kStep);
        sum = adler32(sum, reinterpret_cast<const Bytef*>(data), uInt(piece));
        data += piece;
        size -= piece;
    }
    // Only the low 32 bits carry the Adler-32 value; the wire field is 64 bits wide.
    return quint64(sum & 0xFFFFFFFFu);
}

void appendRequestFrame(QByteArray& out, quint64 sessionId, quint32 type, quint32 seq,
                        const char* payload, int length)
{
    // A negative length is sent as an empty payload, so the length field and the bytes appended
    // agree.
    length = std::max(length, 0);
    out.reserve(out.size() + kRequestOverhead + length);
    appendLe<quint64>(out, sessionId);
    appendLe<quint32>(out, type);
    appendLe<quint32>(out, seq);
    appendLe<quint32>(out, quint32(length));
    out.append(payload, length);
    // The type is written again after the checksum; Reader::take compares this copy with the
    // head's type and discards its whole buffer when they differ.
    appendLe<quint64>(out, checksum(payload, std::size_t(length)));
    appendLe<quint32>(out, type);
}

QByteArray requestFrame(quint64 sessionId, quint32 type, quint32 seq, const QByteArray& payload)
{
    QByteArray out;
    appendRequestFrame(out, sessionId, type, seq, payload.constData(), payload.size());
    return out;
}

void appendReplyHead(QByteArray& out, quint32 type, quint32 seq, quint32 updateFlags, quint16 status,
                     int length)
{
    appendLe<quint32>(out, type);
    appendLe<quint32>(out, seq);
    appendLe<quint32>(out, updateFlags);
    appendLe<quint16>(out, status);
    appendLe<quint32>(out, quint32(std::max(length, 0)));
}

void appendReplyTail(QByteArray& out, quint32 type, const char* payload, int length)
{
    appendReplyTail(out, type, checksum(payload, std::size_t(std::max(length, 0))));
}

void appendReplyTail(QByteArray& out, quint32 type, quint64 payloadChecksum)
{
    appendLe<quint64>(out, payloadChecksum);
    appendLe<quint32>(out, type);
}

void appendReplyFrame(QByteArray& out, quint32 type, quint32 seq, quint32 updateFlags,
                      quint16 status, const char* payload, int length)
{
    length = std::max(length, 0);
    out.reserve(out.size() + kReplyOverhead + length);
    appendReplyHead(out, type, seq, updateFlags, status, length);
    out.append(payload, length);
    appendReplyTail(out, type, payload, length);
}

QByteArray replyFrame(quint32 type, quint32 seq, quint32 updateFlags, quint16 status,
                      const QByteArray& payload)
{
    QByteArray out;
    appendReplyFrame(out, type, seq, updateFlags, status, payload.constData(), payload.size());
    return out;
}

// The 2-byte status places the length at offset 14 and makes the head 18 bytes long.
void readReplyHead(const char* head, Frame& frame)
{
    frame.type = readLe<quint32>(head);
    frame.seq = readLe<quint32>(head + 4);
    frame.updateFlags = readLe<quint32>(head + 8);
    frame.status = readLe<quint16>(head + 12);
    frame.length = readLe<quint32>(head + 14);
}

Reader::Reader(Kind kind, quint64 maxPayloadLength)
    : m_kind(kind), m_maxPayloadLength(maxPayloadLength)
{
}

Reader::~Reader()
{
    std::free(m_data);
}

void Reader::release()
{
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
    m_begin = m_end = 0;
}

char* Reader::reserveTail(std::size_t size)
{
    // Example: capacity 8192, begin 5000, end 6000 and 3000 new bytes. The tail lacks room, but
    // 5000 consumed bytes are at least the 1000 live ones and 4000 bytes fit, so the live bytes
    // move to the front and the write starts at 1000.
    const std::size_t live = m_end - m_begin;
    if (m_end + size <= m_capacity)
        return m_data + m_end;
    // Moving the live bytes is paid for by the consumed bytes in front of them, which keeps the
    // total work linear; otherwise grow geometrically.
    if (m_begin >= live && live + size <= m_capacity) {
        if (live > 0)
            std::memmove(m_data, m_data + m_begin, live);
        m_begin = 0;
        m_end = live;
        return m_data + m_end;
    }
    // The new capacity is the largest of double the old, what this write needs, and 4096.
    const std::size_t capacity = std::max({m_capacity * 2, m_end + size, std::size_t(4096)});
    char* grown = static_cast<char*>(std::realloc(m_data, capacity));
    // A failed realloc leaves the old block allocated and unchanged, so the caller can report
    // failure with nothing lost.
    if (!grown)
        return nullptr;
    m_data = grown;
    m_capacity = capacity;
    return m_data + m_end;
}

bool Reader::append(const char* data, std::size_t size)
{
    // An empty append never allocates.
    if (size == 0)
        return true;
    char* at = reserveTail(size);
    if (!at)
        return false;
    std::memcpy(at, data, size);
    m_end += size;
    return true;
}

qint64 Reader::appendFrom(QIODevice* device)
{
    qint64 total = 0;
    for (;;) {
        // Reads what the device reports as available, and repeats while each read fills the whole
        // request, since more bytes may have arrived meanwhile.
        const qint64 available = device->bytesAvailable();
        if (available <= 0)
            return total;
        char* at = reserveTail(std::size_t(available));
        if (!at)
            return -1;
        const qint64 got = device->read(at, available);
        // An error after some bytes were taken still returns their count, so bytes already
        // buffered are not reported as lost.
        if (got < 0)
            return total > 0 ? total : -1;
        m_end += std::size_t(got);
        total += got;
        // A short read means the device is drained for now.
        if (got < available)
            return total;
    }
}

void Reader::clear()
{
    m_begin = m_end = 0;
    if (m_capacity > kKeptCapacity)
        release();
}

Reader::Result Reader::next(Frame& frame)
{
    return take(frame, true, 0);
}

Reader::Result Reader::next(Frame& frame, quint32 expectedTail)
{
    return take(frame, false, expectedTail);
}

Reader::Result Reader::peek(Frame& frame, std::size_t& total) const
{
    const bool request = m_kind == Kind::Request;
    const std::size_t overhead = request ? kRequestOverhead : kReplyOverhead;
    const std::size_t available = m_end - m_begin;
    if (available < overhead)
        return Result::NeedMore;

    const char* p = m_data + m_begin;
    std::size_t payloadOffset;
    frame = Frame();
    if (request) {
        frame.sessionId = readLe<quint64>(p);
        frame.type = readLe<quint32>(p + 8);
        frame.seq = readLe<quint32>(p + 12);
        frame.length = readLe<quint32>(p + 16);
        payloadOffset = 20;
    } else {
        readReplyHead(p, frame);
        payloadOffset = kReplyHeadSize;
    }

    // The length is checked before the body is waited for, so an announced length over the bound
    // is refused at once instead of growing the buffer toward it.
    if (frame.length > m_maxPayloadLength)
        return Result::TooLong;
    // The sum is taken in 64 bits, so a length near 2^32 cannot wrap it.
    if (quint64(available) < quint64(frame.length) + overhead)
        return Result::NeedMore;

    const std::size_t length = frame.length;
    total = length + overhead;
    frame.payload = p + payloadOffset;
    // The checksum and the repeated type sit at fixed offsets right after the payload.
    frame.receivedChecksum = readLe<quint64>(p + payloadOffset + length);
    frame.tail = readLe<quint32>(p + payloadOffset + length + 8);
    return Result::Complete;
}

void Reader::consume(std::size_t size)
{
    // An emptied buffer rewinds to offset 0, so the next append writes from the start without
    // moving anything.
    m_begin += size;
    if (m_begin == m_end)
        m_begin = m_end = 0;
}

Reader::Result Reader::take(Frame& frame, bool ownTail, quint32 expectedTail)
{
    std::size_t total = 0;
    const Result peeked = peek(frame, total);
    if (peeked == Result::NeedMore) {
        if (m_end == m_begin) {
            m_begin = m_end = 0;
            // The caller is done with the last frame by now; let a huge one's memory go.
            if (m_capacity > kKeptCapacity)
                release();
        }
        return Result::NeedMore;
    }
    if (peeked == Result::TooLong) {
        clear();
        return Result::TooLong;
    }
    // next(frame) compares the tail with the frame's own type; next(frame, expectedTail) compares
    // it with the type the caller passes.
    if (frame.tail != (ownTail ? frame.type : expectedTail)) {
        frame.payload = nullptr;
        clear();
        return Result::TailMismatch;
    }

    // Computed before consume(), which only moves offsets, so frame.payload still points at the
    // bytes it was taken over.
    frame.computedChecksum = checksum(frame.payload, frame.length);
    consume(total);
    // A checksum mismatch still consumes the frame, so the reader can go on with the next one.
    return frame.receivedChecksum == frame.computedChecksum ? Result::Complete
                                                            : Result::ChecksumMismatch;
}

}  // namespace FrameCodec
