#pragma once

#include "framecodec.h"

#include <QtGlobal>

#include <cstddef>

class BaseMessage2;

// The slave link's reader of the master's reply frames, kept across exchanges so that every
// exchange starts at a frame boundary. A frame is known by its head: the one whose type and
// sequence number are the awaited request's is its reply; every other one (a late reply to a
// request given up, whatever its type) is passed over as its bytes arrive, never held, and must
// end sound (its tail names its own type, its checksum is right) for the frames behind it to be
// trusted. The awaited reply is held whole and given to the request's parseReply, unless the
// request takes its payload as it arrives (a file download), which then holds nothing.
class ReplyStream
{
public:
    ReplyStream();

    // A new connection: the next byte starts a frame.
    void reset();
    // False once a frame did not line up (wrong tail, bad checksum of a frame passed over, an
    // impossible length): where the next frame starts is unknown until reset().
    bool inStep() const { return m_inStep; }

    // Starts waiting for the reply with this sequence number to the request.
    void await(BaseMessage2* request, quint32 seq);
    // Ends the wait, whether the reply came or not. A reply partly read is cut off (a streamed
    // one drops what it wrote) and the rest of its frame is passed over as it arrives.
    void endAwait();

    // Takes the bytes, all of them: BaseMessage2::kNeedMore until the awaited reply has been read
    // whole, then parseReply's result for it; a frame passed over that turns out unsound ends the
    // wait with kTailMismatch. Bytes behind the reply are passed over as frames, or dropped when
    // out of step.
    int feed(const char* data, std::size_t size);

    // Bytes of the awaited reply taken so far in this wait.
    quint64 awaitedBytes() const { return m_awaitedBytes; }
    // Sound frames of the awaited request's own type passed over in this wait: answers to other
    // requests of that type.
    int skippedSameType() const { return m_skippedSameType; }
    // Bytes taken while no reply was awaited (or after it), since the last call.
    quint64 takeStaleBytes();

private:
    enum class Part { Head, Payload, Tail };
    enum class Role { Passed, Held, Streamed };

    void startFrame();
    // Returns the exchange's result when this frame decides it, else kNeedMore.
    int headComplete();
    int frameComplete();
    void loseStep();

    BaseMessage2* m_request = nullptr;
    quint32 m_seq = 0;
    bool m_inStep = true;

    Part m_part = Part::Head;
    Role m_role = Role::Passed;
    bool m_identified = false;
    bool m_sinkOpen = false;
    char m_head[FrameCodec::kReplyHeadSize];
    int m_headHave = 0;
    char m_tail[FrameCodec::kReplyTailSize];
    int m_tailHave = 0;
    FrameCodec::Frame m_frame;
    quint64 m_payloadLeft = 0;
    quint64 m_sum = 0;
    FrameCodec::Reader m_held{FrameCodec::Kind::Reply};

    quint64 m_awaitedBytes = 0;
    quint64 m_staleBytes = 0;
    int m_skippedSameType = 0;
};
