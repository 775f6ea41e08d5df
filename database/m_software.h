/*
 * Holds the description of one installed program as plain fields, each with a getter and setter,
 * and M_Center_Control derives from it. The texts and licence start empty rather than null, and
 * every number starts at 0.
 */
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Description of an installed program of the system.
class M_Software : public QObject
{
    Q_OBJECT

public:
    explicit M_Software(QObject* parent = nullptr);

    QString softwareName() const { return m_softwareName; }
    void setSoftwareName(const QString& value) { m_softwareName = value; }
    QString softwareVersion() const { return m_softwareVersion; }
    void setSoftwareVersion(const QString& value) { m_softwareVersion = value; }
    QString softwareId() const { return m_softwareId; }
    void setSoftwareId(const QString& value) { m_softwareId = value; }
    // softwareType is 64-bit; the host program's record sets it to 1 in its constructor.
    qint64 softwareType() const { return m_softwareType; }
    void setSoftwareType(qint64 value) { m_softwareType = value; }
    QString description() const { return m_description; }
    void setDescription(const QString& value) { m_description = value; }
    // The licence is held as raw bytes rather than text, so it can carry any byte values.
    QByteArray licence() const { return m_licence; }
    void setLicence(const QByteArray& value) { m_licence = value; }
    qint32 status() const { return m_status; }
    void setStatus(qint32 value) { m_status = value; }
    // The time fields are plain 64-bit numbers with no unit fixed here, and nothing sets them
    // automatically.
    qint64 installTime() const { return m_installTime; }
    void setInstallTime(qint64 value) { m_installTime = value; }
    qint64 updateTime() const { return m_updateTime; }
    void setUpdateTime(qint64 value) { m_updateTime = value; }
    QString remark() const { return m_remark; }
    void setRemark(const QString& value) { m_remark = value; }
    qint64 fileSize() const { return m_fileSize; }
    void setFileSize(qint64 value) { m_fileSize = value; }
    // price is the only floating-point field and starts at 0.0.
    double price() const { return m_price; }
    void setPrice(double value) { m_price = value; }
    qint64 expireTime() const { return m_expireTime; }
    void setExpireTime(qint64 value) { m_expireTime = value; }

private:
    QString m_softwareName;
    QString m_softwareVersion;
    QString m_softwareId;
    qint64 m_softwareType = 0;
    QString m_description;
    QByteArray m_licence;
    qint32 m_status = 0;
    qint64 m_installTime = 0;
    qint64 m_updateTime = 0;
    QString m_remark;
    qint64 m_fileSize = 0;
    // Defaults keep an unset record readable: 0 for every number and no status.
    double m_price = 0.0;
    qint64 m_expireTime = 0;
};
