// The single-copy guard of Lumivar and Tessaline, each from a private program copy run as an
// ordinary user: only a live copy of the same user keeps a start out, also after its program
// file was replaced; a copy killed with -9 keeps nothing out; of two copies started at the same
// instant exactly one runs; a lock that cannot be taken (a link, another user's file, a missing
// or unwritable folder) lets the program run, saying why; nothing is written outside the lock's
// folder and no link is followed. The runtime folder holds the lock only when it is the user's
// own and nobody else may write it, so a run as root or by another user cannot spoil it; a
// restrictive umask or an unreadable lock file of the user's own keeps the guard working.
#include "helper_sql.h"
#include "private_system_bus.h"
#include "process_state.h"
#include "program_copy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr int kSimultaneousRounds = 50;

enum Case {
    LiveCopyOfSameUser,
    CopyKilled,
    ProgramFileReplaced,
    LockPathIsLink,
    OtherUsersFileAtLockPath,
    UnwritableTemporaryFolder,
    MissingTemporaryFolder,
    RootRunWithUsersRuntimeFolder,
    RestrictiveUmask,
    UnreadableOwnLockFile,
    RuntimeFolderOfAnotherUser,
    RuntimeFolderWritableByOthers,
};

// How a copy is started beyond its user and temporary folder.
struct Launch
{
    QString runtime;  // XDG_RUNTIME_DIR; empty: not set
    QString umask;    // octal text; empty: inherited
    bool held = false;  // stops itself before the program starts; SIGCONT lets it go on
};

struct Program
{
    const char* binary;
    const char* name;     // the program file's name and its lock's
    const char* running;  // printed once the program is past its guard
};

const Program kPrograms[] = {
    {QV_LUMIVAR_BINARY, "corvessa", "UDP Service Started!"},
    {QV_TESSALINE_BINARY, "tessaline", "网络唤醒中控主机"},
};

bool chownTree(const QString& path, uid_t uid)
{
    if (::lchown(QFile::encodeName(path).constData(), uid, uid) != 0)
        return false;
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
        return true;
    for (const QFileInfo& entry :
         QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (!chownTree(entry.filePath(), uid))
            return false;
    }
    return true;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(~0u);
}

// Whether the process is stopped by a signal.
bool stopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "T";
}

}  // namespace

