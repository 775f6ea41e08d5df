/*
 * Reads the master's reply frames byte by byte, however the input is split: a head, then a payload
 * of the length the head gives, then a tail holding a checksum and the frame's type again. A frame
 * gets its role once its first eight head bytes are in. It is held whole for the awaited request's
 * parseReply, streamed to the request's reply hooks, or passed over. headComplete and
 * frameComplete settle the role and judge the frame, and startFrame readies the next one. A frame
 * that does not line up takes the stream out of step, and from then on every byte is only counted
 * as stale until reset().
 */
#include "reply_stream.h"

#include "basemessage2.h"

#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <cstring>

ReplyStream::ReplyStream()
{
    startFrame();
}

void ReplyStream::reset()
{
    // A streamed reply cut by a new connection drops what it wrote. m_request itself is kept, so a
    // wait still running stays set across the reset.
    if (m_sinkOpen && m_request)
        m_request->replyCut();
    startFrame();
    m_held.clear();
    m_inStep = true;
}

void ReplyStream::await(BaseMessage2* request, quint32 seq)
{
    // Only the request and the counters change; a frame already under way keeps its role. A frame
    // is identified just once, when its eighth head byte arrives, so a frame whose first eight
    // bytes came before this call is passed over even if it matches.
    m_request = request;
    m_seq = seq;
    m_awaitedBytes = 0;
    m_skippedSameType = 0;
}

void ReplyStream::endAwait()
{
    if (m_request && m_role != Role::Passed) {
        // Cut off: whatever is still to come of this frame is passed over.
        if (m_sinkOpen)
            m_request->replyCut();
        m_sinkOpen = false;
        m_role = Role::Passed;
    }
    // Held bytes of an unfinished reply are dropped. With m_request null, the rest of that frame's
    // bytes count as stale.
    m_held.clear();
    m_request = nullptr;
    m_awaitedBytes = 0;
}

quint64 ReplyStream::takeStaleBytes()
{
    const quint64 bytes = m_staleBytes;
    m_staleBytes = 0;
    return bytes;
}

void ReplyStream::startFrame()
{
    m_part = Part::Head;
    m_role = Role::Passed;
    m_identified = false;
    m_sinkOpen = false;
    m_headHave = 0;
    m_tailHave = 0;
    m_payloadLeft = 0;
    m_frame = FrameCodec::Frame();
}

void ReplyStream::loseStep()
{
    // The frame state is left as it is; feed counts every later byte as stale until reset() starts
    // a fresh frame.
    m_inStep = false;
    m_held.clear();
}

int ReplyStream::feed(const char* data, std::size_t size)
{
    int result = BaseMessage2::kNeedMore;
    while (size > 0) {
        if (!m_inStep) {
            m_staleBytes += size;
            break;
        }
        // Whether these bytes belong to the awaited reply, as far as its head tells yet.
        bool awaited = m_request && m_role != Role::Passed;
        std::size_t used = 0;
        int decided = BaseMessage2::kNeedMore;
        switch (m_part) {
        case Part::Head:
            used = std::min(size, std::size_t(FrameCodec::kReplyHeadSize - m_headHave));
            std::memcpy(m_head + m_headHave, data, used);
            m_headHave += int(used);
            // The first four head bytes are the type and the next four the sequence number, both
            // little-endian.
            if (!m_identified && m_headHave >= 8) {
                m_identified = true;
                if (m_request && qFromLittleEndian<quint32>(m_head) == m_request->getType()
                    && qFromLittleEndian<quint32>(m_head + 4) == m_seq)
                    m_role = Role::Held;  // settled once the whole head is in
            }
            // Recomputed after identification, so this piece's bytes count toward awaitedBytes
            // once the head has matched.
            awaited = m_request && m_role != Role::Passed;
            if (m_headHave == FrameCodec::kReplyHeadSize)
                decided = headComplete();
            break;
        case Part::Payload:
            // The checksum runs over the payload alone. A held frame keeps the payload after its
            // head; a streamed one hands it on only while its sink is open, that is, after an OK
            // status.
            used = std::size_t(std::min<quint64>(size, m_payloadLeft));
            m_sum = FrameCodec::continueChecksum(m_sum, data, used);
            if (m_role == Role::Held && !m_held.append(data, used)) {
                qDebug().noquote() << QStringLiteral("接收中控主机数据失败：内存不足");
                // When the held copy cannot grow, the frame is passed over instead and is judged
                // at its end like any other passed frame.
                m_held.clear();
                m_role = Role::Passed;
            } else if (m_role == Role::Streamed && m_sinkOpen) {
                m_request->replyBytes(data, used);
            }
            m_payloadLeft -= used;
            if (m_payloadLeft == 0)
                m_part = Part::Tail;
            break;
        case Part::Tail:
            used = std::min(size, std::size_t(FrameCodec::kReplyTailSize - m_tailHave));
            std::memcpy(m_tail + m_tailHave, data, used);
            if (m_role == Role::Held && !m_held.append(data, used)) {
                m_held.clear();
                m_role = Role::Passed;
            }
            m_tailHave += int(used);
            if (m_tailHave == FrameCodec::kReplyTailSize)
                decided = frameComplete();
            break;
        }
        // Bytes of a frame passed over while a request is awaited count neither as awaited nor as
        // stale.
        if (awaited)
            m_awaitedBytes += used;
        else if (!m_request)
            m_staleBytes += used;
        data += used;
        size -= used;
        if (decided != BaseMessage2::kNeedMore) {
            // The wait is decided; what follows is passed over.
            result = decided;
            // Clearing m_request makes the rest of this buffer stale: a 100-byte feed whose reply
            // ends at byte 60 adds 40 stale bytes.
            m_request = nullptr;
        }
    }
    return result;
}

