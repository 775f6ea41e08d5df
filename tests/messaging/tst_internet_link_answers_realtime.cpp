// The internet link on its real intervals (a heartbeat 30-60 s after the server's last frame, 60 s
// for its answer): a server that answers every heartbeat 55 s late keeps one connection for about
// four minutes, through three or four late answers; a server whose cable is pulled is found
// within about 2 minutes, and the link comes back with the cable.
#include "captured_log.h"
#include "fake_internet_server.h"
#include "hall_network.h"
#include "internet_link_fixture.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using linkfixture::kHeartbeat;
using linkfixture::kLogin;
using linkfixture::loginReply;

constexpr int kAnswerAfterMs = 55000;
constexpr int kRunMs = 235000;

}  // namespace

class TestInternetLinkAnswersRealtime : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        linkfixture::setUpHost(m_dir.path());
    }

    void serverAnsweringEveryHeartbeatLateKeepsOneConnection()
    {
        FakeInternetServerThread server;
        QVERIFY(server.start([](FakeInternetServer& self) {
            QObject* context = self.context();
            self.setResponder([context](FakeInternetServer& s, const LinkRequest& request) {
                const quint32 seq = request.seq;
                if (request.type == kLogin)
                    s.reply(kLogin, seq, 200, loginReply(42));
                else if (request.type == kHeartbeat)
                    QTimer::singleShot(kAnswerAfterMs, Qt::PreciseTimer, context,
                                       [&s, seq] { s.reply(kHeartbeat, seq, 200, QByteArray()); });
            });
        }));

        CapturedLog log;
        Helper_Message_Push link;
        QCOMPARE(link.timings().heartbeatInterval, 30000);
        QCOMPARE(link.timings().heartbeatAnswer, 60000);
        QSignalSpy dispatched(&link, &Helper_Message_Push::frameDispatched);
        link.startLink();
        QTRY_VERIFY(link.isLoggedIn());
        QTest::qWait(kRunMs);

        QVERIFY(link.isServerConnected());
        QVERIFY(link.isLoggedIn());
        QCOMPARE(server.connections(), 1);
        QVERIFY(log.holding(QStringLiteral("没有应答")).isEmpty());
        QVERIFY(log.holding(QStringLiteral("互联网服务器中断")).isEmpty());
        int heartbeatAnswers = 0;
        for (const QList<QVariant>& frame : qAsConst(dispatched))
            heartbeatAnswers += frame.first().toUInt() == kHeartbeat ? 1 : 0;
        QVERIFY2(heartbeatAnswers >= 2, qPrintable(QString::number(heartbeatAnswers)));
    }

    // Pulled right after the log-in's answer, the worst moment: the heartbeat goes out 30-60 s
    // later and waits its 60 s.
    void serverBehindAPulledCableIsFoundWithinTwoMinutes()
    {
        HallNetwork network;
        QString error;
        QVERIFY2(network.create(HallNetwork::address(1), &error), qPrintable(error));
        const int pc = network.addPc({HallNetwork::address(2)}, &error);
        QVERIFY2(pc >= 0, qPrintable(error));
        auto cableBack = qScopeGuard([&network, pc] { network.setLinkUp(pc, true); });
        FakeInternetServer server;
        QVERIFY(server.listenInside(network, pc, QHostAddress(HallNetwork::address(2))));
        server.setResponder([](FakeInternetServer& self, const LinkRequest& request) {
            if (request.type == kLogin)
                self.reply(kLogin, request.seq, 200, loginReply(42));
            else if (request.type == kHeartbeat)
                self.reply(kHeartbeat, request.seq, 200, QByteArray());
        });

        CapturedLog log;
        Helper_Message_Push link;
        link.setServer(QHostAddress(HallNetwork::address(2)));
        link.startLink();
        QTRY_VERIFY(link.isLoggedIn());
        QVERIFY(network.setLinkUp(pc, false));
        QElapsedTimer sincePull;
        sincePull.start();

        QTRY_VERIFY_WITH_TIMEOUT(!log.holding(QStringLiteral("没有应答")).isEmpty(), 140000);
        const qint64 found = sincePull.elapsed();
        QVERIFY2(found >= 85000 && found <= 130000, qPrintable(QString::number(found)));
        QVERIFY(!link.isServerConnected());
        QCOMPARE(log.holding(QStringLiteral("互联网服务器中断")).size(), 1);

        QVERIFY(network.setLinkUp(pc, true));
        // Back within a tick or two: an attempt that ends at its own 15 s bound just as the cable
        // returns (its SYN retransmitted at that very second) may reach the server unseen by the
        // link, and the next tick connects again.
        QTRY_VERIFY_WITH_TIMEOUT(link.isLoggedIn(), 90000);
        QVERIFY(server.connections >= 2);
    }
};

QTEST_GUILESS_MAIN(TestInternetLinkAnswersRealtime)
#include "tst_internet_link_answers_realtime.moc"
