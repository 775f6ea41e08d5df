/*
 * Holds one smart switch as plain fields, each with a getter and setter. M_Relay fills one switch
 * per channel with that channel's open and close commands and the relay's address and port, and
 * then inserts it. The open flag starts false and only its setter changes it.
 */
#pragma once

#include <QObject>
#include <QString>

// One row of T_AI_Switch; the open state lives in memory only.
class M_Switch : public QObject
{
    Q_OBJECT
public:
    // sn defaults to 0, and relay expansion also passes 0.
    explicit M_Switch(int sn = 0, QObject* parent = nullptr);

    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }
    QString switchName() const { return m_switchName; }
    void setSwitchName(const QString& name) { m_switchName = name; }
    int switchType() const { return m_switchType; }
    void setSwitchType(int type) { m_switchType = type; }
    QString cmdOpen() const { return m_cmdOpen; }
    void setCmdOpen(const QString& cmd) { m_cmdOpen = cmd; }
    QString cmdClose() const { return m_cmdClose; }
    void setCmdClose(const QString& cmd) { m_cmdClose = cmd; }
    // The address and port fields are copied unchanged from the relay during expansion.
    QString ipComAddress() const { return m_ipComAddress; }
    void setIpComAddress(const QString& address) { m_ipComAddress = address; }
    int portBaudrate() const { return m_portBaudrate; }
    void setPortBaudrate(int port) { m_portBaudrate = port; }
    QString areaName() const { return m_areaName; }
    void setAreaName(const QString& area) { m_areaName = area; }
    // functionNumber is 64-bit, while relay expansion fills it from the relay's int cmdType, so
    // every value it sets fits.
    qint64 functionNumber() const { return m_functionNumber; }
    void setFunctionNumber(qint64 bits) { m_functionNumber = bits; }
    QString remark() const { return m_remark; }
    void setRemark(const QString& remark) { m_remark = remark; }
    // The flag starts false, and relay expansion also sets it false explicitly.
    bool isOpen() const { return m_isOpen; }
    void setOpen(bool open) { m_isOpen = open; }

private:
    int m_sn = 0;
    QString m_switchName;
    int m_switchType = 0;
    QString m_cmdOpen;
    QString m_cmdClose;
    QString m_ipComAddress;
    int m_portBaudrate = 0;
    QString m_areaName;
    qint64 m_functionNumber = 0;
    QString m_remark;
    bool m_isOpen = false;
};
