/*
 * Holds one media operation of a terminal as plain fields. type selects the operation, and
 * typeName turns it into text. The command texts, file path and arguments carry the operation's
 * details.
 */
#pragma once

#include <QObject>
#include <QString>

// One media operation of a terminal (close, restart, volume, play...).
class M_MediaControl : public QObject
{
    Q_OBJECT

public:
    explicit M_MediaControl(QObject* parent = nullptr);

    QString mediaName() const { return m_mediaName; }
    void setMediaName(const QString& value) { m_mediaName = value; }
    qint32 sn() const { return m_sn; }
    void setSn(qint32 value) { m_sn = value; }
    // type is read as an index into typeName's table of 0 to 10; other values are stored but have
    // no name.
    qint32 type() const { return m_type; }
    void setType(qint32 value) { m_type = value; }
    QString cmdAscii() const { return m_cmdAscii; }
    void setCmdAscii(const QString& value) { m_cmdAscii = value; }
    QString cmdHex() const { return m_cmdHex; }
    void setCmdHex(const QString& value) { m_cmdHex = value; }
    QString filePath() const { return m_filePath; }
    void setFilePath(const QString& value) { m_filePath = value; }
    QString arguments() const { return m_arguments; }
    void setArguments(const QString& value) { m_arguments = value; }
    // updateTime starts at 0, and nothing here sets it automatically.
    qint64 updateTime() const { return m_updateTime; }
    void setUpdateTime(qint64 value) { m_updateTime = value; }

    // Name of the operation type held in type(); empty for an unknown type.
    QString typeName() const;

private:
    // The constructor gives every text an empty value, so a fresh operation never holds a null
    // text.
    QString m_mediaName;
    qint32 m_sn = 0;
    qint32 m_type = 0;
    QString m_cmdAscii;
    QString m_cmdHex;
    QString m_filePath;
    QString m_arguments;
    qint64 m_updateTime = 0;
};
