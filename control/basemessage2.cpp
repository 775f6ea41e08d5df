/*
 * Implements the base of the requests sent over a Helper_Message_Push_Slave link, and OwnCard,
 * which names one of this PC's network cards inside a payload. A request is packed once with a
 * sequence number from the link. packNamingThisPc also keeps a payload builder, so buildFor can
 * rebuild the frame with the same sequence for the card the connection really uses. Replies go
 * through parseReply or streamedReplyEnded, and both use checkReply to record the frame's
 * sequence, status and update flags. Only an intact reply with an OK status reaches handle.
 * requestFollowUps then queues one request for each update flag that is set.
 */
#include "basemessage2.h"

#include "helper_message_push_slave.h"
#include "slave_requests.h"
#include "sysenvironment.h"

#include <QDebug>
#include <QHostAddress>

OwnCard OwnCard::forAddress(const QHostAddress& address)
{
    OwnCard card;
    card.ipv4 = address.toIPv4Address();
    card.mac = SysEnvironment::cardMac(address);
    return card;
}

OwnCard OwnCard::forConnection(const QHostAddress& localAddress)
{
    // On a loopback connection the local address names no real card, so the card is taken from
    // SysEnvironment::firstAddressCard instead.
    if (!localAddress.isLoopback())
        return forAddress(localAddress);
    const SysEnvironment::ThisPcCard first = SysEnvironment::firstAddressCard(localAddress);
    return {first.ipv4, first.mac};
}

QString OwnCard::address() const
{
    // An ipv4 of 0 stands for no address and gives the empty text rather than 0.0.0.0.
    return ipv4 == 0 ? QString() : QHostAddress(ipv4).toString();
}

OwnCard OwnCard::ofThisPc()
{
    const SysEnvironment::ThisPcCard first = SysEnvironment::firstAddressCard();
    return {first.ipv4, first.mac};
}

// The sequence starts from the link's message counter, or from 0 without a link, so that
// packRequest continues from there.
BaseMessage2::BaseMessage2(Helper_Message_Push_Slave* link)
    : settings(SysEnvironment::instance()),
      m_seq(quint32(link ? link->messageCounter() : 0)),
      m_link(link)
{
}

BaseMessage2::~BaseMessage2() = default;

void BaseMessage2::packRequest(const QByteArray& payload)
{
    // With a link, the number comes from nextSequence. Without one it is the last number plus one,
    // so the first request without a link gets 1.
    m_seq = m_link ? m_link->nextSequence() : m_seq + 1;
    // Kept apart from m_seq because checkReply overwrites m_seq with each reply's sequence, while
    // buildFor has to reuse the request's.
    m_requestSeq = m_seq;
    FrameCodec::appendRequestFrame(m_requestFrame, m_sessionId, m_type, m_seq, payload.constData(), payload.size());
}

void BaseMessage2::packNamingThisPc(CardPayload payload)
{
    m_cardPayload = std::move(payload);
    // First packed for this PC's first card; buildFor can replace it once the connection's own
    // card is known.
    m_card = OwnCard::ofThisPc();
    packRequest(m_cardPayload(m_card));
}

void BaseMessage2::buildFor(const OwnCard& card)
{
    // Nothing is rebuilt for a request that has no payload builder, or when the card is already
    // the one packed.
    if (!m_cardPayload || card == m_card)
        return;
    m_card = card;
    const QByteArray payload = m_cardPayload(m_card);
    // The frame must be cleared first: appendRequestFrame appends, so without this the old frame
    // would stay in front of the new one.
    m_requestFrame.clear();
    FrameCodec::appendRequestFrame(m_requestFrame, m_sessionId, m_type, m_requestSeq, payload.constData(),
                                   payload.size());
}

void BaseMessage2::noteSkippedFrame(quint32 type)
{
    // Every skipped frame is counted, but only kSkippedTypesKept distinct types are listed. Any
    // further new type only sets m_moreSkippedTypes.
    ++m_skippedFrames;
    if (m_skippedTypes.contains(type))
        return;
    if (m_skippedTypes.size() < kSkippedTypesKept)
        m_skippedTypes.append(type);
    else
        m_moreSkippedTypes = true;
}

