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

#include <cstdio>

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
        // A file, a link or an empty folder alike.
        ::remove(QFile::encodeName(lockFile()).constData());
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

    // Something other than a regular file at the lock file's name, as another user may put in a
    // temporary folder that everyone may write: never opened as the lock (a FIFO's open would wait
    // for a writer), named in the one line; the copy runs, and a second copy of the same user
    // still ends at once while it does.
    void somethingElseAtTheLockFilesName_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("otherUsersThing");
        QTest::addColumn<bool>("copiesAsRoot");
        QTest::addColumn<QString>("reason");
        const QString fifo = QStringLiteral("it is a FIFO, not a regular file");
        const QString folder = QStringLiteral("it is a directory, not a regular file");
        const QString link = QStringLiteral("it is a symbolic link, which is not followed");
        QTest::newRow("root's FIFO, a user's copies") << QStringLiteral("fifo") << false << false << fifo;
        QTest::newRow("a user's FIFO, root's copies") << QStringLiteral("fifo") << true << true << fifo;
        QTest::newRow("root's folder, a user's copies") << QStringLiteral("folder") << false << false << folder;
        QTest::newRow("a user's folder, root's copies") << QStringLiteral("folder") << true << true << folder;
        QTest::newRow("root's link to a regular file, a user's copies") << QStringLiteral("link") << false << false
                                                                        << link;
        QTest::newRow("a user's link to a regular file, root's copies") << QStringLiteral("link") << true << true
                                                                        << link;
    }

    void somethingElseAtTheLockFilesName()
    {
        QFETCH(QString, kind);
        QFETCH(bool, otherUsersThing);
        QFETCH(bool, copiesAsRoot);
        QFETCH(QString, reason);
        const QByteArray name = QFile::encodeName(lockFile());
        const QString target = m_root.path() + QStringLiteral("/target");
        if (kind == QLatin1String("fifo")) {
            QVERIFY(::mkfifo(name.constData(), 0644) == 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(::mkdir(name.constData(), 0755) == 0);
        } else {
            {
                QFile file(target);
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
            QVERIFY(chmodPath(target, 0666));
            QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
        }
        if (otherUsersThing) {
            const struct passwd* user = ::getpwnam("nobody");
            QVERIFY(user && ::lchown(name.constData(), user->pw_uid, user->pw_gid) == 0);
        }
        struct stat before {};
        QVERIFY(::lstat(name.constData(), &before) == 0);

        auto first = launch(copiesAsRoot);
        QByteArray output;
        QVERIFY2(runs(first.get(), &output), output.constData());
        const QString said = QString::fromUtf8(output);
        const QString line = QStringLiteral("Single-instance lock file %1 exists but cannot be opened (%2), so this "
                                            "copy runs without the guard")
                                 .arg(lockFile(), reason);
        QVERIFY2(said.count(line) == 1, qPrintable(said));
        auto second = launch(copiesAsRoot);
        const QString secondEnd = endedAtOnce(second.get());
        QVERIFY2(secondEnd.isEmpty(), qPrintable(secondEnd));
        QCOMPARE(first->state(), QProcess::Running);
        QVERIFY(stop(first.get()));
        // Left as it was found.
        struct stat after {};
        QVERIFY(::lstat(name.constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QVERIFY(!QFileInfo::exists(target) || QFileInfo(target).size() == 0);
        QFile::remove(target);

        // Once it is removed, the next copy makes the lock file and holds the guard again.
        QVERIFY(::remove(name.constData()) == 0);
        auto guarded = launch(copiesAsRoot);
        output.clear();
        QVERIFY2(runs(guarded.get(), &output), output.constData());
        QVERIFY2(!output.contains("lock file"), output.constData());
        QCOMPARE(lockFileMode(), 0666);
        auto kept = launch(copiesAsRoot);
        const QString keptEnd = endedAtOnce(kept.get());
        QVERIFY2(keptEnd.isEmpty(), qPrintable(keptEnd));
        QVERIFY(stop(guarded.get()));
    }

    // With the lock file, and with none to be had (a FIFO at its name), a copy that runs keeps out
    // the next one of either user; one that has ended, killed or stopped, keeps none out, whoever
    // started it: the next copy runs and keeps out a copy of its own user in turn.
    void guardAcrossUsers_data()
    {
        QTest::addColumn<bool>("usableLockFile");
        QTest::addColumn<bool>("firstAsRoot");
        QTest::addColumn<QString>("firstEnds");
        QTest::addColumn<bool>("nextAsRoot");
        for (const bool usable : {false, true}) {
            const char* const how = usable ? ", lock file" : ", no lock file";
            QTest::addRow("root's copy runs, a user's ends at once%s", how) << usable << true << "no" << false;
            QTest::addRow("a user's copy runs, root's ends at once%s", how) << usable << false << "no" << true;
            QTest::addRow("root's copy killed, a user's runs%s", how) << usable << true << "killed" << false;
            QTest::addRow("a user's copy killed, root's runs%s", how) << usable << false << "killed" << true;
            QTest::addRow("a user's copy killed, the same user's runs%s", how) << usable << false << "killed"
                                                                               << false;
            QTest::addRow("root's copy stopped, a user's runs%s", how) << usable << true << "stopped" << false;
        }
    }

    void guardAcrossUsers()
    {
        QFETCH(bool, usableLockFile);
        QFETCH(bool, firstAsRoot);
        QFETCH(QString, firstEnds);
        QFETCH(bool, nextAsRoot);
        if (!usableLockFile)
            QVERIFY(::mkfifo(QFile::encodeName(lockFile()).constData(), 0644) == 0);
        const QString line = QStringLiteral("Single-instance lock file %1 exists but cannot be opened").arg(lockFile());
        const int lines = usableLockFile ? 0 : 1;

        auto first = launch(firstAsRoot);
        QByteArray output;
        QVERIFY2(runs(first.get(), &output), output.constData());
        QVERIFY2(QString::fromUtf8(output).count(line) == lines, output.constData());
        if (firstEnds == QLatin1String("no")) {
            auto next = launch(nextAsRoot);
            const QString nextEnd = endedAtOnce(next.get());
            QVERIFY2(nextEnd.isEmpty(), qPrintable(nextEnd));
            QCOMPARE(first->state(), QProcess::Running);
            QVERIFY(stop(first.get()));
            return;
        }
        if (firstEnds == QLatin1String("killed")) {
            first->kill();
            QVERIFY(first->waitForFinished(30000));
            QCOMPARE(first->exitStatus(), QProcess::CrashExit);
        } else {
            QVERIFY(stop(first.get()));
        }

        auto next = launch(nextAsRoot);
        output.clear();
        QVERIFY2(runs(next.get(), &output), output.constData());
        QVERIFY2(QString::fromUtf8(output).count(line) == lines, output.constData());
        auto kept = launch(nextAsRoot);
        const QString keptEnd = endedAtOnce(kept.get());
        QVERIFY2(keptEnd.isEmpty(), qPrintable(keptEnd));
        QCOMPARE(next->state(), QProcess::Running);
        QVERIFY(stop(next.get()));
    }

    // Another user's lock file that this user may read but not write (an older copy's, say) is
    // opened for reading, which the lock needs no more than: no line, and one copy at a time.
    void readOnlyLockFileOfAnotherUserGuards()
    {
        {
            QFile legacy(lockFile());
            QVERIFY(legacy.open(QIODevice::WriteOnly));
        }
        QVERIFY(chmodPath(lockFile(), 0644));
        auto first = launch(false);
        QByteArray output;
        QVERIFY2(runs(first.get(), &output), output.constData());
        QVERIFY2(!output.contains("lock file"), output.constData());
        auto second = launch(false);
        const QString secondEnd = endedAtOnce(second.get());
        QVERIFY2(secondEnd.isEmpty(), qPrintable(secondEnd));
        QCOMPARE(lockFileMode(), 0644);
        QVERIFY(stop(first.get()));
    }
};

QTEST_GUILESS_MAIN(TestStartupUsers)
#include "tst_startup_users.moc"
