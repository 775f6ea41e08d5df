#pragma once

#include <QByteArray>
#include <QSerialPort>
#include <QString>

// A serial port that device commands go out on and, while it is open, commands come in on.
// One object per port name, kept in a process-wide registry and never freed; the objects live
// in the main thread. A forward row's commands open the port and close it after them; a serial
// forward from UDP 6123 opens it and leaves it open. A port whose line is gone (an adapter
// pulled) is closed at once with one line in the log; the next opening tries it again.
class Helper_Serial : public QSerialPort
{
    Q_OBJECT
public:
    // The registry's object for the name, created on first request; an existing object gets the
    // baud rate when it differs (queued to the main thread when asked from another). Any thread.
    static Helper_Serial* port(const QString& name, int baud);

    // Names as stored: "ttyUSB0" opens /dev/ttyUSB0, a "/dev/..." path is used as it is.
    Helper_Serial(const QString& name, int baud);
    ~Helper_Serial() override;

signals:
    // The hex text of more than 9 bytes received in one read.
    void Exec_Command(const QString& hexText);
    void sendStatus(const QString& status);

public slots:
    void ReadData();
    // Writes the bytes, pushes them to the device, then pauses (SerialPause) before the next.
    void send_switch_cmd(const QByteArray& bytes);
    void Open_Serial();
    void Close_Serial();

private:
    void onError(QSerialPort::SerialPortError error);
    // The line reports a hang-up: the device end is gone.
    bool lineHungUp() const;
};
