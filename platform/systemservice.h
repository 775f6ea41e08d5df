#pragma once

#include <QFlags>
#include <QString>
#include <QStringList>

#include <memory>

// A program that runs as a systemd service. Derive from SystemService<Application>, override
// start() (and stop, pause, resume, processCommand as needed) and return exec() from main.
//
// exec() reads the command line:
//   (nothing) or -e(xec)       run in the foreground: create the application, start(), event loop;
//                              SIGTERM/SIGINT stop() and quit, SIGUSR1 pause(), SIGUSR2 resume(),
//                              SIGRTMIN+n processCommand(n)
//   -i(nstall) [user] [pw]     write the unit file, daemon-reload, enable
//   -u(ninstall)               stop, disable, remove the unit file, daemon-reload
//   -t(erminate)               systemctl stop
//   -p(ause), -r(esume)        SIGUSR1 / SIGUSR2 to the service's main process only
//   -c(ommand) n               SIGRTMIN+n to the service's main process only
//   -v(ersion)                 version and the unit's state
//   -h(elp)                    usage
// systemctl is found through PATH; when it fails its message is printed and exec() returns non-zero.

// One parsed command line.
struct ServiceCommand
{
    enum Action { Run, Install, Uninstall, Terminate, Pause, Resume, SendCommand, Version, Help, Invalid };

    Action action = Run;
    QString account;            // Install: the user to run as, empty for root
    bool passwordGiven = false; // Install: a password came too (systemd has no use for it)
    int code = 0;               // SendCommand
    QString error;              // Invalid: what is wrong

    // `arguments` excludes the program name.
    static ServiceCommand parse(const QStringList& arguments);
    // Custom commands are real-time signals, so their codes run from 0 to this.
    static int maxCommandCode();
};

class SystemServiceBase
{
public:
    enum ServiceFlag { Default = 0x0, CanBeSuspended = 0x1 };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    // argv must outlive the service object, as for QCoreApplication.
    SystemServiceBase(int argc, char** argv, const QString& name);
    virtual ~SystemServiceBase();

    int exec();

    QString serviceName() const { return m_name; }
    // The systemd unit's name: the service name in lower case.
    QString unitName() const { return m_name.toLower(); }
    QString serviceDescription() const { return m_description; }
    void setServiceDescription(const QString& description) { m_description = description; }
    ServiceFlags serviceFlags() const { return m_flags; }
    void setServiceFlags(ServiceFlags flags) { m_flags = flags; }

protected:
    virtual void createApplication(int& argc, char** argv) = 0;
    virtual int executeApplication() = 0;

    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { (void)code; }
    // The folders the service writes; -i with a user warns about those (that exist) it cannot write.
    virtual QStringList foldersToWrite() const { return {}; }

private:
    int run();
    void onSignal(int signalNumber);
    int install(const ServiceCommand& command);
    int uninstall();
    int signalService(const QString& signalName);
    int printVersion();
    QString usage() const;

    int m_argc;
    char** m_argv;
    QString m_name;
    QString m_description;
    ServiceFlags m_flags = Default;
    bool m_paused = false;
    bool m_stopping = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SystemServiceBase::ServiceFlags)

template <typename Application>
class SystemService : public SystemServiceBase
{
public:
    SystemService(int argc, char** argv, const QString& name) : SystemServiceBase(argc, argv, name) {}

protected:
    Application* application() const { return m_application.get(); }

    void createApplication(int& argc, char** argv) override { m_application.reset(new Application(argc, argv)); }
    int executeApplication() override { return Application::exec(); }

private:
    std::unique_ptr<Application> m_application;
};
