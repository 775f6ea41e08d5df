// The single-copy guard of Lumivar and Tessaline, each from a private program copy run as an
// ordinary user: only a live copy of the same user keeps a start out; a lock whose process has
// ended, whoever left it, and a lock that cannot be taken at all let the program run, the latter
// saying why; nothing is written outside the lock's folder.
#include "helper_sql.h"
#include "private_system_bus.h"
#include "program_copy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

enum Case {
    StaleLockOfAnotherUser,
    LiveCopyOfSameUser,
    UnwritableTemporaryFolder,
    MissingTemporaryFolder,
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
    if (::chown(QFile::encodeName(path).constData(), uid, uid) != 0)
        return false;
    if (!QFileInfo(path).isDir())
        return true;
    for (const QFileInfo& entry : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!chownTree(entry.filePath(), uid))
            return false;
    }
    return true;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The id of a process that has ended.
qint64 endedPid()
{
    QProcess process;
    process.start(QStringLiteral("true"), QStringList());
    if (!process.waitForStarted())
        return -1;
    const qint64 pid = process.processId();
    process.waitForFinished();
    return pid;
}

// A lock file as a program of the given name would leave it, naming `pid`, owned by `uid`.
bool leaveLock(const QString& path, const QString& programName, qint64 pid, uid_t uid)
{
    QTemporaryDir scratch;
    QLockFile real(scratch.filePath(QStringLiteral("real.lock")));
    if (!real.tryLock(0))
        return false;
    QFile written(scratch.filePath(QStringLiteral("real.lock")));
    if (!written.open(QIODevice::ReadOnly))
        return false;
    QList<QByteArray> lines = written.readAll().split('\n');
    written.close();
    if (lines.size() < 3)
        return false;
    lines[0] = QByteArray::number(pid);
    lines[1] = programName.toUtf8();
    QFile lock(path);
    return lock.open(QIODevice::WriteOnly) && lock.write(lines.join('\n')) > 0 && (lock.close(), true)
           && ::chown(QFile::encodeName(path).constData(), uid, uid) == 0 && setMode(path, 0644);
}

}  // namespace

class TestSingleCopy : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_started;
    int m_cases = 0;

    // Runs the copy as `uid` with TMPDIR set and no XDG_RUNTIME_DIR.
    QProcess* launch(const QString& program, const QString& tmpdir, uid_t uid)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tmpdir);
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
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
        process->start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                        QStringLiteral("--clear-groups"), QStringLiteral("--"), program});
        m_started.push_back(std::move(process));
        return m_started.back().get();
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
        for (int program = 0; program < 2; ++program) {
            const QByteArray name = QFileInfo(QString::fromUtf8(kPrograms[program].binary)).fileName().toUtf8();
            QTest::newRow(name + ": stale lock of another user") << program << int(StaleLockOfAnotherUser);
            QTest::newRow(name + ": live copy of the same user") << program << int(LiveCopyOfSameUser);
            QTest::newRow(name + ": unwritable temporary folder") << program << int(UnwritableTemporaryFolder);
            QTest::newRow(name + ": missing temporary folder") << program << int(MissingTemporaryFolder);
        }
    }

    void guard()
    {
        QFETCH(int, program);
        QFETCH(int, situation);
        const Program& tested = kPrograms[program];
        const QString lockName = QLatin1String(tested.name);

        // <case>/app holds the copy (and Tessaline's database); <case>/tmp is the temporary folder.
        const QString root = m_dir.filePath(QString::number(++m_cases));
        const QString app = root + QStringLiteral("/app");
        QVERIFY(QDir().mkpath(app));
        QVERIFY(setMode(root, 0755));
        const QString copy = app + QLatin1Char('/') + QFileInfo(QString::fromUtf8(tested.binary)).fileName();
        QVERIFY(programcopy::installCopy(QString::fromUtf8(tested.binary), copy));
        // The master host's MAC, so that Tessaline logs its wake-up packet once past the guard.
        Helper_Sql::setAppDir(app);
        {
            Helper_Sql sql;
            QVERIFY(sql.openDatabase());
            const QString mac = QStringLiteral("00:1A:2b:3C:4d:5E");
            QVERIFY(sql.updateConfig(QStringLiteral("Main_Mac"), mac.toLatin1(), mac, 1));
        }
        QVERIFY(chownTree(app, kUser));

        QString tmp = root + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(tmp));
        QVERIFY(setMode(tmp, situation == UnwritableTemporaryFolder ? 0755 : 01777));
        if (situation == StaleLockOfAnotherUser) {
            // Where this user's copy keeps its lock, and the name every user once shared.
            const qint64 dead = endedPid();
            QVERIFY(dead > 0);
            const QString programName = QFileInfo(copy).fileName();
            for (const QString& file : {QStringLiteral("%1/%2-%3.lock").arg(tmp, lockName).arg(kUser),
                                        QStringLiteral("%1/%2.lock").arg(tmp, lockName)})
                QVERIFY(leaveLock(file, programName, dead, kOtherUser));
        }
        if (situation == MissingTemporaryFolder)
            tmp = root + QStringLiteral("/missing");
        const QStringList rootBefore = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        QProcess* first = launch(copy, tmp, kUser);
        QByteArray output;
        QVERIFY2(programcopy::waitForOutput(first, QString::fromUtf8(tested.running), &output, 60000),
                 output.constData());

        switch (situation) {
        case StaleLockOfAnotherUser:
            QVERIFY2(output.contains("has ended"), output.constData());
            break;
        case LiveCopyOfSameUser: {
            QVERIFY(QFileInfo::exists(QStringLiteral("%1/%2-%3.lock").arg(tmp, lockName).arg(kUser)));
            QElapsedTimer timer;
            timer.start();
            QProcess* second = launch(copy, tmp, kUser);
            QVERIFY(second->waitForFinished(10000));
            QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
            QCOMPARE(second->exitStatus(), QProcess::NormalExit);
            QCOMPARE(second->exitCode(), 0);
            const QByteArray said = second->readAll();
            QVERIFY2(!said.contains(tested.running) && !said.contains("Single-copy lock"), said.constData());
            break;
        }
        case UnwritableTemporaryFolder:
            QVERIFY2(output.contains("Single-copy lock " + QFile::encodeName(tmp)), output.constData());
            QVERIFY2(output.contains("no permission to create it"), output.constData());
            break;
        case MissingTemporaryFolder:
            QVERIFY2(output.contains("Single-copy lock " + QFile::encodeName(tmp)), output.constData());
            QVERIFY2(output.contains("does not exist"), output.constData());
            QVERIFY(!QFileInfo::exists(tmp));
            for (const QString& folder : {QStringLiteral("/"), QDir::tempPath()}) {
                QVERIFY(!QFileInfo::exists(QStringLiteral("%1/%2-%3.lock").arg(folder, lockName).arg(kUser)));
                QVERIFY(!QFileInfo::exists(QStringLiteral("%1/%2.lock").arg(folder, lockName)));
            }
            break;
        }
        QCOMPARE(first->state(), QProcess::Running);
        // Nothing appeared beside the program's folder and the temporary folder.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), rootBefore);
    }
};

QTEST_GUILESS_MAIN(TestSingleCopy)
#include "tst_single_copy.moc"
