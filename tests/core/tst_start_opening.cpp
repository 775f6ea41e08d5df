// The start's opening on short timings, against a network the test switches: when it goes, when
// it goes a second time for the hall's network, and how a close taken meanwhile cancels what is
// still to go, also from another thread while a send is under way.
#include "captured_log.h"
#include "startopening.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

const StartOpening::Timings kTimings{300, 1200, 20, 2500};
// How late an opening may go after it is due, on a loaded machine.
constexpr qint64 kSlackMs = 1000;

const QString kWaiting = QStringLiteral("开馆等待网络就绪");
const QString kReady = QStringLiteral("网络已就绪（本机地址");
const QString kGaveUp = QStringLiteral("仍没有网络地址，不再等待");
const QString kWatching = QStringLiteral("展馆网络（终端所在网段的网卡）未连通，连通后再次开馆");
const QString kAgain = QStringLiteral("展馆网络已连通（网卡hall0 10.77.0.1/24），再次开馆");
const QString kWatchOver = QStringLiteral("展馆网络仍未连通，不再等待再次开馆");
const QString kCancelled = QStringLiteral("收到闭馆指令，启动时等待中的开馆取消");
const QString kSecondCancelled = QStringLiteral("收到闭馆指令，展馆网络连通后的再次开馆取消");

// What an opening waits for before it goes.
enum Due { Settle, Latest, AddressUp, HallUp };

}  // namespace

Q_DECLARE_METATYPE(QList<Due>)

class TestStartOpening : public QObject
{
    Q_OBJECT
private slots:
    void opening_data()
    {
        QTest::addColumn<int>("addressAt");  // ms after start; -1: never
        QTest::addColumn<int>("hallAt");
        QTest::addColumn<int>("closeAt");
        QTest::addColumn<QList<Due>>("openings");
        QTest::addColumn<QStringList>("lines");  // each logged once
        QTest::addColumn<QStringList>("absent");

        const QStringList cancelled = {kCancelled, kSecondCancelled};
        QTest::newRow("card up from the start") << 0 << 0 << -1 << QList<Due>{Settle} << QStringList()
                                                << (QStringList{kWaiting, kWatching, kAgain} + cancelled);
        QTest::newRow("card up late, the hall's with it")
            << 600 << 600 << -1 << QList<Due>{AddressUp} << QStringList{kWaiting, kReady}
            << (QStringList{kGaveUp, kWatching, kAgain} + cancelled);
        QTest::newRow("uplink from the start, the hall's card late")
            << 0 << 1000 << -1 << QList<Due>{Settle, HallUp} << QStringList{kWatching, kAgain}
            << (QStringList{kWaiting, kWatchOver} + cancelled);
        QTest::newRow("no card until after the latest")
            << 1800 << 1800 << -1 << QList<Due>{Latest, HallUp} << QStringList{kWaiting, kGaveUp, kWatching, kAgain}
            << (QStringList{kReady, kWatchOver} + cancelled);
        QTest::newRow("the hall's network never up") << 0 << -1 << -1 << QList<Due>{Settle}
                                                     << QStringList{kWatching, kWatchOver} << (QStringList{kAgain} + cancelled);
        QTest::newRow("a close in the settling") << 0 << 0 << 100 << QList<Due>() << QStringList{kCancelled}
                                                 << QStringList{kSecondCancelled};
        QTest::newRow("a close while waiting for the card")
            << 800 << 800 << 400 << QList<Due>() << QStringList{kWaiting, kCancelled}
            << QStringList{kReady, kSecondCancelled, kWatching};
        QTest::newRow("a close before the second opening")
            << 0 << 1100 << 700 << QList<Due>{Settle} << QStringList{kWatching, kSecondCancelled}
            << QStringList{kCancelled, kAgain, kWatchOver};
        QTest::newRow("a close after all went") << 0 << 0 << 900 << QList<Due>{Settle} << QStringList() << cancelled;
    }

    void opening()
    {
        QFETCH(int, addressAt);
        QFETCH(int, hallAt);
        QFETCH(int, closeAt);
        QFETCH(QList<Due>, openings);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);

        CapturedLog log;
        QElapsedTimer clock;
        bool address = addressAt == 0;
        bool hall = hallAt == 0;
        qint64 addressUpAt = address ? 0 : -1;
        qint64 hallUpAt = hall ? 0 : -1;
        QList<qint64> opened;
        StartOpening::Network network{[&] { return address; },
                                      [&] { return hall ? QStringLiteral("hall0 10.77.0.1/24") : QString(); }};
        StartOpening opening([&] { opened << clock.elapsed(); }, kTimings, network);
        if (addressAt > 0)
            QTimer::singleShot(addressAt, [&] {
                address = true;
                addressUpAt = clock.elapsed();
            });
        if (hallAt > 0)
            QTimer::singleShot(hallAt, [&] {
                hall = true;
                hallUpAt = clock.elapsed();
            });
        // Twice: the second close finds nothing more to cancel.
        if (closeAt >= 0)
            QTimer::singleShot(closeAt, [&] {
                opening.cancel();
                opening.cancel();
            });
        clock.start();
        opening.start();
        // Past the end of the watch for the hall's network, so nothing is left to come.
        QTest::qWait(kTimings.hallWatchMs + 800);

        QCOMPARE(opened.size(), openings.size());
        for (int i = 0; i < openings.size(); ++i) {
            const qint64 due = openings.at(i) == Settle    ? kTimings.settleMs
                               : openings.at(i) == Latest  ? kTimings.latestMs
                               : openings.at(i) == AddressUp ? addressUpAt
                                                           : hallUpAt;
            QVERIFY2(due >= 0 && opened.at(i) >= due && opened.at(i) <= due + kSlackMs,
                     qPrintable(QStringLiteral("opening %1 at %2 ms, due at %3 ms").arg(i).arg(opened.at(i)).arg(due)));
        }
        for (const QString& line : lines)
            QVERIFY2(log.holding(line).size() == 1, qPrintable(line + QLatin1Char('\n') + log.taken().join('\n')));
        for (const QString& line : absent)
            QVERIFY2(log.holding(line).isEmpty(), qPrintable(line + QLatin1Char('\n') + log.taken().join('\n')));
    }

    // The close comes on the command server's thread while the opening is sending: it waits for
    // that send, and nothing goes after it has returned, though the hall's network comes next.
    void aCloseFromAnotherThreadIsNeverFollowedByASend()
    {
        QElapsedTimer clock;
        std::atomic<bool> sending{false};
        std::atomic<int> sends{0};
        std::atomic<qint64> lastSendEnded{-1};
        bool hall = false;
        StartOpening::Network network{[] { return true; },
                                      [&] { return hall ? QStringLiteral("hall0 10.77.0.1/24") : QString(); }};
        StartOpening opening(
            [&] {
                sending = true;
                QThread::msleep(200);
                ++sends;
                lastSendEnded = clock.nsecsElapsed();
            },
            kTimings, network);
        qint64 cancelReturned = -1;
        QThread* server = QThread::create([&] {
            while (!sending)
                QThread::msleep(1);
            opening.cancel();
            cancelReturned = clock.nsecsElapsed();
        });
        clock.start();
        opening.start();
        server->start();
        QVERIFY(QTest::qWaitFor([&] { return server->isFinished(); }, 10000));
        hall = true;
        QTest::qWait(500);
        delete server;
        QCOMPARE(sends.load(), 1);
        QVERIFY(lastSendEnded.load() < cancelReturned);
    }
};

QTEST_GUILESS_MAIN(TestStartOpening)
#include "tst_start_opening.moc"
