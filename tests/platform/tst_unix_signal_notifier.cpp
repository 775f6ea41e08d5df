// Unix signals delivered on the owner's thread through the self-pipe, the previous handlers put
// back, and children starting with default dispositions.
#include "unixsignalnotifier.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

// A volatile sig_atomic_t is the kind of object a signal handler may portably write;
// previousHandler sets it and the test reads it after raise.
volatile sig_atomic_t g_previousHandlerRan = 0;

void previousHandler(int)
{
    g_previousHandlerRan = 1;
}

}  // namespace

class TestUnixSignalNotifier : public QObject
{
    Q_OBJECT
private slots:
    void deliversInOrderOnTheOwnersThread()
    {
        // SIGRTMIN is not a compile-time constant on Linux, so the realtime signal is computed at
        // run time and tested beside two standard ones.
        const int realtime = SIGRTMIN + 2;
        UnixSignalNotifier notifier({SIGUSR1, SIGUSR2, realtime});
        QList<int> received;
        QList<QThread*> threads;
        connect(&notifier, &UnixSignalNotifier::received, this, [&](int number) {
            received << number;
            threads << QThread::currentThread();
        });
        // The signals are raised on a worker thread, yet the slot must run on the test's own
        // thread, which the loop at the end checks for each delivery.
        QThread* worker = QThread::create([realtime] {
            ::raise(SIGUSR1);
            ::raise(SIGUSR2);
            ::raise(realtime);
        });
        worker->start();
        QVERIFY(worker->wait(5000));
        delete worker;
        // QTRY_COMPARE keeps the event loop running until all three arrive in raise order, or its
        // timeout ends.
        QTRY_COMPARE(received, (QList<int>{SIGUSR1, SIGUSR2, realtime}));
        for (QThread* thread : threads)
            QCOMPARE(thread, QThread::currentThread());
    }

    void putsThePreviousHandlerBack()
    {
        // The handler is installed before the notifier exists; it must not run while the notifier
        // watches SIGUSR1 and must run again once the notifier is destroyed.
        struct sigaction own = {};
        own.sa_handler = previousHandler;
        sigemptyset(&own.sa_mask);
        struct sigaction before = {};
        QCOMPARE(::sigaction(SIGUSR1, &own, &before), 0);
        {
            UnixSignalNotifier notifier({SIGUSR1});
            QSignalSpy spy(&notifier, &UnixSignalNotifier::received);
            ::raise(SIGUSR1);
            QVERIFY(spy.wait(5000));
            QCOMPARE(g_previousHandlerRan, sig_atomic_t(0));
        }
        ::raise(SIGUSR1);
        QCOMPARE(g_previousHandlerRan, sig_atomic_t(1));
        ::sigaction(SIGUSR1, &before, nullptr);
    }

    void aSignalHasOneWatcher()
    {
        UnixSignalNotifier first({SIGUSR2});
        // The test fails unless a warning containing "already watched" is emitted when the second
        // notifier asks for SIGUSR2.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("already watched")));
        UnixSignalNotifier second({SIGUSR2, SIGUSR1});
        QCOMPARE(first.watched(), QList<int>{SIGUSR2});
        QCOMPARE(second.watched(), QList<int>{SIGUSR1});
        QSignalSpy firstSpy(&first, &UnixSignalNotifier::received);
        ::raise(SIGUSR2);
        QVERIFY(firstSpy.wait(5000));
    }

    // A child must be able to be stopped by the signals we watch: nothing is blocked or ignored.
    void childrenKeepDefaultDispositions()
    {
        UnixSignalNotifier notifier({SIGTERM, SIGUSR1});
        QProcess child;
        // The shell sends SIGUSR1 to its own process ($$); CrashExit with exit code SIGUSR1 shows
        // the default action killed it, which would not happen if the signal were blocked or
        // ignored.
        child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -USR1 $$; sleep 5")});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.exitCode(), SIGUSR1);
    }
};

QTEST_GUILESS_MAIN(TestUnixSignalNotifier)
#include "tst_unix_signal_notifier.moc"
