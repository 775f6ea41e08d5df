// The epoll event dispatcher runs this whole test: every wait below goes through it.
#include "epolleventdispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

namespace {

// The processor time this thread has used, in milliseconds.
double threadCpuMs()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Runs the event loop for `ms`; how many times it woke.
int turnsDuring(int ms)
{
    QEventLoop loop;
    int turns = 0;
    const QMetaObject::Connection counting = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&turns] { ++turns; });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counting);
    return turns;
}

struct SocketPair
{
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int end : fd) {
            if (end >= 0)
                ::close(end);
        }
    }
    void closeEnd(int i)
    {
        ::close(fd[i]);
        fd[i] = -1;
    }
};

// An object that records its timer events and can act inside them.
class TimerTarget : public QObject
{
public:
    std::vector<int> fired;
    std::function<void(int)> onTimer;

protected:
    void timerEvent(QTimerEvent* event) override
    {
        fired.push_back(event->timerId());
        if (onTimer)
            onTimer(event->timerId());
    }
};

}  // namespace

class TestEpollEventDispatcher : public QObject
{
    Q_OBJECT
private slots:
    void isTheApplicationsDispatcher();
    void readNotifierFiresWhileDataWaits();
    void hangUpWakesTheNotifiersWithoutSpinning();
    void notifierDeletedByAnotherInTheSameTurn();
    void regularFileNotifiersAreAlwaysReady();
    void descriptorClosedUnderItsNotifier_data();
    void descriptorClosedUnderItsNotifier();
    void tcpRoundTripOfAMebibyte();
    void childProcessEndsAndIsReported();
    void timersFireInDeadlineOrder();
    void repeatingTimerKeepsItsInterval();
    void timerStartedInAHandlerWaitsForALaterTurn();
    void timerIsNotReenteredByANestedLoop();
    void timerKilledInsideItsOwnEvent();
    void remainingAndRegisteredTimers();
    void postFromAnotherThreadWakesTheWait();
    void quitFromAnotherThreadEndsTheLoop();
    void idleLoopSleeps();
};

void TestEpollEventDispatcher::isTheApplicationsDispatcher()
{
    QVERIFY(qobject_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance()));
    QVERIFY(static_cast<EpollEventDispatcher*>(QAbstractEventDispatcher::instance())->isValid());
}

void TestEpollEventDispatcher::readNotifierFiresWhileDataWaits()
{
    SocketPair pair;
    QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
    int fired = 0;
    connect(&notifier, &QSocketNotifier::activated, this, [&fired] { ++fired; });
    turnsDuring(50);
    QCOMPARE(fired, 0);

    QCOMPARE(::write(pair.fd[1], "x", 1), ssize_t(1));
    // Nothing reads the byte: the notifier fires on every turn, as under poll().
    QTRY_VERIFY(fired >= 3);

    notifier.setEnabled(false);
    const int whileDisabled = fired;
    turnsDuring(50);
    QCOMPARE(fired, whileDisabled);

    notifier.setEnabled(true);
    QTRY_VERIFY(fired > whileDisabled);
    char byte = 0;
    QCOMPARE(::read(pair.fd[0], &byte, 1), ssize_t(1));
    const int afterRead = fired;
    turnsDuring(50);
    QVERIFY2(fired <= afterRead + 1, qPrintable(QString::number(fired - afterRead)));
}

void TestEpollEventDispatcher::hangUpWakesTheNotifiersWithoutSpinning()
{
    SocketPair pair;
    auto reader = std::make_unique<QSocketNotifier>(pair.fd[0], QSocketNotifier::Read);
    int readWakes = 0;
    connect(reader.get(), &QSocketNotifier::activated, this, [&readWakes] { ++readWakes; });
    pair.closeEnd(1);
    QTRY_VERIFY(readWakes > 0);

    // With its notifier off, the hung-up descriptor must not keep waking the loop.
    reader->setEnabled(false);
    const double cpuBefore = threadCpuMs();
    const int turns = turnsDuring(300);
    QVERIFY2(turns < 20, qPrintable(QStringLiteral("%1 turns").arg(turns)));
    QVERIFY2(threadCpuMs() - cpuBefore < 100, qPrintable(QString::number(threadCpuMs() - cpuBefore)));
}

