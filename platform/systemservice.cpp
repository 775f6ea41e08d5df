/*
 * Parses the command line into a ServiceCommand, and exec() acts on it: it either runs the program
 * in the foreground or manages its systemd unit. The foreground run turns SIGTERM/SIGINT, SIGUSR1,
 * SIGUSR2 and the real-time signals into the virtual hooks stop, pause, resume and processCommand;
 * m_paused and m_stopping keep those hooks in a sensible order. Install, uninstall and the control
 * options write or remove the unit file through SystemdUnit and drive systemctl. Pause, resume and
 * commands reach a running service as signals, sent through "systemctl kill" to its main process.
 * The application object is created before any action runs, because install and version read the
 * program's path and version from it.
 */
#include "systemservice.h"

#include "systemdunit.h"
#include "unixsignalnotifier.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One option word in its short and long forms, and the action it selects.
struct Option
{
    const char* shortForm;
    const char* longForm;
    ServiceCommand::Action action;
};

// Long forms take a single dash, as the usage text shows; every entry is compared, and no two
// entries share a form.
const Option kOptions[] = {
    {"-e", "-exec", ServiceCommand::Run},           {"-i", "-install", ServiceCommand::Install},
    {"-u", "-uninstall", ServiceCommand::Uninstall}, {"-t", "-terminate", ServiceCommand::Terminate},
    {"-p", "-pause", ServiceCommand::Pause},         {"-r", "-resume", ServiceCommand::Resume},
    {"-c", "-command", ServiceCommand::SendCommand}, {"-v", "-version", ServiceCommand::Version},
    {"-h", "-help", ServiceCommand::Help},
};

// exec() prints this error followed by the usage text and returns 2.
ServiceCommand invalid(const QString& error)
{
    ServiceCommand command;
    command.action = ServiceCommand::Invalid;
    command.error = error;
    return command;
}

