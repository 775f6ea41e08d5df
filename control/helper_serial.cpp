#include "helper_serial.h"

#include "command_hub.h"
#include "device_commands.h"
#include "serialpause.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace {

struct RegistryEntry
{
    Helper_Serial* port;
    int baud;
};

// Commands have no framing: one read of more than this many bytes is one command.
constexpr int kCommandThreshold = 9;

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
    if (QCoreApplication* app = QCoreApplication::instance())
        serial->moveToThread(app->thread());
    ports.insert(name, {serial, baud});
    return serial;
}

Helper_Serial::Helper_Serial(const QString& name, int baud) : QSerialPort()
{
    setPortName(name);
    setBaudRate(baud);
    connect(this, &QSerialPort::readyRead, this, &Helper_Serial::ReadData, Qt::DirectConnection);
    connect(this, &Helper_Serial::Exec_Command, Command_Hub::instance(), &Command_Hub::Exec_Command);
}

Helper_Serial::~Helper_Serial() = default;

void Helper_Serial::Open_Serial()
{
    if (isOpen()) {
        clearError();
        clear(QSerialPort::AllDirections);
        close();
        const bool opened = open(QIODevice::ReadWrite);
        if (!opened)
            qWarning().noquote() << QStringLiteral("串口%1打开失败：").arg(portName()) << errorString();
        emit sendStatus(opened ? QStringLiteral("COM打开成功") : QStringLiteral("COM打开失败"));
        return;
    }
    setParity(QSerialPort::NoParity);
    setDataBits(QSerialPort::Data8);
    setStopBits(QSerialPort::OneStop);
    setFlowControl(QSerialPort::NoFlowControl);
    setReadBufferSize(1024);
    const bool opened = open(QIODevice::ReadWrite);
    if (!opened)
        qWarning().noquote() << QStringLiteral("串口%1打开失败：").arg(portName()) << errorString();
    emit sendStatus(opened ? QStringLiteral("COM4打开成功") : QStringLiteral("COM4打开失败"));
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
    emit sendStatus(QString::fromLatin1(bytes.toHex()));
    SerialPause::current()->pause(SerialPause::kCommandGapMs);
}

void Helper_Serial::ReadData()
{
    const QByteArray data = readAll();
    if (data.size() <= kCommandThreshold)
        return;
    const QString text = hexText(data);
    qDebug().noquote() << QStringLiteral("Serial Command Recieved!==============") + text;
    emit Exec_Command(text);
}