int ReplyStream::headComplete()
{
    FrameCodec::readReplyHead(m_head, m_frame);
    const bool awaited = m_request && m_role != Role::Passed;
    // With a length beyond the limit, the payload's end is unknown, so the stream goes out of
    // step; a waiting request gets kTailMismatch.
    if (m_frame.length > FrameCodec::kMaxPayloadLength) {
        if (awaited)
            qDebug().noquote() << QStringLiteral(" ===============消息长度超出范围%1 ").arg(m_frame.length);
        loseStep();
        return m_request ? BaseMessage2::kTailMismatch : BaseMessage2::kNeedMore;
    }
    m_payloadLeft = m_frame.length;
    // Seeds the running checksum with its value for no data, which continueChecksum then extends
    // piece by piece.
    m_sum = FrameCodec::checksum(nullptr, 0);
    // A zero-length frame goes straight to its tail.
    m_part = m_payloadLeft > 0 ? Part::Payload : Part::Tail;
    if (!awaited)
        return BaseMessage2::kNeedMore;
    if (m_request->streamsReply()) {
        m_role = Role::Streamed;
        // A refusal carries no file: nothing is begun, the frame is still read to its end.
        m_sinkOpen = m_frame.status == BaseMessage2::kStatusOk;
        if (m_sinkOpen)
            m_request->replyBegins(m_frame.length);
    } else {
        m_role = Role::Held;
        m_held.clear();
        // The head is held together with payload and tail, so parseReply gets the whole frame; if
        // the head cannot be held, the frame is passed over.
        if (!m_held.append(m_head, FrameCodec::kReplyHeadSize))
            m_role = Role::Passed;
    }
    return BaseMessage2::kNeedMore;
}

int ReplyStream::frameComplete()
{
    // The tail's first eight bytes are the sender's checksum and the next four the frame's type,
    // both little-endian.
    m_frame.receivedChecksum = qFromLittleEndian<quint64>(m_tail);
    m_frame.tail = qFromLittleEndian<quint32>(m_tail + 8);
    m_frame.computedChecksum = m_sum;
    int decided = BaseMessage2::kNeedMore;
    switch (m_role) {
    case Role::Passed:
        // A passed frame is sound only when its tail repeats its head's type and the checksums
        // agree; only then can the next byte be trusted to start a frame.
        if (m_frame.tail == m_frame.type && m_frame.receivedChecksum == m_frame.computedChecksum) {
            if (m_request) {
                m_request->noteSkippedFrame(m_frame.type);
                if (m_frame.type == m_request->getType())
                    ++m_skippedSameType;
            }
        } else {
            qDebug().noquote() << QStringLiteral(" ===============跳过的%1类型帧尾部或校验码不对，其后的数据无法对齐 ")
                                      .arg(m_frame.type, 0, 16);
            loseStep();
            if (m_request)
                decided = BaseMessage2::kTailMismatch;
        }
        break;
    case Role::Held:
        // parseReply's result decides the wait; its kTailMismatch also takes the stream out of
        // step.
        decided = m_request->parseReply(m_held);
        m_held.clear();
        if (decided == BaseMessage2::kTailMismatch)
            loseStep();
        break;
    case Role::Streamed: {
        using Result = FrameCodec::Reader::Result;
        // The tail is checked first, so a frame wrong in both tail and checksum reports
        // TailMismatch. begun tells the request whether replyBegins was called, which it was not
        // for a refused status.
        const Result result = m_frame.tail != m_request->getType()                      ? Result::TailMismatch
                              : m_frame.receivedChecksum != m_frame.computedChecksum ? Result::ChecksumMismatch
                                                                                       : Result::Complete;
        const bool begun = m_sinkOpen;
        m_sinkOpen = false;
        decided = m_request->streamedReplyEnded(m_frame, result, begun);
        if (result == Result::TailMismatch)
            loseStep();
        break;
    }
    }
    startFrame();
    return decided;
}
