// The internet link against servers that answer late, answer only some heartbeats or answer with
// frames of their own, and with its own thread held: each keeps one connection over 15 minutes of
// link time. The link's intervals are scaled down (a link second is a few dozen milliseconds);
// the server runs in a thread of its own, so it answers while the test holds the link's thread.
#include "captured_log.h"
#include "fake_internet_server.h"
#include "internet_link_fixture.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using linkfixture::kHeartbeat;
using linkfixture::kLogin;
using linkfixture::loginReply;

constexpr quint32 kStatusRequest = 0x50050001;
constexpr quint32 kStatusAnswer = 0x50050002;
constexpr int kLinkSeconds = 15 * 60;

enum class Answer { AtOnce, Late, EverySecondHeartbeat, StatusRequestsOnly };

QByteArray statusRequest()
{
    protobuf_Data::status_Terminal1 request;
    request.set_from_session_id(7);
    return QByteArray::fromStdString(request.SerializeAsString());
}

// The server's side of a row, set up in the server's thread. Delays and periods in milliseconds.
// Answers that are not at once come alternately spread earlier and later, as a real network's do:
// answers that all come exactly alike lock onto the heartbeat's ticks and hide the link's faults.
void serve(FakeInternetServer& server, Answer answer, int delayMs, int spreadMs)
{
    QObject* context = server.context();
    server.setResponder([answer, delayMs, spreadMs, context, heartbeats = 0, answers = 0](
                            FakeInternetServer& self, const LinkRequest& request) mutable {
        if (request.type == kLogin) {
            self.reply(kLogin, request.seq, 200, loginReply(42));
            return;
        }
        if (request.type != kHeartbeat)
            return;
        ++heartbeats;
        const quint32 seq = request.seq;
        if (answer == Answer::AtOnce) {
            self.reply(kHeartbeat, seq, 200, QByteArray());
        } else if (answer == Answer::Late || (answer == Answer::EverySecondHeartbeat && heartbeats % 2 == 0)) {
            const int after = delayMs + (answers++ % 2 == 0 ? -spreadMs : spreadMs);
            QTimer::singleShot(after, Qt::PreciseTimer, context,
                               [&self, seq] { self.reply(kHeartbeat, seq, 200, QByteArray()); });
        }
    });
    if (answer == Answer::StatusRequestsOnly) {
        auto* requests = new QTimer(context);
        QObject::connect(requests, &QTimer::timeout, context, [&server] {
            if (server.hasClient())
                server.reply(kStatusRequest, 1, 200, statusRequest());
        });
        requests->start(delayMs);
    }
}

}  // namespace

Q_DECLARE_METATYPE(Answer)

