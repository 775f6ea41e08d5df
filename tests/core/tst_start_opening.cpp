// The start's opening on short timings, against a network the test switches: when its first going
// goes, how the watch sends what has become due of it until nothing is left or the watch ends,
// and how a close taken meanwhile cancels what is still to go, also from another thread while a
// send is under way.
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
const QString kWatchOver = QStringLiteral("启动2秒后仍有1条开馆指令或网络唤醒未送达，不再等待：开馆指令UDP 10.88.0.9:46000（没有通往它的路由）");
const QString kCancelled = QStringLiteral("收到闭馆指令，启动时等待中的开馆取消");

// What the first going waits for before it goes.
enum Due { Settle, Latest, AddressUp };

}  // namespace

class TestStartOpening : public QObject
{
    Q_OBJECT
private slots:
    void opening_data()
    {
        QTest::addColumn<int>("addressAt");  // ms after start; -1: never
        // Something is held until then; -1: its card never comes; -2: nothing held; -3: something went
        // and arrived, and is watched to the end.
        QTest::addColumn<int>("heldDueAt");
        QTest::addColumn<int>("closeAt");
        QTest::addColumn<int>("opening");    // a Due; -1: none
        QTest::addColumn<bool>("sentDue");   // the held part went, once, when due
        QTest::addColumn<bool>("expired");
        QTest::addColumn<QStringList>("lines");  // each logged once
        QTest::addColumn<QStringList>("absent");

        QTest::newRow("card up from the start, nothing held")
            << 0 << -2 << -1 << int(Settle) << false << false << QStringList()
            << QStringList{kWaiting, kWatchOver, kCancelled};
        QTest::newRow("card up late") << 600 << -2 << -1 << int(AddressUp) << false << false
                                      << QStringList{kWaiting, kReady} << QStringList{kGaveUp, kWatchOver, kCancelled};
        QTest::newRow("held until its card comes") << 0 << 1000 << -1 << int(Settle) << true << false << QStringList()
                                                   << QStringList{kWaiting, kWatchOver, kCancelled};
        QTest::newRow("no card until after the latest, then the held part")
            << 1800 << 1800 << -1 << int(Latest) << true << false << QStringList{kWaiting, kGaveUp}
            << QStringList{kReady, kWatchOver, kCancelled};
        QTest::newRow("its card never comes") << 0 << -1 << -1 << int(Settle) << false << true
                                              << QStringList{kWatchOver} << QStringList{kWaiting, kCancelled};
        QTest::newRow("what arrived is watched to the end and not named") << 0 << -3 << -1 << int(Settle) << false << true
                                                                           << QStringList() << QStringList{kWaiting, kWatchOver};
        QTest::newRow("a close in the settling") << 0 << 1000 << 100 << -1 << false << false << QStringList{kCancelled}
                                                 << QStringList{kWatchOver};
        QTest::newRow("a close while waiting for the card")
            << 800 << 800 << 400 << -1 << false << false << QStringList{kWaiting, kCancelled}
            << QStringList{kReady, kWatchOver};
        QTest::newRow("a close before the held part goes")
            << 0 << 1100 << 700 << int(Settle) << false << false << QStringList() << QStringList{kCancelled, kWatchOver};
        QTest::newRow("a close after all went")
            << 0 << 500 << 900 << int(Settle) << true << false << QStringList() << QStringList{kCancelled, kWatchOver};
    }

    void opening()
    {
        QFETCH(int, addressAt);
        QFETCH(int, heldDueAt);
        QFETCH(int, closeAt);
        QFETCH(int, opening);
        QFETCH(bool, sentDue);
        QFETCH(bool, expired);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);

        CapturedLog log;
        QElapsedTimer clock;
        bool address = addressAt == 0;
        qint64 addressUpAt = address ? 0 : -1;
        // What the first going leaves held, and whether its card has come.
        bool held = false;
        bool cardUp = false;
        qint64 cardUpAt = -1;
        QList<qint64> opened;
        QList<qint64> sends;
        QList<qint64> expiries;
        const StartOpening::FollowUp followUp{[&] { return held; }, [&] { return held && cardUp; },
                                              [&] {
                                                  sends << clock.elapsed();
                                                  held = false;
                                              },
                                              [&] {
                                                  expiries << clock.elapsed();
                                                  held = false;
                                                  return heldDueAt == -3 ? QStringList()
                                                                         : QStringList{QStringLiteral(
                                                                               "开馆指令UDP 10.88.0.9:46000（没有通往它的路由）")};
                                              }};
        StartOpening start(
            [&] {
                opened << clock.elapsed();
                held = heldDueAt != -2;
            },
            kTimings, StartOpening::Network{[&] { return address; }}, followUp);
        if (addressAt > 0)
            QTimer::singleShot(addressAt, [&] {
                address = true;
                addressUpAt = clock.elapsed();
            });
        if (heldDueAt >= 0)
            QTimer::singleShot(heldDueAt, [&] {
                cardUp = true;
                cardUpAt = clock.elapsed();
            });
        // Twice: the second close finds nothing more to cancel.
        if (closeAt >= 0)
            QTimer::singleShot(closeAt, [&] {
                start.cancel();
                start.cancel();
            });
        clock.start();
        start.start();
        // Past the end of the watch, so nothing is left to come.
        QTest::qWait(kTimings.hallWatchMs + 800);

        QCOMPARE(opened.size(), opening < 0 ? 0 : 1);
        if (opening >= 0) {
            const qint64 due = opening == Settle ? kTimings.settleMs : opening == Latest ? kTimings.latestMs : addressUpAt;
            QVERIFY2(due >= 0 && opened.first() >= due && opened.first() <= due + kSlackMs,
                     qPrintable(QStringLiteral("opening at %1 ms, due at %2 ms").arg(opened.first()).arg(due)));
        }
        QCOMPARE(sends.size(), sentDue ? 1 : 0);
        if (sentDue) {
            const qint64 due = qMax(cardUpAt, opened.value(0, -1));
            QVERIFY2(cardUpAt >= 0 && sends.first() >= due && sends.first() <= due + kSlackMs,
                     qPrintable(QStringLiteral("held part sent at %1 ms, due at %2 ms").arg(sends.first()).arg(due)));
        }
        QCOMPARE(expiries.size(), expired ? 1 : 0);
        if (expired)
            QVERIFY2(expiries.first() >= kTimings.hallWatchMs && expiries.first() <= kTimings.hallWatchMs + kSlackMs,
                     qPrintable(QString::number(expiries.first())));
        for (const QString& line : lines)
            QVERIFY2(log.holding(line).size() == 1, qPrintable(line + QLatin1Char('\n') + log.taken().join('\n')));
        for (const QString& line : absent)
            QVERIFY2(log.holding(line).isEmpty(), qPrintable(line + QLatin1Char('\n') + log.taken().join('\n')));
    }

    // The close comes on the command server's thread while the opening is sending: it waits for
    // that send, and nothing goes after it has returned, though the held part's card comes next.
    void aCloseFromAnotherThreadIsNeverFollowedByASend()
    {
        QElapsedTimer clock;
        std::atomic<bool> sending{false};
        std::atomic<int> sends{0};
        std::atomic<qint64> lastSendEnded{-1};
        bool hall = false;
        const StartOpening::FollowUp followUp{[] { return true; }, [&] { return hall; }, [&] { ++sends; },
                                              [] { return QStringList(); }};
        StartOpening opening(
            [&] {
                sending = true;
                QThread::msleep(200);
                ++sends;
                lastSendEnded = clock.nsecsElapsed();
            },
            kTimings, StartOpening::Network{[] { return true; }}, followUp);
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
