#pragma once

// A private D-Bus system bus for one test process, with python3-dbusmock's logind stand-in on it.
// The bus listens on a socket path, not an abstract socket, because abstract sockets belong to a
// network namespace and the tests run in private ones. start() points DBUS_SYSTEM_BUS_ADDRESS of
// this process at the private bus, so QDBusConnection::systemBus() and every child started
// afterwards reach the stand-in and never the machine's own logind.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

class PrivateSystemBus
{
public:
    // Debian's interpreter: the first python3 on PATH may be another one without dbusmock.
    static constexpr const char* kPython = "/usr/bin/python3";
    static constexpr const char* kLogindService = "org.freedesktop.login1";
    static constexpr const char* kLogindPath = "/org/freedesktop/login1";
    static constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

    // Where nothing listens: for programs a test starts without needing a bus.
    static QString deadAddress() { return QStringLiteral("unix:path=/nonexistent/qv-test-no-system-bus"); }

    ~PrivateSystemBus() { stop(); }

    // Starts the bus and (unless told not to; startLogind() brings it later) the logind stand-in;
    // false (with the reason in *error) when either fails.
    bool start(QString* error = nullptr, bool withLogind = true)
    {
        if (!m_dir.isValid())
            return fail(error, QStringLiteral("no temporary folder"));
        const QString socketPath = m_dir.path() + QStringLiteral("/system_bus_socket");
        m_address = startAddress();

        QFile config(m_dir.path() + QStringLiteral("/bus.conf"));
        if (!config.open(QIODevice::WriteOnly))
            return fail(error, QStringLiteral("cannot write the bus configuration"));
        config.write(QStringLiteral(
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n"
                         "  <listen>%1</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow user=\"*\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow receive_sender=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n")
                         .arg(m_address)
                         .toUtf8());
        config.close();

        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon->start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--config-file=") + config.fileName()});
        if (!m_daemon->waitForStarted(10000))
            return fail(error, QStringLiteral("dbus-daemon did not start: ") + m_daemon->errorString());
        if (!waitFor([&] { return QFile::exists(socketPath); }, 10000))
            return fail(error, QStringLiteral("dbus-daemon did not create its socket"));

        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
        m_connectionName = QStringLiteral("qv-test-private-bus-%1").arg(quintptr(this));
        // The socket appears when the daemon binds it and takes connections only once it listens
        // a moment later (on a busy machine, not at once): a refused connection is tried again.
        QString refused;
        const bool connected = waitFor(
            [&] {
                m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, m_connectionName));
                if (m_connection->isConnected())
                    return true;
                refused = m_connection->lastError().message();
                m_connection.reset();
                QDBusConnection::disconnectFromBus(m_connectionName);
                return false;
            },
            10000);
        if (!connected)
            return fail(error, QStringLiteral("cannot connect to the private bus: ") + refused);
        return !withLogind || startLogind(error);
    }

    // Starts the logind stand-in on the running bus.
    bool startLogind(QString* error = nullptr)
    {
        m_mock = std::make_unique<QProcess>();
        m_mock->setProcessEnvironment(environment());
        m_mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_mock->setStandardOutputFile(QProcess::nullDevice());
        m_mock->start(QString::fromLatin1(kPython), {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                                     QStringLiteral("--system"), QStringLiteral("--template"),
                                                     QStringLiteral("logind")});
        if (!m_mock->waitForStarted(10000))
            return fail(error, QStringLiteral("dbusmock did not start: ") + m_mock->errorString());
        if (!waitFor([&] { return m_connection->interface()->isServiceRegistered(QString::fromLatin1(kLogindService)).value(); },
                     20000))
            return fail(error, QStringLiteral("the logind stand-in did not appear on the bus"));
        return true;
    }

    // Uses a bus a harness script already started (tests/support/private-system-bus.sh) instead
    // of starting one; stop() then ends nothing. Fails unless the logind stand-in is on it.
    bool attach(const QString& address, QString* error = nullptr)
    {
        m_address = address;
        m_connectionName = QStringLiteral("qv-test-private-bus-%1").arg(quintptr(this));
        m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, m_connectionName));
        if (!m_connection->isConnected())
            return fail(error, QStringLiteral("cannot connect to the private bus: ") + m_connection->lastError().message());
        if (!m_connection->interface()->isServiceRegistered(QString::fromLatin1(kLogindService)).value())
            return fail(error, QStringLiteral("no logind stand-in on the bus at ") + m_address);
        return true;
    }

    void stop()
    {
        if (m_connection) {
            m_connection.reset();
            QDBusConnection::disconnectFromBus(m_connectionName);
        }
        for (auto* process : {m_mock.get(), m_daemon.get()}) {
            if (process && process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
        m_mock.reset();
        m_daemon.reset();
    }

    QString address() const { return m_address; }
    // Where start() will put the bus, known before it runs.
    QString startAddress() const { return QStringLiteral("unix:path=") + m_dir.path() + QStringLiteral("/system_bus_socket"); }

    // True only when this process's system bus is this private bus: call it before anything that
    // could reach logind.
    bool isSystemBus() const
    {
        return !m_address.isEmpty() && qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS") == m_address;
    }

    // The environment for a child process: this process's, with the system bus pointed here.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
        return env;
    }

    // The test's own connection to the private bus.
    QDBusConnection connection() const { return *m_connection; }

    // The mock's control interface on an object path (logind's manager by default).
    QDBusMessage callMock(const QString& method, const QVariantList& args = {},
                          const QString& path = QString::fromLatin1(kLogindPath)) const
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kLogindService), path,
                                                              QString::fromLatin1(kMockInterface), method);
        message.setArguments(args);
        return m_connection->call(message, QDBus::Block, 10000);
    }

    struct Call
    {
        quint64 time;
        QString method;
        QVariantList args;
    };

    // Method calls the stand-in received on an object path, oldest first.
    QList<Call> calls(const QString& path = QString::fromLatin1(kLogindPath)) const
    {
        QList<Call> result;
        const QDBusMessage reply = callMock(QStringLiteral("GetCalls"), {}, path);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return result;
        const QDBusArgument array = reply.arguments().constFirst().value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            Call call;
            QVariantList args;
            array.beginStructure();
            array >> call.time >> call.method;
            array.beginArray();
            while (!array.atEnd()) {
                QDBusVariant value;
                array >> value;
                args << value.variant();
            }
            array.endArray();
            array.endStructure();
            call.args = args;
            result << call;
        }
        array.endArray();
        return result;
    }

    // "Method [arg, ...]" for every recorded call of that method, in order.
    QStringList callTexts(const QString& method, const QString& path = QString::fromLatin1(kLogindPath)) const
    {
        QStringList texts;
        for (const Call& call : calls(path)) {
            if (call.method != method)
                continue;
            QStringList args;
            for (const QVariant& arg : call.args)
                args << (arg.type() == QVariant::Bool ? QString::fromLatin1(arg.toBool() ? "true" : "false")
                                                      : arg.toString());
            texts << call.method + QStringLiteral(" [") + args.join(QStringLiteral(", ")) + QStringLiteral("]");
        }
        return texts;
    }

    // The texts of callTexts(method) once there are count of them, or whatever came within
    // timeoutMs; this process's events run meanwhile, so its own asynchronous calls go out.
    QStringList waitForCallTexts(const QString& method, int count, int timeoutMs = 10000) const
    {
        QStringList texts;
        QElapsedTimer timer;
        timer.start();
        while ((texts = callTexts(method)).size() < count && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        return texts;
    }

    bool clearCalls(const QString& path = QString::fromLatin1(kLogindPath)) const
    {
        return callMock(QStringLiteral("ClearCalls"), {}, path).type() == QDBusMessage::ReplyMessage;
    }

    // logind's AddSession(id, seat, uid, user, active): the session's object path, empty on failure.
    QString addSession(const QString& id, const QString& seat, uint uid, const QString& user, bool active) const
    {
        const QDBusMessage reply = callMock(QStringLiteral("AddSession"), {id, seat, uid, user, active});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            qWarning().noquote() << "AddSession failed:" << reply.errorName() << reply.errorMessage();
            return QString();
        }
        return reply.arguments().constFirst().toString();
    }

    // The mock's AddMethod(interface, name, in, out, code) on an object path.
    bool addMethod(const QString& path, const QString& interface, const QString& name, const QString& inSig,
                   const QString& outSig, const QString& code) const
    {
        return callMock(QStringLiteral("AddMethod"), {interface, name, inSig, outSig, code}, path).type()
               == QDBusMessage::ReplyMessage;
    }

    // The mock's EmitSignal(interface, name, signature, args) on an object path.
    bool emitSignal(const QString& path, const QString& interface, const QString& name, const QString& signature,
                    const QVariantList& args) const
    {
        return callMock(QStringLiteral("EmitSignal"), {interface, name, signature, args}, path).type()
               == QDBusMessage::ReplyMessage;
    }

private:
    template <typename Predicate>
    static bool waitFor(Predicate ready, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!ready()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    QTemporaryDir m_dir;
    QString m_address;
    QString m_connectionName;
    std::unique_ptr<QDBusConnection> m_connection;
    std::unique_ptr<QProcess> m_daemon;
    std::unique_ptr<QProcess> m_mock;
};
