#include "vesk_button.h"

#include "mainwindow.h"
#include "sysenvironment.h"

#include <QHostAddress>
#include <QTableView>
#include <QUdpSocket>

namespace {

constexpr quint16 kSlaveCommandPort = 6123;

// By type. These are the slave's own names, except type 2, which the slave calls "close all light".
const char* const kTypeNames[] = {
    "System close", "System restart", "System logout", "Volume +", "Volume -", "Mute",
    "EXE Program", "Video", "PPT", "Picture", "Picture next", "Picture previous",
    "Picture close", "Forward CMD", "Virtual Mouse", "Virtual Keyboad", "Close Program", "WinRAR X",
};

}  // namespace

QString Vesk_Button::typeName(int type)
{
    constexpr int count = int(sizeof(kTypeNames) / sizeof(kTypeNames[0]));
    return type >= 0 && type < count ? QString::fromLatin1(kTypeNames[type]) : QString();
}

Vesk_Button::Vesk_Button(int type, QWidget* window)
    : m_typeName(typeName(type)),
      m_type(type),
      m_settings(SysEnvironment::instance()),
      m_window(window ? window : MainWindow::instance())
{
    auto* mainWindow = qobject_cast<MainWindow*>(m_window);
    setParent(mainWindow ? static_cast<QWidget*>(mainWindow->operationsTableView()) : m_window);
    setText(QStringLiteral("执行"));
    connect(this, &QPushButton::clicked, this, &Vesk_Button::On_button_clicked);
}

void Vesk_Button::On_button_clicked()
{
    const QByteArray code = m_commandCode.toLatin1();
    QUdpSocket socket;
    // A datagram socket either hands the whole datagram to the system or nothing, at once:
    // there is nothing to wait for.
    const qint64 written = socket.writeDatagram(code, QHostAddress(SysEnvironment::localIpv4()), kSlaveCommandPort);
    setText(written == code.size() ? QStringLiteral("发送成功") : QStringLiteral("发送失败"));
}
