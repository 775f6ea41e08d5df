#pragma once

// The agent's receiver in the test process, carrying out datagrams with the real back-ends of the
// desktop session tests/support/desktop-session.sh made around the test: the X server, the
// logind stand-in on the private system bus and the sound server.
#include "agentprotocol.h"
#include "inputcontrol.h"
#include "powercontrol.h"
#include "private_system_bus.h"
#include "process_state.h"
#include "programcontrol.h"
#include "udp_server.h"
#include "volumecontrol.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <QUdpSocket>

#include <csignal>
#include <memory>

class AgentSession
{
public:
    ~AgentSession()
    {
        PowerControl::install(nullptr);
        InputControl::install(nullptr);
        VolumeControl::install(nullptr);
        ProgramControl::install(nullptr);
    }

    bool start(QString* error)
    {
        const QString bus = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
        if (bus.isEmpty() || bus == PrivateSystemBus::deadAddress() || qEnvironmentVariableIsEmpty("DISPLAY")) {
            *error = QStringLiteral("run this test through tests/support/desktop-session.sh");
            return false;
        }
        if (!m_bus.attach(bus, error))
            return false;
        m_power = std::make_unique<LogindPower>(QDBusConnection::systemBus());
        PowerControl::install(m_power.get());
        InputControl::install(&m_input);
        VolumeControl::install(&m_volume);
        ProgramControl::install(&m_programs);

        m_sent = udpDatagramsRead();
        m_socket = Udp_Server::GetInstance()->findChild<QUdpSocket*>();
        if (!m_socket || m_socket->state() != QAbstractSocket::BoundState) {
            *error = QStringLiteral("the receiver did not bind its port");
            return false;
        }
        return true;
    }

    // Sends from `from` (any local address when null) to `to`.
    void send(const QByteArray& datagram, const QHostAddress& to = QHostAddress::LocalHost,
              const QHostAddress& from = QHostAddress())
    {
        QUdpSocket socket;
        if (!from.isNull())
            socket.bind(from, 0);
        socket.writeDatagram(datagram, to, AgentProtocol::kPort);
        ++m_sent;
    }

    // Counts datagrams another network namespace sends to the receiver.
    void expectFromOutside(int count = 1) { m_sent += count; }

    // True once the receiver has read, and so carried out, every datagram sent so far.
    bool waitHandled(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return udpDatagramsRead() >= m_sent && !m_socket->hasPendingDatagrams(); },
                               timeoutMs);
    }

    // The logind stand-in's PowerOff calls so far, or -1. The test's own Reboot goes through the
    // receiver's bus connection after whatever it sent, so once the Reboot is in, so is every
    // PowerOff of the datagrams handled before.
    int powerOffCalls()
    {
        const int reboots = m_bus.callTexts(QStringLiteral("Reboot")).size();
        m_power->reboot();
        if (!QTest::qWaitFor([&] { return m_bus.callTexts(QStringLiteral("Reboot")).size() > reboots; }, 10000))
            return -1;
        return m_bus.callTexts(QStringLiteral("PowerOff")).size();
    }

    // Waits until the logind stand-in has seen `count` PowerOff calls in all; false after the
    // timeout. This process's events run meanwhile, so the receiver carries out what it reads.
    bool waitForPowerOffCalls(int count, int timeoutMs)
    {
        return m_bus.waitForCallTexts(QStringLiteral("PowerOff"), count, timeoutMs).size() >= count;
    }

    // The default output's volume in percent as the sound server's own tool shows it, or -1.
    static int soundPercent()
    {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("get-sink-volume"), QStringLiteral("@DEFAULT_SINK@")});
        if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
            return -1;
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("(\\d+)%")).match(QString::fromUtf8(pactl.readAllStandardOutput()));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    static bool setSoundPercent(int percent)
    {
        return QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("set-sink-volume"),
                                                           QStringLiteral("@DEFAULT_SINK@"),
                                                           QStringLiteral("%1%").arg(percent)})
               == 0;
    }

private:
    // UDP datagrams read by sockets of this network namespace, which only the receiver reads.
    static quint64 udpDatagramsRead()
    {
        QFile snmp(QStringLiteral("/proc/net/snmp"));
        if (!snmp.open(QIODevice::ReadOnly))
            return 0;
        QList<QByteArray> names;
        for (const QByteArray& line : snmp.readAll().split('\n')) {
            if (!line.startsWith("Udp: "))
                continue;
            const QList<QByteArray> fields = line.mid(5).split(' ');
            if (names.isEmpty()) {
                names = fields;
                continue;
            }
            const int index = names.indexOf("InDatagrams");
            return index >= 0 && index < fields.size() ? fields.at(index).toULongLong() : 0;
        }
        return 0;
    }

    PrivateSystemBus m_bus;
    std::unique_ptr<LogindPower> m_power;
    XTestInput m_input;
    PulseVolume m_volume;
    DetachedPrograms m_programs;
    QUdpSocket* m_socket = nullptr;
    quint64 m_sent = 0;
};

// A stand-in program for the agent to start: it writes its process id and arguments to
// "<path>.out" and then sleeps until ended.
class FakeProgram
{
public:
    ~FakeProgram() { stop(); }

    bool create(const QString& path)
    {
        m_path = path;
        QFile script(path);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        const QByteArray out = QFile::encodeName(outPath());
        script.write("#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + out + ".part'\nmv '" + out + ".part' '" + out
                     + "'\nexec sleep 120 </dev/null >/dev/null 2>&1\n");
        script.close();
        return setExecutable(true);
    }

    bool setExecutable(bool executable)
    {
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
        if (executable)
            permissions |= QFile::ExeOwner;
        return QFile::setPermissions(m_path, permissions);
    }

    QString path() const { return m_path; }
    QString outPath() const { return m_path + QStringLiteral(".out"); }

    // Whether the agent started it. Reliable as soon as the start returned: the program either
    // still runs its script (its command line names it) or has written its file.
    // The script's process is looked for first: once it is gone, its file is there.
    bool started() const { return scriptRunning() || QFile::exists(outPath()); }

    // The process id and arguments it wrote, once it has.
    bool waitForOutput(int timeoutMs = 10000) const
    {
        return QTest::qWaitFor([&] { return QFile::exists(outPath()); }, timeoutMs);
    }
    qint64 pid() const { return outputLines().value(0).toLongLong(); }
    QStringList arguments() const { return outputLines().mid(1); }

    // Ends the started program (by the id it wrote) and forgets its output.
    void stop()
    {
        const qint64 id = pid();
        if (id > 0)
            ::kill(pid_t(id), SIGKILL);
        QFile::remove(outPath());
    }

    static bool running(qint64 pid) { return testprocess::running(pid); }

private:
    QStringList outputLines() const
    {
        QFile file(outPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        lines.removeLast();  // after the last line feed
        return lines;
    }

    // Whether a process runs the script: its path is one of the process's arguments.
    bool scriptRunning() const
    {
        const QByteArray needle = QFile::encodeName(m_path);
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool ok = false;
            entry.toLongLong(&ok);
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (ok && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(needle))
                return true;
        }
        return false;
    }

    QString m_path;
};
