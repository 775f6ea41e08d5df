#pragma once

#include <QByteArray>
#include <QList>
#include <QQueue>
#include <QSerialPort>
#include <QString>

#include <functional>

class QTimer;

// A serial port that device commands go out on and, while it is open, commands come in on.
// One object per port name, kept in a process-wide registry and never freed; the objects live
// in the main thread. Every send goes through the port's one queue: a forward row's commands
// open the port, go one after the other with the spacing slow devices need after each (on a
// timer; no thread waits), and close it after the last one's spacing; a serial forward from UDP
// 6123 opens it and leaves it open. Nothing slips between one send's commands. A port whose line
// is gone (an adapter pulled) is closed at once with one line in the log; the next opening tries
// it again.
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

    // The hall's serial devices all speak at this rate.
    static constexpr int kBaud = 9600;
    // The spacing slow serial devices need after each command.
    static constexpr int kCommandGapMs = 1000;

    // Main thread. The commands go after everything queued before them: the port is opened, each
    // command written with the command gap after it, and the port closed after the last one's gap
    // unless leaveOpen; then done.
    void sendCommands(const QList<QByteArray>& commands, bool leaveOpen, const std::function<void()>& done);
    // Sends queued or under way.
    int queuedSends() const { return m_sends.size(); }

    // For tests only: the gap after each command from the next one written on, instead of
    // kCommandGapMs. Main thread.
    static void setCommandGapMs(int ms);
    static int commandGapMs();

signals:
    // The hex text of more than 9 bytes received in one read.
    void Exec_Command(const QString& hexText);

private:
    struct Send
    {
        QList<QByteArray> commands;
        bool leaveOpen = false;
        std::function<void()> done;
    };

    // Opens the port for the send at the head of the queue, unless one is under way.
    void startNextSend();
    // The head send's next command, or its end.
    void nextCommand();
    void onError(QSerialPort::SerialPortError error);
    void ReadData();
    // Writes the bytes and pushes them to the device at once; the queue keeps the spacing.
    void send_switch_cmd(const QByteArray& bytes);
    void Open_Serial();
    void Close_Serial();
    // The line reports a hang-up: the device end is gone.
    bool lineHungUp() const;

    QQueue<Send> m_sends;
    bool m_sending = false;
    int m_nextCommand = 0;
    QTimer* m_spacing;
};