class TestInternetLinkAnswers : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        linkfixture::setUpHost(m_dir.path());
        SysEnvironment::instance()->setUser_Mobile(QStringLiteral("13800000000"));
    }

    // delay: link seconds until an answer, or between status requests; spread: link seconds the
    // answers come alternately before and after it. unitMs: one link second. stalls: times the
    // link's thread is held 90 link seconds, alternately right after a heartbeat reached the
    // server (its answer arrives during the stall) and right after a frame reached the link
    // (nothing is due, nothing arrives).
    void serverThatAnswersKeepsOneConnection_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<int>("delay");
        QTest::addColumn<int>("spread");
        QTest::addColumn<double>("unitMs");
        QTest::addColumn<int>("stalls");
        constexpr double kFine = 1000.0 / 30;
        QTest::newRow("answers at once") << Answer::AtOnce << 0 << 0 << kFine << 0;
        QTest::newRow("answers after 22-28 s") << Answer::Late << 25 << 3 << kFine << 0;
        // Close to the bound: a coarser scale leaves room for a loaded machine.
        QTest::newRow("answers after 54-56 s") << Answer::Late << 55 << 1 << 200.0 << 0;
        QTest::newRow("answers every second heartbeat, after 2-8 s")
            << Answer::EverySecondHeartbeat << 5 << 3 << kFine << 0;
        QTest::newRow("no heartbeat answered, status requests every 40 s")
            << Answer::StatusRequestsOnly << 40 << 0 << kFine << 0;
        QTest::newRow("own thread held 90 s four times") << Answer::Late << 15 << 0 << kFine << 4;
    }

    void serverThatAnswersKeepsOneConnection()
    {
        QFETCH(Answer, answer);
        QFETCH(int, delay);
        QFETCH(int, spread);
        QFETCH(double, unitMs);
        QFETCH(int, stalls);
        const auto linkMs = [unitMs](int seconds) { return int(seconds * unitMs); };

        FakeInternetServerThread server;
        const int delayMs = linkMs(delay);
        const int spreadMs = linkMs(spread);
        QVERIFY(server.start(
            [answer, delayMs, spreadMs](FakeInternetServer& self) { serve(self, answer, delayMs, spreadMs); }));

        CapturedLog log;
        Helper_Message_Push link;
        link.setTimings(linkfixture::scaledTimings(unitMs));
        QElapsedTimer clock;
        clock.start();
        link.startLink();
        QTRY_VERIFY(link.isLoggedIn());

        for (int stall = 0; stall < stalls; ++stall) {
            if (stall % 2 == 0) {
                const int before = server.requestsOfType(kHeartbeat);
                QTRY_VERIFY_WITH_TIMEOUT(server.requestsOfType(kHeartbeat) > before, linkMs(120) + 5000);
                // The heartbeat is out and unanswered; its answer arrives while this thread is held.
            } else {
                QSignalSpy dispatched(&link, &Helper_Message_Push::frameDispatched);
                QVERIFY(dispatched.wait(linkMs(120) + 5000));
                // Just heard from the server; nothing is sent or arrives while this thread is held.
            }
            QThread::msleep(ulong(linkMs(90)));
            QTest::qWait(linkMs(60));
        }
        const qint64 left = linkMs(kLinkSeconds) - clock.elapsed();
        if (left > 0)
            QTest::qWait(int(left));

        QVERIFY(link.isServerConnected());
        QVERIFY(link.isLoggedIn());
        QCOMPARE(server.connections(), 1);
        QCOMPARE(server.requestsOfType(kLogin), 1);
        QVERIFY2(log.holding(QStringLiteral("没有应答")).isEmpty(), qPrintable(log.holding(QStringLiteral("没有应答")).join('\n')));
        QVERIFY(log.holding(QStringLiteral("互联网服务器中断")).isEmpty());
        // The link did send what the row is about all along.
        if (answer == Answer::StatusRequestsOnly)
            QVERIFY2(server.requestsOfType(kStatusAnswer) >= kLinkSeconds / delay - 3,
                     qPrintable(QString::number(server.requestsOfType(kStatusAnswer))));
        else
            QVERIFY2(server.requestsOfType(kHeartbeat) >= kLinkSeconds / 120,
                     qPrintable(QString::number(server.requestsOfType(kHeartbeat))));
    }

    // A server that answers nothing after its log-in is still found: the first heartbeat goes out
    // at most two intervals after the last frame and waits its answer time, so about 2 minutes.
    void serverThatStopsAnsweringIsFound()
    {
        constexpr double kUnitMs = 1000.0 / 30;
        const auto linkMs = [](int seconds) { return int(seconds * kUnitMs); };
        FakeInternetServerThread server;
        QVERIFY(server.start([](FakeInternetServer& self) {
            self.setResponder([](FakeInternetServer& s, const LinkRequest& request) {
                if (request.type == kLogin && s.connections == 1)
                    s.reply(kLogin, request.seq, 200, loginReply(42));
            });
        }));
        CapturedLog log;
        Helper_Message_Push link;
        link.setTimings(linkfixture::scaledTimings(kUnitMs));
        // From the link's last frame, the log-in's answer, not from when the test looks.
        QElapsedTimer sinceAnswer;
        connect(&link, &Helper_Message_Push::frameDispatched, this, [&sinceAnswer] { sinceAnswer.start(); });
        link.startLink();
        QTRY_VERIFY(link.isLoggedIn());
        QTRY_VERIFY_WITH_TIMEOUT(!log.holding(QStringLiteral("没有应答")).isEmpty(), linkMs(120) + 5000);
        const qint64 found = sinceAnswer.elapsed();
        // Its heartbeat went out only once the link had been idle an interval.
        QVERIFY2(found >= linkMs(90) - 20, qPrintable(QString::number(found)));
        // The next tick connects again.
        QTRY_VERIFY_WITH_TIMEOUT(server.connections() >= 2, linkMs(60) + 10000);
    }
};

QTEST_GUILESS_MAIN(TestInternetLinkAnswers)
#include "tst_internet_link_answers.moc"
