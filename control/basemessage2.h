#pragma once

#include "framecodec.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <cstddef>
#include <functional>

class Helper_Message_Push_Slave;
class QHostAddress;
class SysEnvironment;

// This PC as the master sees it on a connection: the connection's local address and the MAC of
// the card that holds it.
struct OwnCard
{
    quint32 ipv4 = 0;
    QString mac;

    // The address as text; empty without an IPv4 one.
    QString address() const;

    // The card that holds the address, with SysEnvironment::cardMac's fall-backs.
    static OwnCard forAddress(const QHostAddress& address);
    // The card a connection goes from, by the connection's local address. Over loopback (the
    // master is this PC) that is no card's: the address is then the PC's first (localIpv4()),
    // the MAC the first running card's.
    static OwnCard forConnection(const QHostAddress& localAddress);
    // Before any connection: the PC's first address and the card that holds it.
    static OwnCard ofThisPc();

    bool operator==(const OwnCard& other) const
    {
        return ipv4 == other.ipv4 && mac == other.mac;
    }
    bool operator!=(const OwnCard& other) const { return !(*this == other); }
};

// One request of the slave link to its master host, and the exchange around it: the creator
// builds the request frame and hands the object to the link, which writes the frame, gives the
// reply to parseReply and then deletes the object. Each subclass is one request type; its
// handle() is the reply handler.
class BaseMessage2 : public QObject
{
    Q_OBJECT
public:
    // parseReply's results.
    static constexpr int kNeedMore = 0;
    static constexpr int kReplyRead = 1;
    static constexpr int kTailMismatch = -1;
    static constexpr int kChecksumMismatch = -2;
    static constexpr quint16 kStatusOk = 200;

    explicit BaseMessage2(Helper_Message_Push_Slave* link);
    ~BaseMessage2() override;

    void setType(const quint32& type) { m_type = type; }
    quint32 getType() const { return m_type; }
    quint32 getSeq() const { return m_seq; }
    void setSeq(quint32 seq) { m_seq = seq; }
    quint16 getStatus() const { return m_status; }
    void setStatus(quint16 status) { m_status = status; }
    quint32 updateFlags() const { return m_updateFlags; }
    void setUpdateFlags(quint32 flags) { m_updateFlags = flags; }
    quint64 sessionId() const { return m_sessionId; }
    void setSessionId(quint64 id) { m_sessionId = id; }
    Helper_Message_Push_Slave* link() const { return m_link; }

    // Appends one request frame for the payload. Its sequence number is the link's next one, so
    // that a late reply to an earlier request of the same type is never taken for this one's.
    void packRequest(const QByteArray& payload);
    // A request whose payload names this PC (its address, its card) is packed from a maker of
    // that payload: first for ofThisPc(), then again by the link for the card of the connection it
    // goes on (buildFor), so a request made while the network was down, or kept and sent again,
    // names the card it goes from.
    using CardPayload = std::function<QByteArray(const OwnCard& card)>;
    void packNamingThisPc(CardPayload payload);
    // Rebuilds the frame for this card when the request names this PC and named another; the
    // sequence number stays. The link calls it right before each write, with the card it looks up
    // for the connection then.
    void buildFor(const OwnCard& card);
    // The card the frame names (replies that echo the address are compared with it).
    const OwnCard& ownCard() const { return m_card; }
    QByteArray requestFrame() const { return m_requestFrame; }
    // The sequence number the request frame carries; its reply carries it back.
    quint32 requestSeq() const { return m_requestSeq; }

    // Takes this request's reply from the front of the reader: kNeedMore while the frame is
    // incomplete; kReplyRead once it was read whole (its handler ran only when the master answered
    // 200); kTailMismatch for a tail other than the request's type or a length no frame can have;
    // kChecksumMismatch for a payload that fails its checksum. The link hands it only bytes of
    // this reply (ReplyStream passes the others over).
    int parseReply(FrameCodec::Reader& reader);

    // A request whose reply is too large to hold (a file download) takes its payload as it
    // arrives instead: replyBegins when the head of a 200 reply is in, replyBytes for each piece,
    // then replyEnds once the frame is whole (keep: the frame's tail and checksum held) or
    // replyCut when the exchange ends before that.
    virtual bool streamsReply() const { return false; }
    virtual void replyBegins(quint64 length) { Q_UNUSED(length) }
    virtual void replyBytes(const char* data, std::size_t size) { Q_UNUSED(data) Q_UNUSED(size) }
    virtual void replyEnds(bool keep) { Q_UNUSED(keep) }
    virtual void replyCut() {}
    // The end of a streamed reply, logged and checked as parseReply does; same results.
    int streamedReplyEnded(const FrameCodec::Frame& frame, FrameCodec::Reader::Result result, bool begun);

    // The frames of other types passed over during the exchange so far, the first
    // kSkippedTypesKept of their types (each once, in the order first seen) and whether there were
    // more: the link logs them in one line per exchange, however many came.
    static constexpr int kSkippedTypesKept = 10;
    void noteSkippedFrame(quint32 type);
    int skippedFrames() const { return m_skippedFrames; }
    const QVector<quint32>& skippedTypes() const { return m_skippedTypes; }
    bool moreSkippedTypes() const { return m_moreSkippedTypes; }

    // Queues the requests the reply's update flags name, bit by bit in the table's order.
    void requestFollowUps();

    // The reply handler; payload is valid only during the call. The result is not used.
    virtual int handle(QByteArray& payload) = 0;

signals:
    void changeStatusTip(const QString& tip);

protected:
    SysEnvironment* settings;

private:
    // Logs the reply's head and checks; kReplyRead when the frame is sound.
    int checkReply(const FrameCodec::Frame& frame, FrameCodec::Reader::Result result);

    quint64 m_sessionId = FrameCodec::kNoSession;
    quint32 m_seq;
    quint32 m_requestSeq = 0;
    quint32 m_type = 0;
    quint16 m_status = 0;
    quint32 m_updateFlags = 0;
    QByteArray m_requestFrame;
    CardPayload m_cardPayload;
    OwnCard m_card;
    Helper_Message_Push_Slave* m_link;
    int m_skippedFrames = 0;
    QVector<quint32> m_skippedTypes;
    bool m_moreSkippedTypes = false;
};
