/*
 * Holds one log row in memory: an operator name, a user name, a tip text with its message code,
 * and a time. Each field has a plain getter and setter.
 */
#pragma once

#include <QObject>
#include <QString>

// One row of the operation log T_Log.
class M_Log : public QObject
{
    Q_OBJECT
public:
    explicit M_Log(QObject* parent = nullptr);
    // Fills all six fields at once and leaves the object without a parent.
    M_Log(int sn, const QString& operator_name, const QString& user_name, const QString& tip_message,
          int message_code, qint64 operator_time);

    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }
    QString operatorName() const { return m_operatorName; }
    void setOperatorName(const QString& name) { m_operatorName = name; }
    QString userName() const { return m_userName; }
    void setUserName(const QString& name) { m_userName = name; }
    QString tipMessage() const { return m_tipMessage; }
    void setTipMessage(const QString& message) { m_tipMessage = message; }
    int messageCode() const { return m_messageCode; }
    void setMessageCode(int code) { m_messageCode = code; }
    qint64 operatorTime() const { return m_operatorTime; }
    // The time is a plain 64-bit number; this class fixes no epoch and checks nothing.
    void setOperatorTime(qint64 seconds) { m_operatorTime = seconds; }

private:
    // An empty row has 0 in sn, code and time, and null texts.
    int m_sn = 0;
    QString m_operatorName;
    QString m_userName;
    QString m_tipMessage;
    int m_messageCode = 0;
    qint64 m_operatorTime = 0;
};
