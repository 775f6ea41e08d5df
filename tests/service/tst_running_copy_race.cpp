// A copy that takes Quorvane's single-instance lock while the service looks for a running copy is
// either not there yet or watched: never taken for a holder the service cannot see, which would
// log a false line.
#include "runningcopywatch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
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

        // How long one look takes here and now: a holder appears at any moment of one.
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i) {
            RunningCopyWatch idle;
            QCOMPARE(idle.watch(program, lockFile), RunningCopyWatch::NoneRuns);
        }
        const quint32 lookUs = quint32(qMax<qint64>(1, clock.nsecsElapsed() / 3000));

        int unseen = 0;
        int looks = 0;
        int rounds = 0;
        constexpr int kRounds = 100;
        clock.restart();
        // A loaded machine's slow looks get fewer rounds, not a test that runs out of time.
        for (; rounds < kRounds && (rounds < 20 || clock.elapsed() < 40000); ++rounds) {
            const quint32 delayUs = QRandomGenerator::global()->bounded(2 * lookUs);
            int release[2];
            QVERIFY(::pipe2(release, O_CLOEXEC) == 0);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // Only calls that are safe after a fork: it takes the lock after a moment, as a
                // starting copy does, and holds it until told to go.
                ::close(release[1]);
                ::usleep(delayUs);
                const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    ::_exit(1);
                char byte;
                while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
            ::close(release[0]);
            RunningCopyWatch watch;
            RunningCopyWatch::Result result = RunningCopyWatch::NoneRuns;
            for (int look = 0; look < 1000 && result == RunningCopyWatch::NoneRuns; ++look) {
                ++looks;
                result = watch.watch(program, lockFile);
            }
            watch.cancel();
            ::close(release[1]);
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            if (result == RunningCopyWatch::RunsUnseen)
                ++unseen;
            else
                QCOMPARE(result, RunningCopyWatch::Watching);
            if (unseen > 0)
                break;
        }
        QVERIFY2(unseen == 0, qPrintable(QStringLiteral("taken for unseen in round %1 of %2 (%3 looks of %4 us)")
                                             .arg(rounds + 1)
                                             .arg(kRounds)
                                             .arg(looks)
                                             .arg(lookUs)));
    }
};

QTEST_GUILESS_MAIN(TestRunningCopyRace)
#include "tst_running_copy_race.moc"