void TestEpollEventDispatcher::notifierDeletedByAnotherInTheSameTurn()
{
    auto first = std::make_unique<SocketPair>();
    auto second = std::make_unique<SocketPair>();
    std::unique_ptr<QSocketNotifier> notifiers[2] = {
        std::make_unique<QSocketNotifier>(first->fd[0], QSocketNotifier::Read),
        std::make_unique<QSocketNotifier>(second->fd[0], QSocketNotifier::Read)};
    std::unique_ptr<SocketPair>* pairs[2] = {&first, &second};
    int fired = 0;
    int reusedFd = -1;
    std::unique_ptr<SocketPair> reuser;
    std::unique_ptr<QSocketNotifier> onReused;
    int reusedWakes = 0;
    // Whichever fires first closes the other, whose event is already in the same turn, and takes
    // its descriptor number at once for a socket with nothing to read.
    for (int i = 0; i < 2; ++i) {
        connect(notifiers[i].get(), &QSocketNotifier::activated, this, [&, i] {
            ++fired;
            // Its own byte stays unread: it fires again on later turns.
            if (reuser)
                return;
            const int other = 1 - i;
            const int otherFd = (*pairs[other])->fd[0];
            notifiers[other].reset();
            pairs[other]->reset();
            reuser = std::make_unique<SocketPair>();
            reusedFd = reuser->fd[0] == otherFd || reuser->fd[1] == otherFd ? otherFd : -1;
            const int fd = reuser->fd[0] == otherFd ? reuser->fd[0] : reuser->fd[1];
            onReused = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(onReused.get(), &QSocketNotifier::activated, this, [&reusedWakes] { ++reusedWakes; });
        });
    }
    QCOMPARE(::write(first->fd[1], "x", 1), ssize_t(1));
    QCOMPARE(::write(second->fd[1], "x", 1), ssize_t(1));
    QCoreApplication::processEvents();
    QCOMPARE(fired, 1);
    QVERIFY2(reusedFd >= 0, "the closed descriptor's number was not taken again");
    QCOMPARE(reusedWakes, 0);
    turnsDuring(30);
    QCOMPARE(reusedWakes, 0);
}

void TestEpollEventDispatcher::regularFileNotifiersAreAlwaysReady()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    auto reader = std::make_unique<QSocketNotifier>(file.handle(), QSocketNotifier::Read);
    auto writer = std::make_unique<QSocketNotifier>(file.handle(), QSocketNotifier::Write);
    int fired = 0;
    // A regular file is ready on every turn, as under poll(); whichever notifier fires first
    // deletes the other, which was due in the same turn.
    connect(reader.get(), &QSocketNotifier::activated, this, [&] {
        ++fired;
        writer.reset();
    });
    connect(writer.get(), &QSocketNotifier::activated, this, [&] {
        ++fired;
        reader.reset();
    });
    QCoreApplication::processEvents();
    QCOMPARE(fired, 1);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(fired, 3);
    reader.reset();
    writer.reset();
}

// A descriptor closed while its notifier stays, the way a careless owner closes before it deletes
// (epoll keeps a descriptor until its last copy closes, and the number may be taken again at
// once). The old descriptor has a byte waiting, so a registration left behind would wake every
// turn. When the notifier goes, the descriptor is dropped with a warning and the loop sleeps; a
// new notifier for a new descriptor under that number is watched afresh and fires for it alone.
void TestEpollEventDispatcher::descriptorClosedUnderItsNotifier_data()
{
    QTest::addColumn<bool>("copyAlive");
    QTest::addColumn<bool>("numberReused");
    QTest::newRow("closed with no other copy") << false << false;
    QTest::newRow("closed with a copy alive") << true << false;
    QTest::newRow("number reused") << false << true;
    QTest::newRow("number reused, a copy of the old one alive") << true << true;
}

