// The internet link's heartbeat when the time of day steps (a time sync): its gates count on the
// monotonic clock, so a step back sends no heartbeat late and a step forward none early. The
// process's time of day is stepped through wall_clock_shift.cpp; the heartbeat's payload still
// carries the time of day.
#include "fake_internet_server.h"
#include "internet_link_fixture.h"
#include "wall_clock_shift.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

using linkfixture::kHeartbeat;
using linkfixture::kLogin;
using linkfixture::loginReply;

constexpr qint64 kHourMs = 3600 * 1000;

}  // namespace

class TestInternetLinkClock : public QObject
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

    void cleanup() { wallClockShiftBy(0); }

    void shiftReachesTheTimeOfDayOnly()
    {
        QElapsedTimer monotonic;
        monotonic.start();
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        wallClockShiftBy(-kHourMs);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY2(qAbs(after - before + kHourMs) < 5000, qPrintable(QString::number(after - before)));
        QVERIFY(monotonic.elapsed() < 5000);
    }

    // The step comes right after a reply; the heartbeat is due once the idle time has passed.
    void heartbeatIgnoresStepsOfTheTimeOfDay_data()
    {
        QTest::addColumn<qint64>("step");
        QTest::newRow("back an hour") << -kHourMs;
        QTest::newRow("forward an hour") << kHourMs;
    }

    void heartbeatIgnoresStepsOfTheTimeOfDay()
    {
        QFETCH(qint64, step);
        FakeInternetServer server;
        QVERIFY(server.listen());
        std::unique_ptr<Helper_Message_Push> link(new Helper_Message_Push());
        Helper_Message_Push::Timings timings;
        timings.heartbeatInterval = 60000;
        timings.firstConnectTimeout = 2000;
        timings.reconnectTimeout = 2000;
        link->setTimings(timings);
        link->startLink();
        QTRY_COMPARE(server.requestsOfType(kLogin).size(), 1);

        constexpr int kIdle = 1500;
        timings.heartbeatInterval = 100;
        timings.heartbeatIdle = kIdle;
        QElapsedTimer sinceReply;
        server.reply(kLogin, 1, 200, loginReply(42));
        QTRY_VERIFY(link->isLoggedIn());
        sinceReply.start();
        wallClockShiftBy(step);
        link->setTimings(timings);

        QTRY_VERIFY_WITH_TIMEOUT(!server.requestsOfType(kHeartbeat).isEmpty(), kIdle + 5000);
        // Not early: the whole idle time passed on the monotonic clock.
        QVERIFY2(sinceReply.elapsed() >= kIdle, qPrintable(QString::number(sinceReply.elapsed())));
        const LinkRequest heartbeat = server.requestsOfType(kHeartbeat).first();
        const qint64 seconds = qFromLittleEndian<quint32>(heartbeat.payload.constData());
        QVERIFY(qAbs(seconds - QDateTime::currentSecsSinceEpoch()) < 10);
    }
};

QTEST_GUILESS_MAIN(TestInternetLinkClock)
#include "tst_internet_link_clock.moc"
