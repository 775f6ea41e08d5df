// A copy that takes Quorvane's single-instance lock while the service looks for a running copy is
// either not there yet or watched: never taken for a holder the service cannot see, whose line
// would be false and whose looks would hold the next start back.
#include "runningcopywatch.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

class TestRunningCopyRace : public QObject
{
    Q_OBJECT
private slots:
    void holderThatAppearsMeanwhileIsSeen()
    {
        constexpr int kCrowd = 1000;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString lockFile = dir.path() + QStringLiteral("/.single_instance_Quorvane.lock");
        const QByteArray lockPath = QFile::encodeName(lockFile);
        const QString program = dir.path() + QStringLiteral("/quorvane");
        {
            QFile file(lockFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        // Many other locks in the kernel's list, as on a busy machine: the list takes a while to go
        // through, and a copy may take the lock meanwhile.
        QFile crowd(dir.path() + QStringLiteral("/crowd"));
        QVERIFY(crowd.open(QIODevice::ReadWrite));
        for (int i = 0; i < kCrowd; ++i) {
            struct flock range {};
            range.l_type = F_RDLCK;
            range.l_whence = SEEK_SET;
            range.l_start = 2 * i;
            range.l_len = 1;
            QVERIFY(::fcntl(crowd.handle(), F_SETLK, &range) == 0);
        }

        int unseen = 0;
        int looks = 0;
        int watched = 0;
        constexpr int kRounds = 120;
        for (int round = 0; round < kRounds; ++round) {
            const unsigned delayUs = QRandomGenerator::global()->bounded(30000u);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // Only calls that are safe after a fork: it takes the lock after a moment and
                // holds it a while, as a starting copy does.
                ::usleep(delayUs);
                const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    ::_exit(1);
                ::usleep(40000);
                ::_exit(0);
            }
            RunningCopyWatch watch;
            int status = 0;
            for (;;) {
                ++looks;
                const RunningCopyWatch::Result result = watch.watch(program, lockFile);
                if (result == RunningCopyWatch::RunsUnseen)
                    ++unseen;
                if (result == RunningCopyWatch::Watching) {
                    QCOMPARE(watch.pid(), qint64(child));
                    ++watched;
                    break;
                }
                if (::waitpid(child, &status, WNOHANG) == child)
                    break;
            }
            watch.cancel();
            if (::waitpid(child, &status, 0) == child)
                QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const QString counts = QStringLiteral("%1 looks, %2 holders watched, %3 taken for unseen")
                                   .arg(looks)
                                   .arg(watched)
                                   .arg(unseen);
        QVERIFY2(unseen == 0, qPrintable(counts));
        // Holders were there to be seen (a loaded machine's slow looks miss some).
        QVERIFY2(watched >= kRounds / 10, qPrintable(counts));
    }
};

QTEST_GUILESS_MAIN(TestRunningCopyRace)
#include "tst_running_copy_race.moc"
