// The single-instance guard of the real program across users: one copy per machine, whichever
// user starts it and whatever umask the first one had. Needs root (to start copies as another
// user); each copy runs from a private folder, and all share a private temporary folder that,
// like /tmp, everyone may write.
#include "program_copy.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class TestStartupUsers : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_root;
    QString m_tempFolder;
    QString m_rootProgram;
    QString m_userProgram;

    QString lockFile() const { return m_tempFolder + QStringLiteral("/.single_instance_Quorvane.lock"); }

    // As root under `umask 077`, or as the unprivileged user with an ordinary umask.
    std::unique_ptr<QProcess> launch(bool asRoot)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_tempFolder);
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(QDir::rootPath());
        QStringList command;
        if (!asRoot)
            command << QStringLiteral("setpriv") << QStringLiteral("--reuid=nobody") << QStringLiteral("--regid=nogroup")
                    << QStringLiteral("--clear-groups") << QStringLiteral("--");
        command << QStringLiteral("/bin/sh") << QStringLiteral("-c")
                << (asRoot ? QStringLiteral("umask 077 && exec \"$0\"") : QStringLiteral("umask 022 && exec \"$0\""))
                << (asRoot ? m_rootProgram : m_userProgram);
        process->start(command.first(), command.mid(1));
        return process;
    }

    static bool runs(QProcess* process, QByteArray* output)
    {
        return programcopy::waitForOutput(process, QStringLiteral("中控从机模式运行"), output, 60000);
    }

    // A second copy ends by itself with status 0 and says nothing; otherwise what it did.
    static QString endedAtOnce(QProcess* process)
    {
        if (!process->waitForFinished(20000))
            return QStringLiteral("a second copy kept running");
        if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
            return QStringLiteral("a second copy ended with status %1").arg(process->exitCode());
        const QByteArray said = process->readAll();
        return said.isEmpty() ? QString() : QStringLiteral("a second copy said: ") + QString::fromUtf8(said);
    }

    // Ended on SIGTERM by itself with status 0.
    static bool stop(QProcess* process)
    {
        process->terminate();
        return process->waitForFinished(30000) && process->exitStatus() == QProcess::NormalExit
               && process->exitCode() == 0;
    }

    // -1 when it is not there.
    int lockFileMode() const
    {
        struct stat info {};
        return ::lstat(QFile::encodeName(lockFile()).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }

    static bool chmodPath(const QString& path, mode_t mode)
    {
        return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("starting copies as another user needs root");
        const struct passwd* user = ::getpwnam("nobody");
        const struct group* group = ::getgrnam("nogroup");
        if (!user || !group || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("needs the user nobody, the group nogroup and setpriv");
        QVERIFY(m_root.isValid());
        QVERIFY(chmodPath(m_root.path(), 0755));
        m_tempFolder = m_root.path() + QStringLiteral("/tmp");
        const QString rootFolder = m_root.path() + QStringLiteral("/root");
        const QString userFolder = m_root.path() + QStringLiteral("/user");
        for (const QString& folder : {m_tempFolder, rootFolder, userFolder})
            QVERIFY(QDir().mkpath(folder));
        QVERIFY(chmodPath(m_tempFolder, 01777));
        m_rootProgram = rootFolder + QStringLiteral("/quorvane");
        m_userProgram = userFolder + QStringLiteral("/quorvane");
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), m_rootProgram));
        // A copy, never a link: the user's folder is its data folder too.
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), m_userProgram));
        for (const QString& path : {userFolder, m_userProgram})
            QVERIFY(::chown(QFile::encodeName(path).constData(), user->pw_uid, group->gr_gid) == 0);
    }

    void cleanup()
    {
        QFile::remove(lockFile());
    }

    // Root's copy under umask 077 leaves a lock file the other user can open: that user's copy
    // ends at once while root's runs, and runs once root's has ended, a second one of that user
    // then ending at once.
    void oneCopyAcrossUsersWhateverTheUmask()
    {
        auto rootCopy = launch(true);
        QByteArray output;
        QVERIFY2(runs(rootCopy.get(), &output), output.constData());

        auto userCopy = launch(false);
        const QString userCopyEnd = endedAtOnce(userCopy.get());
        QVERIFY2(userCopyEnd.isEmpty(), qPrintable(userCopyEnd));
        QCOMPARE(rootCopy->state(), QProcess::Running);
        QCOMPARE(lockFileMode(), 0666);
        QVERIFY(stop(rootCopy.get()));

        auto firstOfUser = launch(false);
        output.clear();
        QVERIFY2(runs(firstOfUser.get(), &output), output.constData());
        QVERIFY2(!output.contains("lock file"), output.constData());
        auto secondOfUser = launch(false);
        const QString secondOfUserEnd = endedAtOnce(secondOfUser.get());
        QVERIFY2(secondOfUserEnd.isEmpty(), qPrintable(secondOfUserEnd));
        QCOMPARE(firstOfUser->state(), QProcess::Running);
        QVERIFY(stop(firstOfUser.get()));
    }

    // A lock file left closed to others (by an older copy) is named, with what to do, in one line
    // by a copy that cannot open it; the next copy of its owner opens it to everyone again.
    void closedLockFileIsNamedAndOpenedAgainByItsOwner()
    {
        {
            QFile legacy(lockFile());
            QVERIFY(legacy.open(QIODevice::WriteOnly));
        }
        QVERIFY(chmodPath(lockFile(), 0600));

        auto userCopy = launch(false);
        QByteArray output;
        QVERIFY2(runs(userCopy.get(), &output), output.constData());
        const QString said = QString::fromUtf8(output);
        const QString line = QStringLiteral("Single-instance lock file %1 exists but cannot be opened").arg(lockFile());
        QCOMPARE(said.count(line), 1);
        QVERIFY2(said.contains(QStringLiteral("remove the file (as its owner, uid 0, or as root) while no copy runs")),
                 qPrintable(said));
        QVERIFY(stop(userCopy.get()));

        auto rootCopy = launch(true);
        output.clear();
        QVERIFY2(runs(rootCopy.get(), &output), output.constData());
        QCOMPARE(lockFileMode(), 0666);
        auto nowGuarded = launch(false);
        const QString nowGuardedEnd = endedAtOnce(nowGuarded.get());
        QVERIFY2(nowGuardedEnd.isEmpty(), qPrintable(nowGuardedEnd));
        QVERIFY(stop(rootCopy.get()));
    }
};

QTEST_GUILESS_MAIN(TestStartupUsers)
#include "tst_startup_users.moc"
