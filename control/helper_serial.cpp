#include "helper_serial.h"

#include "command_hub.h"
#include "device_commands.h"
#include "mainthread.h"

#include <QDebug>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <poll.h>

namespace {

struct RegistryEntry
{
    Helper_Serial* port;
    int baud;
};

int g_commandGapMs = Helper_Serial::kCommandGapMs;

QMutex g_registryLock;
QMap<QString, RegistryEntry>& registry()
{
    static QMap<QString, RegistryEntry> ports;
    return ports;
}

}  // namespace

Helper_Serial* Helper_Serial::port(const QString& name, int baud)
{
    QMutexLocker lock(&g_registryLock);
    QMap<QString, RegistryEntry>& ports = registry();
    const auto it = ports.find(name);
    if (it != ports.end()) {
        if (it->baud != baud) {
            it->baud = baud;
            Helper_Serial* serial = it->port;
            // The port belongs to the main thread; a change from elsewhere waits its turn there.
            QMetaObject::invokeMethod(serial, [serial, baud] { serial->setBaudRate(baud); }, Qt::AutoConnection);
        }
        return it->port;
    }
    auto* serial = new Helper_Serial(name, baud);
    moveToMainThread(serial);
    ports.insert(name, {serial, baud});
    return serial;
}

Helper_Serial::Helper_Serial(const QString& name, int baud) : QSerialPort(), m_spacing(new QTimer(this))
{
    m_spacing->setSingleShot(true);
    // Slow devices are given at least the whole gap.
    m_spacing->setTimerType(Qt::PreciseTimer);
    connect(m_spacing, &QTimer::timeout, this, &Helper_Serial::nextCommand);
    setPortName(name);
    setBaudRate(baud);
    connect(this, &QSerialPort::readyRead, this, &Helper_Serial::ReadData, Qt::DirectConnection);
    connect(this, &Helper_Serial::Exec_Command, Command_Hub::instance(), &Command_Hub::Exec_Command);
    connect(this, &QSerialPort::errorOccurred, this, &Helper_Serial::onError, Qt::DirectConnection);
}

Helper_Serial::~Helper_Serial() = default;

void Helper_Serial::setCommandGapMs(int ms)
{
    g_commandGapMs = qMax(ms, 0);
}

int Helper_Serial::commandGapMs()
{
    return g_commandGapMs;
}

void Helper_Serial::Open_Serial()
{
    if (isOpen()) {
        clearError();
        clear(QSerialPort::AllDirections);
        close();
    } else {
        setParity(QSerialPort::NoParity);
        setDataBits(QSerialPort::Data8);
        setStopBits(QSerialPort::OneStop);
        setFlowControl(QSerialPort::NoFlowControl);
        setReadBufferSize(1024);
    }
    if (!open(QIODevice::ReadWrite))
        qWarning().noquote() << QStringLiteral("串口%1打开失败：").arg(portName()) << errorString();
}

void Helper_Serial::Close_Serial()
{
    if (!isOpen())
        return;
    clearError();
    clear(QSerialPort::AllDirections);
    close();
}

void Helper_Serial::send_switch_cmd(const QByteArray& bytes)
{
    if (isOpen()) {
        write(bytes);
        // Writing happens from the event loop otherwise, and closing discards what is left, so
        // the command would never reach the device.
        flush();
    }
}

void Helper_Serial::sendCommands(const QList<QByteArray>& commands, bool leaveOpen, const std::function<void()>& done)
{
    m_sends.enqueue({commands, leaveOpen, done});
    startNextSend();
}

void Helper_Serial::startNextSend()
{
    if (m_sending || m_sends.isEmpty())
        return;
    m_sending = true;
    m_nextCommand = 0;
    Open_Serial();
    nextCommand();
}

void Helper_Serial::nextCommand()
{
    if (!m_sending)
        return;
    const Send& send = m_sends.head();
    if (m_nextCommand < send.commands.size()) {
        send_switch_cmd(send.commands.at(m_nextCommand++));
        m_spacing->start(g_commandGapMs);
        return;
    }
    if (!send.leaveOpen)
        Close_Serial();
    const std::function<void()> done = m_sends.dequeue().done;
    m_sending = false;
    // The next send from the event loop: done may hand this port more.
    if (!m_sends.isEmpty())
        QMetaObject::invokeMethod(this, &Helper_Serial::startNextSend, Qt::QueuedConnection);
    if (done)
        done();
}

// A line that is gone stays readable for ever (at end of file) and fails every write: left open,
// its read notifier would spin the main thread until the next opening.
void Helper_Serial::onError(QSerialPort::SerialPortError error)
{
    if (!isOpen())
        return;
    const bool gone = error == QSerialPort::ResourceError
                      || ((error == QSerialPort::ReadError || error == QSerialPort::WriteError) && lineHungUp());
    if (!gone)
        return;
    qWarning().noquote() << QStringLiteral("串口%1已断开，已关闭，下次发送时重新打开：").arg(portName()) << errorString();
    close();
}

bool Helper_Serial::lineHungUp() const
{
    pollfd line{int(handle()), POLLIN, 0};
    return ::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void Helper_Serial::ReadData()
{
    const QByteArray data = readAll();
    if (data.size() <= kUnframedCommandThreshold)
        return;
    const QString text = hexText(data);
    qDebug().noquote() << QStringLiteral("Serial Command Recieved!==============") + text;
    emit Exec_Command(text);
}
