/*
 * Holds one forward row in memory as plain fields, each with a getter and setter; nothing here
 * reads or writes the table. functionNumber packs several FunctionBit flags into one int, so a row
 * can combine them. For example, Serial | AfterOpening gives 0x4 | 0x20 = 0x24.
 */
#pragma once

#include <QObject>
#include <QString>

// One row of T_Forward: up to six device commands sent over serial, TCP or UDP.
class M_Forward : public QObject
{
    Q_OBJECT
public:
    // Bits of function_number.
    enum FunctionBit {
        // Each value is a single distinct bit, so flags are combined with | and tested with &.
        HexCommands = 0x1,
        Interaction = 0x2,
        Serial = 0x4,
        Tcp = 0x8,
        Udp = 0x10,
        AfterOpening = 0x20,
        BeforeClosing = 0x40,
    };

    explicit M_Forward(QObject* parent = nullptr);

    // sn is 0 until it is set; nothing here assigns it.
    int sn() const { return m_sn; }
    void setSn(int sn) { m_sn = sn; }
    QString forwardName() const { return m_forwardName; }
    void setForwardName(const QString& name) { m_forwardName = name; }
    QString serialPort() const { return m_serialPort; }
    void setSerialPort(const QString& port) { m_serialPort = port; }
    int baudRate() const { return m_baudRate; }
    void setBaudRate(int rate) { m_baudRate = rate; }
    QString tcpAddress() const { return m_tcpAddress; }
    void setTcpAddress(const QString& address) { m_tcpAddress = address; }
    int tcpPort() const { return m_tcpPort; }
    void setTcpPort(int port) { m_tcpPort = port; }
    QString udpAddress() const { return m_udpAddress; }
    void setUdpAddress(const QString& address) { m_udpAddress = address; }
    int udpPort() const { return m_udpPort; }
    void setUdpPort(int port) { m_udpPort = port; }
    // The six command slots are independent, and an unused slot stays a null text.
    QString forwardCmd() const { return m_forwardCmd; }
    void setForwardCmd(const QString& cmd) { m_forwardCmd = cmd; }
    QString forwardCmd2() const { return m_forwardCmd2; }
    void setForwardCmd2(const QString& cmd) { m_forwardCmd2 = cmd; }
    QString forwardCmd3() const { return m_forwardCmd3; }
    void setForwardCmd3(const QString& cmd) { m_forwardCmd3 = cmd; }
    QString forwardCmd4() const { return m_forwardCmd4; }
    void setForwardCmd4(const QString& cmd) { m_forwardCmd4 = cmd; }
    QString forwardCmd5() const { return m_forwardCmd5; }
    void setForwardCmd5(const QString& cmd) { m_forwardCmd5 = cmd; }
    QString forwardCmd6() const { return m_forwardCmd6; }
    void setForwardCmd6(const QString& cmd) { m_forwardCmd6 = cmd; }
    QString receiveAsciiCmd() const { return m_receiveAsciiCmd; }
    void setReceiveAsciiCmd(const QString& cmd) { m_receiveAsciiCmd = cmd; }
    QString receiveHexCmd() const { return m_receiveHexCmd; }
    void setReceiveHexCmd(const QString& cmd) { m_receiveHexCmd = cmd; }
    // The bits are stored as given, with no check that they are known FunctionBit values.
    int functionNumber() const { return m_functionNumber; }
    void setFunctionNumber(int bits) { m_functionNumber = bits; }

private:
    // A fresh row has 0 in every number and null texts, so m_functionNumber starts with no flag
    // raised.
    int m_sn = 0;
    QString m_forwardName;
    QString m_serialPort;
    int m_baudRate = 0;
    QString m_tcpAddress;
    int m_tcpPort = 0;
    QString m_udpAddress;
    int m_udpPort = 0;
    QString m_forwardCmd;
    QString m_forwardCmd2;
    QString m_forwardCmd3;
    QString m_forwardCmd4;
    QString m_forwardCmd5;
    QString m_forwardCmd6;
    QString m_receiveAsciiCmd;
    QString m_receiveHexCmd;
    int m_functionNumber = 0;
};
