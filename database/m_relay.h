#pragma once

#include <QList>
#include <QObject>
#include <QString>

class M_Switch;

// One row of T_Relay: a multi-channel relay board that can be expanded into smart switches.
class M_Relay : public QObject
{
    Q_OBJECT
public:
    explicit M_Relay(QObject* parent = nullptr);
    ~M_Relay() override;

    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }
    int relayTypeCode() const { return m_relayTypeCode; }
    void setRelayTypeCode(int code) { m_relayTypeCode = code; }
    int adress485() const { return m_adress485; }
    void setAdress485(int address) { m_adress485 = address; }
    int switchNumber() const { return m_switchNumber; }
    void setSwitchNumber(int count) { m_switchNumber = count; }
    int cmdType() const { return m_cmdType; }
    void setCmdType(int type) { m_cmdType = type; }
    QString relayTypeName() const { return m_relayTypeName; }
    void setRelayTypeName(const QString& name) { m_relayTypeName = name; }
    QString cmdPrefix() const { return m_cmdPrefix; }
    void setCmdPrefix(const QString& prefix) { m_cmdPrefix = prefix; }
    QString cmdSuffix() const { return m_cmdSuffix; }
    void setCmdSuffix(const QString& suffix) { m_cmdSuffix = suffix; }
    QString cmdOpen() const { return m_cmdOpen; }
    void setCmdOpen(const QString& cmd) { m_cmdOpen = cmd; }
    QString cmdClose() const { return m_cmdClose; }
    void setCmdClose(const QString& cmd) { m_cmdClose = cmd; }
    QString cmdAllOpen() const { return m_cmdAllOpen; }
    void setCmdAllOpen(const QString& cmd) { m_cmdAllOpen = cmd; }
    QString cmdAllClose() const { return m_cmdAllClose; }
    void setCmdAllClose(const QString& cmd) { m_cmdAllClose = cmd; }
    QString ipComAddress() const { return m_ipComAddress; }
    void setIpComAddress(const QString& address) { m_ipComAddress = address; }
    int portBaudrate() const { return m_portBaudrate; }
    void setPortBaudrate(int port) { m_portBaudrate = port; }

    // The switches made by the expansion, in channel order; the relay owns and deletes them.
    QList<M_Switch*> switches() const { return m_switches; }

    // One smart switch per channel, each inserted into T_AI_Switch.
    virtual void generateRelaySwitches();

    // On and off commands of one channel: prefix, bus address as lower-case hex,
    // channel in decimal, the open or close piece, suffix.
    QString channelOpenCommand(int channel) const;
    QString channelCloseCommand(int channel) const;

protected:
    QList<M_Switch*> m_switches;

private:
    QString channelCommand(int channel, const QString& piece) const;

    int m_sn = 0;
    int m_relayTypeCode = 0;
    int m_adress485 = 0;
    int m_switchNumber = 4;
    int m_cmdType = 0;
    QString m_relayTypeName;
    QString m_cmdPrefix;
    QString m_cmdSuffix;
    QString m_cmdOpen;
    QString m_cmdClose;
    QString m_cmdAllOpen;
    QString m_cmdAllClose;
    QString m_ipComAddress;
    int m_portBaudrate = 0;
};