int BaseMessage2::parseReply(FrameCodec::Reader& reader)
{
    FrameCodec::Frame frame;
    const FrameCodec::Reader::Result result = reader.next(frame, m_type);
    // The buffer ends inside a frame: nothing is recorded and the reply is not handled yet.
    if (result == FrameCodec::Reader::Result::NeedMore)
        return kNeedMore;
    if (result == FrameCodec::Reader::Result::TooLong) {
        // Nothing after such a header lines up with a frame again; the reader has dropped it all.
        qDebug().noquote() << QStringLiteral(" ===============消息长度超出范围%1 ").arg(frame.length);
        return kTailMismatch;
    }
    const int checked = checkReply(frame, result);
    // A refused reply returns kReplyRead without reaching handle. Tail and checksum failures are
    // passed on as checkReply returned them.
    if (checked != kReplyRead || m_status != kStatusOk)
        return checked;
    // The handler reads the payload in place; a large reply is not copied here.
    QByteArray payload = QByteArray::fromRawData(frame.payload, int(frame.length));
    handle(payload);
    return kReplyRead;
}

int BaseMessage2::streamedReplyEnded(const FrameCodec::Frame& frame, FrameCodec::Reader::Result result, bool begun)
{
    const int checked = checkReply(frame, result);
    // replyEnds runs only when the streamed reply had begun, and it is told whether the frame
    // checked out.
    if (begun)
        replyEnds(checked == kReplyRead);
    return checked;
}

int BaseMessage2::checkReply(const FrameCodec::Frame& frame, FrameCodec::Reader::Result result)
{
    // The reply's sequence replaces m_seq even when the frame is rejected further down.
    m_seq = frame.seq;
    qDebug().noquote() << QStringLiteral(
                              " ===============当前消息类型是：%1，协议中的消息类型是：%2，消息序号是：%3 ，消息实际长度是%4字节")
                              .arg(m_type, 0, 16)
                              .arg(frame.type, 0, 16)
                              .arg(frame.seq, 0, 16)
                              .arg(quint64(frame.length) + FrameCodec::kReplyOverhead);
    // Update flags and status are taken before the tail and checksum checks, so a damaged frame
    // still leaves its values in these members.
    m_updateFlags = frame.updateFlags;
    m_status = frame.status;
    if (result == FrameCodec::Reader::Result::TailMismatch) {
        qDebug().noquote()
            << QStringLiteral(" ===============消息尾部%1不等于消息类型%2 ").arg(frame.tail, 0, 16).arg(m_type, 0, 16);
        return kTailMismatch;
    }
    qDebug().noquote() << QStringLiteral("校验码是:") << frame.receivedChecksum << QStringLiteral(" ====消息长度是===== ")
                       << frame.length << QStringLiteral("消息尾部是") << m_type << QStringLiteral("计算校验码是:")
                       << frame.computedChecksum;
    if (result == FrameCodec::Reader::Result::ChecksumMismatch) {
        qDebug().noquote() << QStringLiteral(" ===============校验不正确================== ") << frame.receivedChecksum
                           << QStringLiteral("不等于") << frame.computedChecksum;
        return kChecksumMismatch;
    }
    if (m_status != kStatusOk) {
        // A refusal carries no data: handling it would blank settings, tables, lists and files.
        qDebug().noquote() << QStringLiteral("中控主机拒绝了请求%1，状态码%2，不处理").arg(m_type, 0, 16).arg(m_status);
    }
    return kReplyRead;
}

void BaseMessage2::requestFollowUps()
{
    // Each follow-up whose bit is set in the last reply's update flags gets a new request on the
    // same link. A null from create is skipped.
    for (const SlaveRequests::FollowUp& followUp : SlaveRequests::followUps()) {
        if (!(m_updateFlags & followUp.bit))
            continue;
        if (BaseMessage2* request = SlaveRequests::create(followUp.type, m_link))
            m_link->Append(request);
    }
}