// Converts to the local 8-bit encoding and flushes at once, so each line is written before the
// next systemctl run writes to the same terminal.
void printTo(FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void printOut(const QString& text)
{
    printTo(stdout, text);
}

void printError(const QString& text)
{
    printTo(stderr, text);
}

// Runs systemctl; on failure prints why (its own message is already on standard error).
bool systemctl(const QStringList& arguments)
{
    const SystemctlRun run = runSystemctl(arguments);
    if (!run.succeeded())
        printError(run.failureText(arguments));
    return run.succeeded();
}

// A user as the unit's User= line would name it: by name, or by a numeric id that has an entry.
const passwd* findUser(const QString& user)
{
    // The name is looked up first, so a user actually named "1000" wins over uid 1000; toUInt
    // fails on text and negative numbers, which then give nullptr.
    const QByteArray name = user.toLocal8Bit();
    if (const passwd* entry = ::getpwnam(name.constData()))
        return entry;
    bool numeric = false;
    const uint uid = user.toUInt(&numeric);
    return numeric ? ::getpwuid(uid_t(uid)) : nullptr;
}

enum class Access { Writable, NotWritable, Unknown };

// Asked of the kernel as that user (a child takes on the user's ids), so groups and access lists
// count as they will for the service. Unknown when we cannot take on another user (not root).
Access writableAs(const passwd& user, const QString& folder)
{
    // When 64 slots are too few, getgrouplist returns -1 and sets count to the number it needs;
    // the vector is resized and the call made once more.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0)
            return Access::Unknown;
    }
    // Encoded before the fork, so the child only makes system calls before it exits.
    const QByteArray path = QFile::encodeName(folder);
    const pid_t child = ::fork();
    if (child < 0)
        return Access::Unknown;
    if (child == 0) {
        // Groups and gid are dropped before the uid, because once the uid is dropped the child can
        // no longer change them. Exit 2 means the ids could not be taken (for example when not
        // root), 1 means not writable, and 0 means writable. Write plus search access is what
        // creating files in the folder needs.
        if (::setgroups(size_t(count), groups.data()) != 0 || ::setgid(user.pw_gid) != 0
            || ::setuid(user.pw_uid) != 0)
            ::_exit(2);
        ::_exit(::access(path.constData(), W_OK | X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait; only other errors give up.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return Access::Unknown;
    }
    // A child that was killed, or could not become the user, gives no answer about access.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return Access::Unknown;
    return WEXITSTATUS(status) == 0 ? Access::Writable : Access::NotWritable;
}

}  // namespace

ServiceCommand ServiceCommand::parse(const QStringList& arguments)
{
    ServiceCommand command;
    // No arguments at all means a foreground run.
    if (arguments.isEmpty())
        return command;
    const QString& option = arguments.constFirst();
    const Option* found = nullptr;
    for (const Option& candidate : kOptions) {
        if (option == QLatin1String(candidate.shortForm) || option == QLatin1String(candidate.longForm))
            found = &candidate;
    }
    if (!found)
        return invalid(QStringLiteral("Unknown option: %1").arg(option));
    command.action = found->action;

    const QStringList rest = arguments.mid(1);
    // Counts the arguments after the option that are accepted: "-i alice secret" gives account
    // alice and passwordGiven true, while a fourth word is reported as unexpected.
    int allowed = 0;
    switch (command.action) {
    case Install:
        allowed = 2;
        command.account = rest.value(0);
        command.passwordGiven = rest.size() > 1;
        break;
    case SendCommand: {
        allowed = 1;
        bool ok = false;
        // A missing number reads as an empty string, so toInt fails and the error names the valid
        // range.
        command.code = rest.value(0).toInt(&ok);
        if (!ok || command.code < 0 || command.code > maxCommandCode())
            return invalid(QStringLiteral("%1 needs a command number from 0 to %2").arg(option).arg(maxCommandCode()));
        break;
    }
    default:
        break;
    }
    // at(allowed) is the first argument beyond those accepted.
    if (rest.size() > allowed)
        return invalid(QStringLiteral("Unexpected argument: %1").arg(rest.at(allowed)));
    return command;
}

int ServiceCommand::maxCommandCode()
{
    // With SIGRTMIN 34 and SIGRTMAX 64, for example, the codes run from 0 to 30.
    return SIGRTMAX - SIGRTMIN;
}

SystemServiceBase::SystemServiceBase(int argc, char** argv, const QString& name)
    : m_argc(argc), m_argv(argv), m_name(name)
{
}

SystemServiceBase::~SystemServiceBase() = default;

int SystemServiceBase::exec()
{
    QStringList arguments;
    for (int i = 1; i < m_argc; ++i)
        arguments << QString::fromLocal8Bit(m_argv[i]);
    const ServiceCommand command = ServiceCommand::parse(arguments);
    // Runs for every action, the invalid one included, after parsing and before dispatch; argc is
    // passed by reference, so the application may take its own arguments out of it.
    createApplication(m_argc, m_argv);

    switch (command.action) {
    case ServiceCommand::Run:
        return run();
    case ServiceCommand::Install:
        return install(command);
    case ServiceCommand::Uninstall:
        return uninstall();
    case ServiceCommand::Terminate:
        return systemctl({QStringLiteral("stop"), unitName()}) ? 0 : 1;
    case ServiceCommand::Pause:
    case ServiceCommand::Resume:
        // Refused here, without signalling the service, whose handler would ignore the signal
        // anyway.
        if (!(m_flags & CanBeSuspended)) {
            printError(QStringLiteral("The service %1 cannot be paused or resumed.").arg(m_name));
            return 1;
        }
        return signalService(QLatin1String(command.action == ServiceCommand::Pause ? "SIGUSR1" : "SIGUSR2"));
    case ServiceCommand::SendCommand:
        return signalService(QStringLiteral("SIGRTMIN+%1").arg(command.code));
    case ServiceCommand::Version:
        return printVersion();
    case ServiceCommand::Help:
        printOut(usage());
        return 0;
    // Falls through to the error print after the switch.
    case ServiceCommand::Invalid:
        break;
    }
    printError(command.error);
    printError(usage());
    return 2;
}

int SystemServiceBase::run()
{
    // Every real-time signal is watched, so each code from 0 to maxCommandCode() reaches
    // processCommand.
    QList<int> watched{SIGTERM, SIGINT, SIGUSR1, SIGUSR2};
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber)
        watched << signalNumber;
    UnixSignalNotifier notifier(watched);
    // The notifier is the context object, so the connection lasts only while run() is on the
    // stack.
    QObject::connect(&notifier, &UnixSignalNotifier::received, &notifier,
                     [this](int signalNumber) { onSignal(signalNumber); });
    // start() runs before the event loop, so it cannot depend on events being delivered yet.
    start();
    return executeApplication();
}

void SystemServiceBase::onSignal(int signalNumber)
{
    // After the first SIGTERM or SIGINT, all further signals are ignored, so stop() runs once and
    // no hook follows it.
    if (m_stopping)
        return;
    if (signalNumber == SIGTERM || signalNumber == SIGINT) {
        m_stopping = true;
        stop();
        QCoreApplication::quit();
    } else if (signalNumber == SIGUSR1) {
        // m_paused keeps pause and resume alternating: a second SIGUSR1 while paused does nothing,
        // and so does SIGUSR2 while running.
        if ((m_flags & CanBeSuspended) && !m_paused) {
            m_paused = true;
            pause();
        }
    } else if (signalNumber == SIGUSR2) {
        if ((m_flags & CanBeSuspended) && m_paused) {
            m_paused = false;
            resume();
        }
    } else if (signalNumber >= SIGRTMIN && signalNumber <= SIGRTMAX) {
        // The inverse of the "SIGRTMIN+n" that exec() sends, e.g. SIGRTMIN+3 gives code 3.
        processCommand(signalNumber - SIGRTMIN);
    }
}

