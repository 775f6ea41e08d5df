// One schedule in real time, on the program's own timer: each point's bytes arrive at its time,
// never early and at most 300 ms late.
#include "hall_control.h"
#include "schedule_fixture.h"
#include "sysenvironment.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace schedulefixture;

class TestScheduleRealtime : public QObject
{
    Q_OBJECT
private slots:
    void pointsArriveOnTime()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SysEnvironment* env = SysEnvironment::instance();
        // The environment is given the temporary directory before HallControl is built from it, so
        // the test's settings stay out of any real one.
        env->init(dir.path());
        HallControl control(env);

        UdpSink device(9010);
        QVERIFY(device.isBound());
        const QString local = QStringLiteral("127.0.0.1");
        // Timer 1 is enabled and has three points. The intervals add up, so the points are due at
        // 1000, 1000+500 = 1500 and 1500+2000 = 3500 ms, the values in due below.
        QVERIFY(storeTimers({{1, true,
                              {{1, 1000, entry(5, local, 9010, QStringLiteral("A1"))},
                               {2, 500, entry(5, local, 9010, QStringLiteral("A2"))},
                               {3, 2000, entry(5, local, 9010, QStringLiteral("A3"))}}}}));

        QElapsedTimer clock;
        QList<QByteArray> data;
        QList<qint64> times;
        QEventLoop loop;
        // One readyRead can carry several datagrams. Each datagram is timed when it is read, and
        // the loop quits at the third.
        connect(&device.socket(), &QUdpSocket::readyRead, &loop, [&] {
            while (device.socket().hasPendingDatagrams()) {
                data << device.socket().receiveDatagram().data();
                times << clock.elapsed();
            }
            if (data.size() >= 3)
                loop.quit();
        });
        // If a point never comes, this guard ends the loop after 10 s, and the checks below then
        // fail instead of hanging.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        // The clock starts just before the load, so each time is measured from loading.
        clock.start();
        env->loadTimerSchedule();
        loop.exec();

        QCOMPARE(data, (QList<QByteArray>{"\xA1", "\xA2", "\xA3"}));
        const QList<qint64> due{1000, 1500, 3500};
        for (int i = 0; i < 3; ++i) {
            const QByteArray what = QByteArray::number(times.at(i)) + " ms for " + QByteArray::number(due.at(i));
            // Up to 2 ms early is allowed. For example, the second point passes only between 1498
            // and 1800 ms.
            QVERIFY2(times.at(i) >= due.at(i) - 2, what.constData());
            QVERIFY2(times.at(i) <= due.at(i) + 300, what.constData());
        }
        // Once the last point has gone, nothing is left to arm.
        QVERIFY(!env->scheduleTimer()->isActive());
    }
};

QTEST_GUILESS_MAIN(TestScheduleRealtime)
#include "tst_schedule_realtime.moc"
