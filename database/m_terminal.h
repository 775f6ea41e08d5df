#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

// The host's in-memory record of one registered terminal, one per row of T_Terminal.
class M_Terminal : public QObject
{
    Q_OBJECT

public:
    // Media file types: they select a terminal's list and bit (type - 1) of its pending-update mask.
    enum FileType { PptFile = 1, VideoFile = 2, PictureFile = 3, RarFile = 4 };

    // Bits of the pending-update mask besides the four list bits (type - 1).
    static constexpr quint32 PptListBit = 0x1;
    static constexpr quint32 VideoListBit = 0x2;
    static constexpr quint32 PictureListBit = 0x4;
    static constexpr quint32 RarListBit = 0x8;
    static constexpr quint32 BaseConfigBit = 0x100;
    static constexpr quint32 ForwardConfigBit = 0x200;
    static constexpr quint32 KeyboadConfigBit = 0x400;
    static constexpr quint32 MouseConfigBit = 0x800;

    using MediaMap = QMap<QString, QByteArray>;

    explicit M_Terminal(QObject* parent = nullptr);
    ~M_Terminal() override;

    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }

    QString terminalName() const { return m_terminalName; }
    void setTerminalName(const QString& name) { m_terminalName = name; }

    QString mac() const { return m_mac; }
    void setMac(const QString& mac) { m_mac = mac; }

    QString ipv4Adress() const { return m_ipv4Adress; }
    void setIpv4Adress(const QString& address) { m_ipv4Adress = address; }

    QString statusName() const { return m_statusName; }
    void setStatusName(const QString& status) { m_statusName = status; }

    bool isActivate() const { return m_isActivate; }
    void setIsActivate(bool active) { m_isActivate = active; }

    QByteArray protoMultimediaControl() const { return m_protoMultimediaControl; }
    void setProtoMultimediaControl(const QByteArray& hello) { m_protoMultimediaControl = hello; }

    qint64 lastUpdateTime() const { return m_lastUpdateTime; }
    void setLastUpdateTime(qint64 seconds) { m_lastUpdateTime = seconds; }

    quint64 updateIdArray() const { return m_updateIdArray; }
    void setUpdateIdArray(quint64 mask) { m_updateIdArray = mask; }

    // Raise or clear one bit of the pending-update mask. The change is computed on the low
    // 32 bits and stored with the high half zero; the new mask is returned for the table write.
    quint32 raiseUpdateBits(quint32 bits);
    quint32 clearUpdateBits(quint32 bits);

    bool isOnline() const { return m_online; }
    void setOnline(bool online) { m_online = online; }

    // Set on the records of a terminal map rebuilt after a client replaced the terminal table
    // (SysEnvironment::reloadTerminalMap); false on records loaded at start. Whether the host
    // knows a terminal is decided by the terminal map, not by this flag.
    bool isRegistered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }

    quint32 ipv4() const { return m_ipv4; }
    void setIpv4(quint32 ipv4) { m_ipv4 = ipv4; }

    QString serialPortArray() const { return m_serialPortArray; }
    void setSerialPortArray(const QString& ports) { m_serialPortArray = ports; }

    quint32 screenW() const { return m_screenW; }
    void setScreenW(const quint32& width) { m_screenW = width; }
    quint32 screenH() const { return m_screenH; }
    void setScreenH(const quint32& height) { m_screenH = height; }
    quint32 version() const { return m_version; }
    void setVersion(const quint32& version) { m_version = version; }

    QByteArray pictureArray() const { return m_pictureArray; }
    QByteArray videoArray() const { return m_videoArray; }
    QByteArray pptArray() const { return m_pptArray; }
    QByteArray rarArray() const { return m_rarArray; }

    // Each stores the serialized list and, when the bytes are not empty, rebuilds the file-name
    // map from them (empty bytes leave the map as it is; bytes that do not parse empty it).
    void loadPictureArray(const QByteArray& list);
    void loadVideoArray(const QByteArray& list);
    void loadPptArray(const QByteArray& list);
    void loadRarArray(const QByteArray& list);

    // File name to MD5 digest bytes; callers edit them in place, then call rebuildMediaArray.
    MediaMap& pictureMap() { return m_pictureMap; }
    MediaMap& videoMap() { return m_videoMap; }
    MediaMap& pptMap() { return m_pptMap; }
    MediaMap& rarMap() { return m_rarMap; }
    const MediaMap& pictureMap() const { return m_pictureMap; }
    const MediaMap& videoMap() const { return m_videoMap; }
    const MediaMap& pptMap() const { return m_pptMap; }
    const MediaMap& rarMap() const { return m_rarMap; }

    // By file type 1 to 4; null / empty for any other type.
    MediaMap* mediaMap(int fileType);
    QByteArray mediaArray(int fileType) const;
    bool loadMediaArray(int fileType, const QByteArray& list);

    // After the map of a type was edited: serialize the map (ascending file name) as the type's
    // list message, load it back and raise the type's bit. False for a type outside 1 to 4.
    // The caller then stores mediaArray(type) and the mask with Helper_Sql::updateTerminalMediaArray.
    bool rebuildMediaArray(int fileType);

    static QByteArray serializeMediaMap(int fileType, const MediaMap& map);

private:
    int m_sn = 0;
    QString m_terminalName;
    QString m_mac;
    QString m_ipv4Adress;
    QString m_statusName;
    bool m_isActivate = false;
    QByteArray m_protoMultimediaControl;
    qint64 m_lastUpdateTime = 0;
    quint64 m_updateIdArray = 0;
    bool m_online = false;
    bool m_registered = false;
    quint32 m_ipv4 = 0;
    QByteArray m_pictureArray;
    QByteArray m_videoArray;
    QByteArray m_pptArray;
    QByteArray m_rarArray;
    MediaMap m_pictureMap;
    MediaMap m_videoMap;
    MediaMap m_pptMap;
    MediaMap m_rarMap;
    QString m_serialPortArray;
    quint32 m_screenW = 0;
    quint32 m_screenH = 0;
    quint32 m_version = 0;
};