class TestSingleCopy : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_started;
    int m_cases = 0;

    // Runs the copy as `uid` with TMPDIR set.
    QProcess* launch(const QString& program, const QString& tmpdir, uid_t uid, const Launch& how = Launch())
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tmpdir);
        if (how.runtime.isEmpty())
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        else
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), how.runtime);
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("HOME"), QFileInfo(program).absolutePath());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), PrivateSystemBus::deadAddress());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateSystemBus::deadAddress());
        // The offscreen plugin leaks at exit; the in-process tests check the programs' own code.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1"));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(QFileInfo(program).absolutePath());
        QStringList arguments = {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                 QStringLiteral("--clear-groups"), QStringLiteral("--")};
        if (how.held || !how.umask.isEmpty()) {
            QString script = QStringLiteral("exec \"$0\"");
            if (how.held)
                script.prepend(QStringLiteral("kill -STOP $$; "));
            if (!how.umask.isEmpty())
                script.prepend(QStringLiteral("umask %1; ").arg(how.umask));
            arguments << QStringLiteral("sh") << QStringLiteral("-c") << script;
        }
        process->start(QStringLiteral("setpriv"), arguments << program);
        m_started.push_back(std::move(process));
        return m_started.back().get();
    }

    // A fresh folder <case>/app holding a copy of the program (and Tessaline's database), owned
    // by the user; <case>/tmp is to be the temporary folder.
    QString prepareCopy(const Program& tested, QString* root)
    {
        *root = m_dir.filePath(QString::number(++m_cases));
        const QString app = *root + QStringLiteral("/app");
        if (!QDir().mkpath(app) || !setMode(*root, 0755))
            return QString();
        const QString copy = app + QLatin1Char('/') + QFileInfo(QString::fromUtf8(tested.binary)).fileName();
        if (!programcopy::installCopy(QString::fromUtf8(tested.binary), copy))
            return QString();
        // The master host's MAC, so that Tessaline logs its wake-up packet once past the guard.
        Helper_Sql::setAppDir(app);
        {
            Helper_Sql sql;
            const QString mac = QStringLiteral("00:1A:2b:3C:4d:5E");
            if (!sql.openDatabase() || !sql.updateConfig(QStringLiteral("Main_Mac"), mac.toLatin1(), mac, 1))
                return QString();
        }
        return chownTree(app, kUser) ? copy : QString();
    }

    // The second copy ended at once with status 0, saying nothing of the lock.
    static void expectQuietEnd(QProcess* second, const Program& tested)
    {
        QElapsedTimer timer;
        timer.start();
        QVERIFY(second->waitForFinished(30000));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        const QByteArray said = second->readAll();
        QVERIFY2(!said.contains(tested.running) && !said.contains("Single-copy lock"), said.constData());
    }

    void programs_data()
    {
        QTest::addColumn<int>("program");
        for (int program = 0; program < 2; ++program)
            QTest::newRow(QFileInfo(QString::fromUtf8(kPrograms[program].binary)).fileName().toUtf8()) << program;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(::geteuid(), uid_t(0));  // to run the programs as other users
        QVERIFY(setMode(m_dir.path(), 0755));
    }

    void cleanup()
    {
        for (const auto& process : m_started) {
            process->kill();
            process->waitForFinished();
        }
        m_started.clear();
    }

    void guard_data()
    {
        QTest::addColumn<int>("program");
        QTest::addColumn<int>("situation");
        const char* const situations[] = {
            "live copy of the same user",
            "copy killed with -9",
            "program file replaced while a copy runs",
            "lock path is a link",
            "another user's file at the lock path",
            "unwritable temporary folder",
            "missing temporary folder",
            "a run as root with the user's runtime folder",
            "umask 0477",
            "an unreadable lock file of the user's own",
            "runtime folder of another user",
            "runtime folder writable by others",
        };
        for (int program = 0; program < 2; ++program) {
            const QByteArray name = QFileInfo(QString::fromUtf8(kPrograms[program].binary)).fileName().toUtf8();
            for (int situation = LiveCopyOfSameUser; situation <= RuntimeFolderWritableByOthers; ++situation)
                QTest::newRow(name + ": " + situations[situation]) << program << situation;
        }
    }

    void guard()
    {
        QFETCH(int, program);
        QFETCH(int, situation);
        const Program& tested = kPrograms[program];
        QString root;
        const QString copy = prepareCopy(tested, &root);
        QVERIFY(!copy.isEmpty());

        QString tmp = root + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(tmp));
        QVERIFY(setMode(tmp, situation == UnwritableTemporaryFolder ? 0755 : 01777));
        const QString lock = QStringLiteral("%1/%2-%3.lock").arg(tmp, QLatin1String(tested.name)).arg(kUser);
        const QString linkTarget = tmp + QStringLiteral("/elsewhere");
        if (situation == LockPathIsLink) {
            // The user's own link, pointing at nothing: followed, it would create its target.
            QVERIFY(QFile::link(linkTarget, lock));
            QVERIFY(chownTree(lock, kUser));
        }
        if (situation == OtherUsersFileAtLockPath) {
            // Open to everyone, so only its owner tells it apart from the user's own lock.
            QFile other(lock);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.close();
            QVERIFY(::chown(QFile::encodeName(lock).constData(), kOtherUser, kOtherUser) == 0);
            QVERIFY(setMode(lock, 0666));
        }
        if (situation == MissingTemporaryFolder)
            tmp = root + QStringLiteral("/missing");
        Launch how;
        const QString runtime = root + QStringLiteral("/run");
        if (situation >= RootRunWithUsersRuntimeFolder && situation != RestrictiveUmask
            && situation != UnreadableOwnLockFile) {
            how.runtime = runtime;
            QVERIFY(QDir().mkpath(runtime));
            const uid_t owner = situation == RuntimeFolderOfAnotherUser ? kOtherUser : kUser;
            QVERIFY(::chown(QFile::encodeName(runtime).constData(), owner, owner) == 0);
            // Another user's folder is open to everyone but its writing.
            QVERIFY(setMode(runtime, situation == RuntimeFolderWritableByOthers ? 0777
                                     : situation == RuntimeFolderOfAnotherUser  ? 0755
                                                                                : 0700));
        }
        const QString runtimeLock = runtime + QLatin1Char('/') + QLatin1String(tested.name) + QStringLiteral(".lock");
        if (situation == RootRunWithUsersRuntimeFolder) {
            // What `su` without `-` leaves: root's run sees the user's runtime folder.
            QProcess* asRoot = launch(copy, tmp, 0, how);
            QByteArray said;
            QVERIFY2(programcopy::waitForOutput(asRoot, QString::fromUtf8(tested.running), &said, 60000),
                     said.constData());
            asRoot->kill();
            QVERIFY(asRoot->waitForFinished(10000));
        }
        if (situation == RestrictiveUmask)
            how.umask = QStringLiteral("0477");
        if (situation == UnreadableOwnLockFile) {
            // As an earlier copy under a restrictive umask left it.
            QFile unreadable(lock);
            QVERIFY(unreadable.open(QIODevice::WriteOnly));
            unreadable.close();
            QVERIFY(::chown(QFile::encodeName(lock).constData(), kUser, kUser) == 0);
            QVERIFY(setMode(lock, 0200));
        }
        const QStringList rootBefore = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        QProcess* first = launch(copy, tmp, kUser, how);
        QByteArray output;
        QVERIFY2(programcopy::waitForOutput(first, QString::fromUtf8(tested.running), &output, 60000),
                 output.constData());

        switch (situation) {
        case LiveCopyOfSameUser:
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            QVERIFY(QFileInfo(lock).isFile());
            expectQuietEnd(launch(copy, tmp, kUser), tested);
            break;
        case CopyKilled: {
            QVERIFY(::kill(pid_t(first->processId()), SIGKILL) == 0);
            QVERIFY(first->waitForFinished(10000));
            QProcess* next = launch(copy, tmp, kUser);
            output.clear();
            QVERIFY2(programcopy::waitForOutput(next, QString::fromUtf8(tested.running), &output, 60000),
                     output.constData());
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            first = next;
            break;
        }
        case ProgramFileReplaced: {
            // As an upgrade installs it: a new file put in the old one's place.
            const QString aside = copy + QStringLiteral(".new");
            QVERIFY(programcopy::installCopy(QString::fromUtf8(tested.binary), aside));
            QVERIFY(chownTree(aside, kUser));
            QVERIFY(::rename(QFile::encodeName(aside).constData(), QFile::encodeName(copy).constData()) == 0);
            QVERIFY(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(first->processId()))
                        .endsWith(QLatin1String(" (deleted)")));
            expectQuietEnd(launch(copy, tmp, kUser), tested);
            break;
        }
        case LockPathIsLink:
            QVERIFY2(output.contains("Single-copy lock " + QFile::encodeName(lock)), output.constData());
            QVERIFY2(output.contains("symbolic link"), output.constData());
            QVERIFY(!QFileInfo::exists(linkTarget));
            QVERIFY(QFileInfo(lock).isSymLink());
            break;
        case OtherUsersFileAtLockPath:
            QVERIFY2(output.contains("Single-copy lock " + QFile::encodeName(lock)), output.constData());
            QVERIFY2(output.contains("belongs to user " + QByteArray::number(kOtherUser)), output.constData());
            break;
        case UnwritableTemporaryFolder:
            QVERIFY2(output.contains("Single-copy lock " + QFile::encodeName(tmp)), output.constData());
            QVERIFY2(output.contains("no permission to create it"), output.constData());
            break;
        case MissingTemporaryFolder:
            QVERIFY2(output.contains("Single-copy lock " + QFile::encodeName(tmp)), output.constData());
            QVERIFY2(output.contains("does not exist"), output.constData());
            QVERIFY(!QFileInfo::exists(tmp));
            for (const QString& folder : {QStringLiteral("/"), QDir::tempPath()}) {
                QVERIFY(!QFileInfo::exists(
                    QStringLiteral("%1/%2-%3.lock").arg(folder, QLatin1String(tested.name)).arg(kUser)));
                QVERIFY(!QFileInfo::exists(QStringLiteral("%1/%2.lock").arg(folder, QLatin1String(tested.name))));
            }
            break;
        case RootRunWithUsersRuntimeFolder:
            // Root's copy kept to a file of its own; the user's folder holds the user's lock.
            QVERIFY(QFileInfo::exists(QStringLiteral("%1/%2-0.lock").arg(tmp, QLatin1String(tested.name))));
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            QCOMPARE(QFileInfo(runtimeLock).ownerId(), kUser);
            expectQuietEnd(launch(copy, tmp, kUser, how), tested);
            break;
        case RestrictiveUmask:
        case UnreadableOwnLockFile:
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            QCOMPARE(QFileInfo(lock).ownerId(), kUser);
            QCOMPARE(modeOf(lock), mode_t(0600));
            expectQuietEnd(launch(copy, tmp, kUser, how), tested);
            break;
        case RuntimeFolderOfAnotherUser:
        case RuntimeFolderWritableByOthers:
            // The per-user file of the temporary folder guards instead.
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            QVERIFY(!QFileInfo::exists(runtimeLock));
            QVERIFY(QFileInfo(lock).isFile());
            expectQuietEnd(launch(copy, tmp, kUser, how), tested);
            break;
        }
        // A failing guard is logged once.
        QVERIFY2(output.count("Single-copy lock") <= 1, output.constData());
        QCOMPARE(first->state(), QProcess::Running);
        // Nothing appeared beside the program's folder and the temporary folder.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), rootBefore);
    }

    // Two copies held until both are ready, then let go together, again and again: each time
    // one ends at once, quietly, and the other holds the lock and runs. The lock is left in place
    // between rounds, as a copy that was killed leaves it.
    void simultaneousStarts_data() { programs_data(); }
    void simultaneousStarts()
    {
        QFETCH(int, program);
        const Program& tested = kPrograms[program];
        QString root;
        const QString copy = prepareCopy(tested, &root);
        QVERIFY(!copy.isEmpty());
        const QString tmp = root + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(tmp));
        QVERIFY(setMode(tmp, 01777));

        for (int round = 1; round <= kSimultaneousRounds; ++round) {
            Launch held;
            held.held = true;
            QProcess* copies[] = {launch(copy, tmp, kUser, held), launch(copy, tmp, kUser, held)};
            for (QProcess* process : copies)
                QVERIFY(process->waitForStarted(10000));
            QVERIFY(QTest::qWaitFor([&] { return stopped(copies[0]->processId()) && stopped(copies[1]->processId()); },
                                    30000));
            for (QProcess* process : copies)
                QVERIFY(::kill(pid_t(process->processId()), SIGCONT) == 0);

            QVERIFY2(QTest::qWaitFor([&] { return copies[0]->state() == QProcess::NotRunning
                                                  || copies[1]->state() == QProcess::NotRunning; },
                                     30000),
                     qPrintable(QStringLiteral("round %1: both run").arg(round)));
            const int loser = copies[0]->state() == QProcess::NotRunning ? 0 : 1;
            QProcess* winner = copies[1 - loser];
            QCOMPARE(copies[loser]->exitStatus(), QProcess::NormalExit);
            QCOMPARE(copies[loser]->exitCode(), 0);
            const QByteArray said = copies[loser]->readAll();
            QVERIFY2(!said.contains(tested.running) && !said.contains("Single-copy lock"), said.constData());
            // The one left holds the lock: it got past the guard, and so it runs on.
            QByteArray output;
            QVERIFY2(programcopy::waitForOutput(winner, QString::fromUtf8(tested.running), &output, 60000),
                     output.constData());
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            cleanup();
        }
    }
};

QTEST_GUILESS_MAIN(TestSingleCopy)
#include "tst_single_copy.moc"
