/*
 * Holds one user account as seven independent text fields (name, mobile, email, real name,
 * company, role, remark), each with a plain getter and setter. The constructor in m_user.cpp sets
 * every field to an empty, non-null string.
 */
#pragma once

#include <QObject>
#include <QString>

// A user account as the management clients describe it.
class M_User : public QObject
{
    Q_OBJECT

public:
    explicit M_User(QObject* parent = nullptr);

    QString userName() const { return m_userName; }
    void setUserName(const QString& value) { m_userName = value; }
    QString mobile() const { return m_mobile; }
    void setMobile(const QString& value) { m_mobile = value; }
    QString email() const { return m_email; }
    void setEmail(const QString& value) { m_email = value; }
    QString realName() const { return m_realName; }
    void setRealName(const QString& value) { m_realName = value; }
    QString company() const { return m_company; }
    void setCompany(const QString& value) { m_company = value; }
    QString role() const { return m_role; }
    void setRole(const QString& value) { m_role = value; }
    QString remark() const { return m_remark; }
    void setRemark(const QString& value) { m_remark = value; }

private:
    // No field is checked here: every setter stores any text it is given, empty text included.
    QString m_userName;
    QString m_mobile;
    QString m_email;
    QString m_realName;
    QString m_company;
    QString m_role;
    QString m_remark;
};