void TestEpollEventDispatcher::descriptorClosedUnderItsNotifier()
{
    QFETCH(bool, copyAlive);
    QFETCH(bool, numberReused);
    SocketPair old;
    QCOMPARE(::write(old.fd[1], "x", 1), ssize_t(1));
    auto stale = std::make_unique<QSocketNotifier>(old.fd[0], QSocketNotifier::Read);
    int staleWakes = 0;
    connect(stale.get(), &QSocketNotifier::activated, this, [&staleWakes] { ++staleWakes; });
    QTRY_VERIFY(staleWakes > 0);
    const int number = old.fd[0];
    const int copy = copyAlive ? ::dup(number) : -1;
    old.closeEnd(0);
    const int staleWakesBefore = staleWakes;

    if (!numberReused) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("descriptor %1 was closed before its notifier").arg(number)));
        stale.reset();
        const int turns = turnsDuring(300);
        QVERIFY2(turns < 20, qPrintable(QStringLiteral("%1 turns").arg(turns)));
    } else {
        // A new socket under the old number, whichever end the kernel gave it.
        SocketPair fresh;
        if (fresh.fd[1] == number)
            std::swap(fresh.fd[0], fresh.fd[1]);
        if (fresh.fd[0] != number) {
            QCOMPARE(::dup3(fresh.fd[0], number, O_CLOEXEC), number);
            ::close(fresh.fd[0]);
            fresh.fd[0] = number;
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("second notifier .* descriptor %1 ").arg(number)));
        QSocketNotifier notifier(number, QSocketNotifier::Read);
        int wakes = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&wakes, number] {
            ++wakes;
            char byte = 0;
            [[maybe_unused]] const ssize_t read = ::read(number, &byte, 1);
        });
        QCOMPARE(::write(fresh.fd[1], "y", 1), ssize_t(1));
        QTRY_COMPARE(wakes, 1);
        const int turns = turnsDuring(300);
        QVERIFY2(turns < 20, qPrintable(QStringLiteral("%1 turns").arg(turns)));
        QCOMPARE(wakes, 1);
        // The old notifier goes with nothing left to remove; the new one keeps its watch.
        stale.reset();
        QCOMPARE(::write(fresh.fd[1], "z", 1), ssize_t(1));
        QTRY_COMPARE(wakes, 2);
    }
    QCOMPARE(staleWakes, staleWakesBefore);
    if (copy >= 0)
        ::close(copy);
}

void TestEpollEventDispatcher::tcpRoundTripOfAMebibyte()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, this, [&server] {
        QTcpSocket* peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->write(peer->readAll()); });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(QSignalSpy(&client, &QTcpSocket::connected).wait(5000));
    QByteArray sent(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 7 + i / 251);
    client.write(sent);
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), 10000);
    QCOMPARE(received, sent);
}

void TestEpollEventDispatcher::childProcessEndsAndIsReported()
{
    QProcess child;
    QSignalSpy finished(&child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo ready; exit 3")});
    QVERIFY(finished.wait(10000));
    QCOMPARE(child.exitCode(), 3);
    QCOMPARE(child.readAllStandardOutput(), QByteArray("ready\n"));
}

void TestEpollEventDispatcher::timersFireInDeadlineOrder()
{
    TimerTarget target;
    target.onTimer = [&target](int id) { target.killTimer(id); };
    QElapsedTimer clock;
    clock.start();
    const int late = target.startTimer(60, Qt::PreciseTimer);
    const int early = target.startTimer(20, Qt::CoarseTimer);
    const int middle = target.startTimer(40, Qt::VeryCoarseTimer);
    QTRY_VERIFY(target.fired.size() >= 3);
    // Every timer keeps its own interval, to the millisecond.
    QVERIFY(clock.elapsed() >= 60);
    QCOMPARE(target.fired, (std::vector<int>{early, middle, late}));
}

void TestEpollEventDispatcher::repeatingTimerKeepsItsInterval()
{
    TimerTarget target;
    QElapsedTimer clock;
    clock.start();
    target.startTimer(10, Qt::PreciseTimer);
    turnsDuring(205);
    const qint64 elapsed = clock.elapsed();
    // Never early; a loaded machine may make it late, but never twice in one interval.
    QVERIFY2(qint64(target.fired.size()) <= elapsed / 10, qPrintable(QString::number(target.fired.size())));
    QVERIFY2(target.fired.size() >= 5, qPrintable(QString::number(target.fired.size())));
}

void TestEpollEventDispatcher::timerStartedInAHandlerWaitsForALaterTurn()
{
    TimerTarget target;
    int zeroTimer = 0;
    int zeroFired = 0;
    int turnsSeen = 0;
    const QMetaObject::Connection counting =
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this, [&] { ++turnsSeen; });
    target.onTimer = [&](int id) {
        if (zeroTimer == 0) {
            // Started inside a turn's timers: it must not fire in that same turn.
            target.killTimer(id);
            zeroTimer = target.startTimer(0);
            turnsSeen = 0;
        } else if (id == zeroTimer) {
            ++zeroFired;
        }
    };
    target.startTimer(5);
    QTRY_VERIFY(zeroFired >= 3);
    disconnect(counting);
    target.killTimer(zeroTimer);
    // A zero timer fires once a turn, from the turn after the one that started it.
    QVERIFY2(turnsSeen >= zeroFired, qPrintable(QStringLiteral("%1 turns, %2 fired").arg(turnsSeen).arg(zeroFired)));
}