int SystemServiceBase::install(const ServiceCommand& command)
{
    // The checks come in order, user name syntax and then existence, so that nothing is written
    // for an account that cannot work.
    if (!command.account.isEmpty() && !SystemdUnit::isValidUserName(command.account)) {
        printError(QStringLiteral("Not a user name systemd accepts: %1").arg(command.account));
        return 2;
    }
    // systemd would only fail at each start (status 217/USER).
    const passwd* user = command.account.isEmpty() ? nullptr : findUser(command.account);
    if (!command.account.isEmpty() && !user) {
        printError(QStringLiteral("No such user: %1").arg(command.account));
        return 2;
    }
    if (user) {
        // Only a definite NotWritable warns; Unknown passes silently, and the installation goes on
        // in either case.
        for (const QString& folder : foldersToWrite()) {
            if (QFileInfo::exists(folder) && writableAs(*user, folder) == Access::NotWritable)
                printError(QStringLiteral("Warning: the user %1 cannot write %2.").arg(command.account, folder));
        }
    }
    if (command.passwordGiven)
        printOut(QStringLiteral("The password is ignored: systemd starts the service as its user without one."));

    // The running binary's own path becomes ExecStart, so the service runs this file where it lies
    // now.
    const QString program = QCoreApplication::applicationFilePath();
    if (!SystemdUnit::canRunProgram(program)) {
        printError(QStringLiteral("systemd cannot run a program whose path holds quotes, backslashes or control "
                                  "characters: %1").arg(program));
        return 1;
    }
    const ServiceRecord record{unitName(), m_description, program, command.account};
    const SystemdUnit unit(unitName());
    QString error;
    if (!unit.write(record, &error)) {
        printError(error);
        return 1;
    }
    // The reload comes first so systemd knows the new file before enabling it; if either step
    // fails, the written unit file stays in place.
    if (!systemctl({QStringLiteral("daemon-reload")}) || !systemctl({QStringLiteral("enable"), unitName()}))
        return 1;
    printOut(QStringLiteral("The service %1 is installed as %2 and starts at boot; start it now with "
                            "\"systemctl start %3\".")
                 .arg(m_name, unit.filePath(), unitName()));
    return 0;
}

int SystemServiceBase::uninstall()
{
    const SystemdUnit unit(unitName());
    if (!unit.exists()) {
        printError(QStringLiteral("The service %1 is not installed (no %2).").arg(m_name, unit.filePath()));
        return 1;
    }
    // Stopped first: a unit file removed while the service runs leaves it loaded with nothing to
    // say how to stop it, and the next stop or shutdown would end every program it started.
    if (!systemctl({QStringLiteral("stop"), unitName()}) || !systemctl({QStringLiteral("disable"), unitName()}))
        return 1;
    // Reached only after both stop and disable succeeded.
    QString error;
    if (!unit.remove(&error)) {
        printError(error);
        return 1;
    }
    // The reload makes systemd forget the removed unit.
    if (!systemctl({QStringLiteral("daemon-reload")}))
        return 1;
    printOut(QStringLiteral("The service %1 is uninstalled.").arg(m_name));
    return 0;
}

int SystemServiceBase::signalService(const QString& signalName)
{
    // Only the main process: the programs it started share its unit and must not get the signal.
    return systemctl({QStringLiteral("kill"), QStringLiteral("--kill-whom=main"), QStringLiteral("-s"), signalName,
                      unitName()})
               ? 0
               : 1;
}

int SystemServiceBase::printVersion()
{
    QString version = QCoreApplication::applicationVersion();
    // An empty version leaves out its trailing space: "Name 1.2 (Qt x)" against "Name (Qt x)".
    printOut(QStringLiteral("%1 %2(Qt %3)")
                 .arg(m_name, version.isEmpty() ? QString() : version + QLatin1Char(' '),
                      QString::fromLatin1(qVersion())));
    const SystemdUnit unit(unitName());
    if (!unit.exists()) {
        printOut(QStringLiteral("The service is not installed."));
        return 0;
    }
    const QStringList arguments{QStringLiteral("is-active"), unitName()};
    // is-active answers "inactive" or "failed" with a non-zero status; only no answer is an error.
    const SystemctlRun run = runSystemctl(arguments, true);
    // The state word comes from the captured standard output; an empty word means systemctl gave
    // no answer.
    const QString state = QString::fromLocal8Bit(run.output).trimmed();
    if (!run.started || run.crashed || state.isEmpty()) {
        printError(run.failureText(arguments));
        return 1;
    }
    printOut(QStringLiteral("The service is installed (%1); its state: %2.").arg(unit.filePath(), state));
    return 0;
}

QString SystemServiceBase::usage() const
{
    // The folder is stripped from argv[0], so the help shows only the program's file name.
    const QString program = QFileInfo(QString::fromLocal8Bit(m_argv[0])).fileName();
    return QStringLiteral(
               "Usage: %1 [option]\n"
               "  (none), -e(xec)               run in the foreground (as systemd runs it)\n"
               "  -i(nstall) [user] [password]  install the systemd service, running as user (default root)\n"
               "  -u(ninstall)                  stop, disable and remove the service\n"
               "  -t(erminate)                  stop the service\n"
               "  -p(ause)                      pause the service\n"
               "  -r(esume)                     resume the service\n"
               "  -c(ommand) n                  send command n (0-%2) to the service\n"
               "  -v(ersion)                    print the version and the service's state\n"
               "  -h(elp)                       print this help")
        .arg(program)
        .arg(ServiceCommand::maxCommandCode());
}
