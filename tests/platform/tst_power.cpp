// The logind power back-end against python3-dbusmock's logind on a private system bus.
#include "powercontrol.h"
#include "private_system_bus.h"

#include <QtTest>

class TestPower : public QObject
{
    Q_OBJECT
private:
    // The private bus is started once and shared by every case; init empties its call log before
    // each one.
    PrivateSystemBus m_bus;

    // Hands the work to the bus's waitForCallTexts; each case compares the result with the exact
    // list of call texts it expects.
    QStringList waitForCalls(const QString& method, int count) { return m_bus.waitForCallTexts(method, count); }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_bus.start(&error), qPrintable(error));
        // Every case below is skipped unless the bus reports itself as a system bus.
        QVERIFY(m_bus.isSystemBus());
    }

    // The call log starts empty for each case, so a wait for one call counts only calls made by
    // that case.
    void init() { QVERIFY(m_bus.clearCalls()); }

    void powerOffAndReboot_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("expected");
        // Each row pairs the LogindPower method to call with the expected call text: the method
        // name, a blank, then the recorded arguments, here the single boolean false.
        QTest::newRow("power off") << "powerOff" << "PowerOff [false]";
        QTest::newRow("reboot") << "reboot" << "Reboot [false]";
    }

    void powerOffAndReboot()
    {
        QFETCH(QString, action);
        QFETCH(QString, expected);
        LogindPower power(m_bus.connection());
        // invokeMethod with a functor on power's own object; on the same thread the default
        // connection type runs it at once.
        QMetaObject::invokeMethod(&power, [&] { action == "powerOff" ? power.powerOff() : power.reboot(); });
        // The method name is the text before the first blank, so "PowerOff [false]" gives
        // "PowerOff".
        const QString method = expected.section(' ', 0, 0);
        QCOMPARE(waitForCalls(method, 1), QStringList{expected});
    }

    void callsFromAnotherThreadGoThroughTheOwnersThread()
    {
        LogindPower power(m_bus.connection());
        // powerOff is called from a worker thread while power belongs to the test thread; the call
        // must still reach the bus.
        QThread* worker = QThread::create([&] { power.powerOff(); });
        worker->start();
        // Waits up to 5 s; the worker is deleted only once it has stopped.
        QVERIFY(worker->wait(5000));
        delete worker;
        QCOMPARE(waitForCalls(QStringLiteral("PowerOff"), 1), QStringList{QStringLiteral("PowerOff [false]")});
    }

    // Without GetSessionByPID (the stand-in lacks it) the active session of seat0 ends; with it,
    // the caller's own session.
    void logOffEndsTheRightSession()
    {
        // addSession returns a non-empty value on success; an empty one fails the case before
        // LogindPower is built.
        QVERIFY(!m_bus.addSession(QStringLiteral("c1"), QStringLiteral("seat0"), 1000, QStringLiteral("alice"), true)
                     .isEmpty());
        LogindPower power(m_bus.connection());
        power.logOff();
        QCOMPARE(waitForCalls(QStringLiteral("TerminateSession"), 1), QStringList{QStringLiteral("TerminateSession [c1]")});

        // The second session is added with false as its last argument, so ending c2 below can only
        // come from the GetSessionByPID answer.
        QVERIFY(!m_bus.addSession(QStringLiteral("c2"), QStringLiteral("seat0"), 1001, QStringLiteral("bob"), false)
                     .isEmpty());
        // GetSessionByPID takes a uint32 (u) and returns an object path (o); the Python body
        // always answers with session c2's path.
        QVERIFY(m_bus.addMethod(QString::fromLatin1(PrivateSystemBus::kLogindPath),
                                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"),
                                QStringLiteral("u"), QStringLiteral("o"),
                                QStringLiteral("ret = dbus.ObjectPath('/org/freedesktop/login1/session/c2')")));
        // Clears the first logOff's TerminateSession [c1] so it does not count toward the next
        // wait.
        QVERIFY(m_bus.clearCalls());
        power.logOff();
        QStringList calls = waitForCalls(QStringLiteral("TerminateSession"), 1);
        QCOMPARE(calls, QStringList{QStringLiteral("TerminateSession [c2]")});
        // The lookup must have been asked with this test process's own pid.
        QCOMPARE(m_bus.callTexts(QStringLiteral("GetSessionByPID")),
                 QStringList{QStringLiteral("GetSessionByPID [%1]").arg(QCoreApplication::applicationPid())});
    }

    void deadBusIsLoggedAtOnce()
    {
        // Connects to an address where nothing answers; the connection is named so it can be
        // dropped by that name at the end.
        QDBusConnection dead = QDBusConnection::connectToBus(PrivateSystemBus::deadAddress(), QStringLiteral("dead"));
        LogindPower power(dead);
        QElapsedTimer timer;
        timer.start();
        // QTest fails the case if no warning matching this prefix is printed.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^logind PowerOff failed: no system bus")));
        power.powerOff();
        // Under 2 s shows powerOff reports the failure rather than blocking on the dead
        // connection.
        QVERIFY(timer.elapsed() < 2000);
        QDBusConnection::disconnectFromBus(QStringLiteral("dead"));
    }

    void installedBackEndAndStandIn()
    {
        // RecordingPower keeps the name of each call made on it.
        RecordingPower recorder;
        PowerControl::install(&recorder);
        PowerControl::current()->powerOff();
        PowerControl::current()->logOff();
        QCOMPARE(recorder.calls(), (QStringList{QStringLiteral("powerOff"), QStringLiteral("logOff")}));
        // With nullptr installed, current() still returns an object; it only prints the warning
        // below.
        PowerControl::install(nullptr);
        QTest::ignoreMessage(QtWarningMsg, "No power back-end installed: power-off ignored");
        PowerControl::current()->powerOff();
        // Still two: nothing reached the recorder after it was uninstalled.
        QCOMPARE(recorder.calls().size(), 2);
        // Nothing reached the bus either, since no LogindPower was installed.
        QVERIFY(m_bus.callTexts(QStringLiteral("PowerOff")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPower)
#include "tst_power.moc"