void TestEpollEventDispatcher::timerIsNotReenteredByANestedLoop()
{
    TimerTarget target;
    int depth = 0;
    int deepest = 0;
    int nestedTurns = 0;
    target.onTimer = [&](int) {
        ++depth;
        deepest = std::max(deepest, depth);
        // A handler that waits: its own timer is due again meanwhile, and must neither fire inside
        // nor keep the nested loop from sleeping.
        if (target.fired.size() == 1)
            nestedTurns = turnsDuring(60);
        --depth;
    };
    target.startTimer(10, Qt::PreciseTimer);
    QTRY_VERIFY(target.fired.size() >= 3);
    QCOMPARE(deepest, 1);
    QVERIFY2(nestedTurns < 20, qPrintable(QStringLiteral("%1 turns").arg(nestedTurns)));
}

void TestEpollEventDispatcher::timerKilledInsideItsOwnEvent()
{
    TimerTarget target;
    TimerTarget other;
    target.onTimer = [&](int id) { target.killTimer(id); };
    const int once = target.startTimer(0);
    const int ticking = other.startTimer(5);
    QTRY_VERIFY(other.fired.size() >= 5);
    QCOMPARE(target.fired, std::vector<int>{once});
    other.killTimer(ticking);
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(&other).size(), 0);
}

void TestEpollEventDispatcher::remainingAndRegisteredTimers()
{
    QTimer timer;
    timer.setTimerType(Qt::CoarseTimer);
    timer.start(5000);
    const int left = timer.remainingTime();
    QVERIFY2(left > 4500 && left <= 5000, qPrintable(QString::number(left)));
    const QList<QAbstractEventDispatcher::TimerInfo> timers =
        QAbstractEventDispatcher::instance()->registeredTimers(&timer);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first().interval, 5000);
    QCOMPARE(timers.first().timerType, Qt::CoarseTimer);
    timer.stop();
    QCOMPARE(timer.remainingTime(), -1);
    QCOMPARE(QAbstractEventDispatcher::instance()->registeredTimers(&timer).size(), 0);
}

void TestEpollEventDispatcher::postFromAnotherThreadWakesTheWait()
{
    int received = 0;
    std::vector<qint64> delays;
    QElapsedTimer clock;
    clock.start();
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            const qint64 at = clock.nsecsElapsed();
            QMetaObject::invokeMethod(
                this,
                [&, at] {
                    delays.push_back(clock.nsecsElapsed() - at);
                    ++received;
                },
                Qt::QueuedConnection);
        }
    });
    // No timer is running: only the posts end these waits.
    while (received < 20 && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    poster.join();
    QCOMPARE(received, 20);
    std::sort(delays.begin(), delays.end());
    // Each post ends the wait at once; the median stays far below the 15 ms between posts.
    QVERIFY2(delays[delays.size() / 2] < 10'000'000, qPrintable(QString::number(delays[delays.size() / 2])));
}

void TestEpollEventDispatcher::quitFromAnotherThreadEndsTheLoop()
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    std::thread quitter([&loop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.exit(7);
    });
    QTimer::singleShot(20000, &loop, [&loop] { loop.exit(1); });
    const int result = loop.exec();
    quitter.join();
    QCOMPARE(result, 7);
    QVERIFY(clock.elapsed() < 10000);
}

void TestEpollEventDispatcher::idleLoopSleeps()
{
    SocketPair pairs[50];
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    for (SocketPair& pair : pairs)
        notifiers.push_back(std::make_unique<QSocketNotifier>(pair.fd[0], QSocketNotifier::Read));
    const double cpuBefore = threadCpuMs();
    const int turns = turnsDuring(300);
    QVERIFY2(turns < 20, qPrintable(QStringLiteral("%1 turns").arg(turns)));
    QVERIFY2(threadCpuMs() - cpuBefore < 100, qPrintable(QString::number(threadCpuMs() - cpuBefore)));
}

int main(int argc, char** argv)
{
    if (!EpollEventDispatcher::installForApplication())
        return 1;
    QCoreApplication app(argc, argv);
    TestEpollEventDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epoll_event_dispatcher.moc"
