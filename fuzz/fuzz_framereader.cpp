// Feeds arbitrary bytes, in arbitrary chunks, to the frame reader and checks it against the
// stream it was given: every frame it reports must be exactly the bytes it consumed, and what
// it keeps buffered must be exactly what it has not reported or discarded.
#include "framecodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using FrameCodec::Frame;
using FrameCodec::Reader;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: frame kind, a small or the real length bound, and the chunking seed.
    const uint8_t mode = data[0];
    ++data;
    --size;
    const bool request = (mode & 1) == 0;
    const quint64 maxPayload = (mode & 2) ? 64 : FrameCodec::kMaxPayloadLength;
    const size_t overhead = request ? FrameCodec::kRequestOverhead : FrameCodec::kReplyOverhead;

    Reader reader(request ? FrameCodec::Kind::Request : FrameCodec::Kind::Reply, maxPayload);
    std::vector<char> stream;  // everything fed so far
    size_t consumed = 0;       // stream offset of the reader's first buffered byte
    size_t chunkSeed = mode >> 2;

    size_t at = 0;
    while (at < size) {
        size_t chunk = 1 + (chunkSeed * 7919 + at) % 97;
        if (chunk > size - at)
            chunk = size - at;
        reader.append(reinterpret_cast<const char*>(data + at), chunk);
        stream.insert(stream.end(), data + at, data + at + chunk);
        at += chunk;
        chunkSeed = chunkSeed * 31 + chunk;

        for (;;) {
            Frame frame;
            const Reader::Result result = reader.next(frame);
            if (result == Reader::Result::NeedMore)
                break;
            if (result == Reader::Result::TailMismatch || result == Reader::Result::TooLong) {
                check(result != Reader::Result::TooLong || frame.length > maxPayload);
                consumed = stream.size();
                check(reader.bufferedSize() == 0);
                continue;
            }
            const size_t total = frame.length + overhead;
            check(frame.length <= maxPayload);
            check(consumed + total <= stream.size());
            QByteArray rebuilt;
            if (request)
                FrameCodec::appendRequestFrame(rebuilt, frame.sessionId, frame.type, frame.seq,
                                               frame.payload, int(frame.length));
            else
                FrameCodec::appendReplyFrame(rebuilt, frame.type, frame.seq, frame.updateFlags,
                                             frame.status, frame.payload, int(frame.length));
            check(size_t(rebuilt.size()) == total);
            const char* original = stream.data() + consumed;
            const size_t checksumAt = total - 12;
            if (result == Reader::Result::Complete) {
                check(std::memcmp(rebuilt.constData(), original, total) == 0);
            } else {
                check(std::memcmp(rebuilt.constData(), original, checksumAt) == 0);
                check(std::memcmp(rebuilt.constData() + checksumAt, original + checksumAt, 8) != 0);
                check(frame.receivedChecksum != frame.computedChecksum);
            }
            consumed += total;
        }
        check(reader.bufferedSize() == stream.size() - consumed);
    }
    return 0;
}
