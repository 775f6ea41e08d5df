// The single-copy guard of Lumivar and Tessaline, each from a private program copy run as an
// ordinary user: only a live copy of the same user keeps a start out, also after its program
// file was replaced; a copy killed with -9 keeps nothing out; a lock that cannot be taken (a
// link, another user's file, a missing or unwritable folder) lets the program run, saying why;
// nothing is written outside the lock's folder and no link is followed. The runtime folder holds the lock only when it is the user's
// own and nobody else may write it, so a run as root or by another user cannot spoil it; a
// restrictive umask or an unreadable lock file of the user's own keeps the guard working.
#include "single_copy_fixture.h"

#include <csignal>

#include <sys/stat.h>

namespace {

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

// An empty file of that owner and mode.
bool placeFile(const QString& path, uid_t owner, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    return ::chown(QFile::encodeName(path).constData(), owner, owner) == 0 && setMode(path, mode);
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(~0u);
}

}  // namespace

class TestSingleCopy : public QObject, private SingleCopyFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUp(); }
    void cleanup() { endStarted(); }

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
            QVERIFY(placeFile(lock, kOtherUser, 0666));
        }
        if (situation == MissingTemporaryFolder)
            tmp = root + QStringLiteral("/missing");
        Launch how;
        const QString runtime = root + QStringLiteral("/run");
        if (situation == RootRunWithUsersRuntimeFolder || situation == RuntimeFolderOfAnotherUser
            || situation == RuntimeFolderWritableByOthers) {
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
        // As an earlier copy under a restrictive umask left it.
        if (situation == UnreadableOwnLockFile)
            QVERIFY(placeFile(lock, kUser, 0200));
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
};

QTEST_GUILESS_MAIN(TestSingleCopy)
#include "tst_single_copy.moc"
