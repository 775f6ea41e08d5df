#pragma once

#include "basemessage2.h"
#include "message_io.h"
#include "sysenvironment.h"

#include <QVector>

// The requests of the slave link: the hello and the heartbeat, the configuration upload and the
// four restores (the media lists and file downloads are in slave_media.h), and the one table of
// request types that commands, follow-ups and the link's start create them from.
namespace SlaveRequests {

constexpr quint32 kHello = 0x30010001;
constexpr quint32 kUploadConfig = 0x30010002;
constexpr quint32 kRestoreBaseConfig = 0x30010003;
constexpr quint32 kRestoreForwardConfig = 0x30010004;
constexpr quint32 kRestoreKeyboadConfig = 0x30010005;
constexpr quint32 kRestoreMouseConfig = 0x30010006;
constexpr quint32 kPptList = 0x30010007;
constexpr quint32 kVideoList = 0x30010008;
constexpr quint32 kPictureList = 0x30010009;
constexpr quint32 kRarList = 0x3001000A;
constexpr quint32 kPptDownload = 0x3001000B;
constexpr quint32 kVideoDownload = 0x3001000C;
constexpr quint32 kPictureDownload = 0x3001000D;
constexpr quint32 kRarDownload = 0x3001000E;

// A new request of that type with its frame built, ready for Append; null for a type that is
// not built from the settings alone (file downloads) or not known.
BaseMessage2* create(quint32 type, Helper_Message_Push_Slave* link);

// Types that an outside command may ask the link to send: hello to RAR list, in code order.
QVector<quint32> commandTypes();

// Update-flag bits of a reply and the request each one asks for, in the order they are queued.
struct FollowUp
{
    quint32 bit;
    quint32 type;
};
const QVector<FollowUp>& followUps();

// The payload of a request whose message is this slave's own address alone: the restores and the
// media lists.
template <typename Message>
QByteArray ownAddressPayload(const OwnCard& card)
{
    Message message;
    message.set_ipv4(card.ipv4);
    return MessageIo::toBytes(message);
}

// Sets the request's type and packs such a message, for the card the request goes from.
template <typename Message>
void packOwnAddress(BaseMessage2& request, quint32 type)
{
    request.setType(type);
    request.packNamingThisPc(&ownAddressPayload<Message>);
}

}  // namespace SlaveRequests

// The hello: what this PC is and can do. The reply carries the terminal's settings; pending
// updates in its flags are fetched, and with none this slave backs its configuration up.
class Msg_Authorization : public BaseMessage2
{
    Q_OBJECT
public:
    using BaseMessage2::BaseMessage2;
    void buildRequest();
    int handle(QByteArray& payload) override;

private:
    QByteArray payloadFor(const OwnCard& card) const;
};

// Keep-alive request: the time in seconds as 4 bytes; its frame is built at construction.
class Msg_Heartbeat : public BaseMessage2
{
    Q_OBJECT
public:
    explicit Msg_Heartbeat(Helper_Message_Push_Slave* link);
    int handle(QByteArray& payload) override;
};

// Sends this slave's forward, keyboard and mouse tables and its base settings to the master.
class Msg_Upload_Config : public BaseMessage2
{
    Q_OBJECT
public:
    using BaseMessage2::BaseMessage2;
    void buildRequest();
    int handle(QByteArray& payload) override;

private:
    QByteArray payloadFor(const OwnCard& card) const;
};

// Fetches the master's copy of this slave's base settings and applies it.
class Msg_Restore_BaseConfig : public BaseMessage2
{
    Q_OBJECT
public:
    using BaseMessage2::BaseMessage2;
    void buildRequest();
    int handle(QByteArray& payload) override;
signals:
    void init_config_ui();
    void Initialization_Multimedia();
};

// The three table restores replace T_Forward, T_Keyboad or T_Mouse with the master's copy.
class Msg_Restore_ForwardConfig : public BaseMessage2
{
    Q_OBJECT
public:
    using BaseMessage2::BaseMessage2;
    void buildRequest();
    int handle(QByteArray& payload) override;
signals:
    void Initialization_tv_serial();
    void Initialization_Multimedia();
};

class Msg_Restore_KeyboadConfig : public BaseMessage2
{
    Q_OBJECT
public:
    using BaseMessage2::BaseMessage2;
    void buildRequest();
    int handle(QByteArray& payload) override;
signals:
    void Initialization_tv_keyboad();
    void Initialization_Multimedia();
};

class Msg_Restore_MouseConfig : public BaseMessage2
{
    Q_OBJECT
public:
    using BaseMessage2::BaseMessage2;
    void buildRequest();
    int handle(QByteArray& payload) override;
signals:
    void Initialization_tv_mouse();
    void Initialization_Multimedia();
};
