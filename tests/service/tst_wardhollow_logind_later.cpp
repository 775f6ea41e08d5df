// The service started before logind or before the system bus: what it says at start, and which
// later events it logs.
#include "private_system_bus.h"
#include "wardhollow_fixture.h"

namespace {

const char kFailed[] = "Register Session Notification failed";
const QString kSleep = QStringLiteral("[Debug] Capture system sleep event.");

bool emitSleep(const PrivateSystemBus& bus)
{
    return bus.emitSignal(QString::fromLatin1(PrivateSystemBus::kLogindPath),
                          QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                          QStringLiteral("b"), {true});
}

}  // namespace

class TestWardhollowLogindLater : public QObject
{
    Q_OBJECT
private slots:
    // The bus is there, logind comes later: events are logged from its arrival on.
    void logindArrivingLaterIsHeard()
    {
        PrivateSystemBus bus;
        QString error;
        QVERIFY2(bus.start(&error, false), qPrintable(error));
        QVERIFY(bus.isSystemBus());
        WardhollowRun run;
        QVERIFY(run.isValid());
        QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
        QVERIFY(run.start(bus.address()));
        QVERIFY(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!")));
        QVERIFY2(run.standardError().contains(kFailed), run.standardError().constData());

        QVERIFY2(bus.startLogind(&error), qPrintable(error));
        QVERIFY(emitSleep(bus));
        QVERIFY2(run.waitForEntry(kSleep, 1, 10000), qPrintable(run.entries().join('\n')));
        QCOMPARE(run.standardError().count(kFailed), 1);
    }

    // No bus at start: none is looked for again, so nothing is logged even once logind runs.
    void busArrivingLaterIsNotUsed()
    {
        PrivateSystemBus bus;
        WardhollowRun run;
        QVERIFY(run.isValid());
        QVERIFY(run.writeFake(QStringLiteral("exec sleep 600")));
        QVERIFY(run.start(bus.startAddress()));
        QVERIFY(run.waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!")));
        QVERIFY2(run.standardError().contains(kFailed), run.standardError().constData());

        QString error;
        QVERIFY2(bus.start(&error), qPrintable(error));
        QVERIFY(bus.isSystemBus());
        QVERIFY(emitSleep(bus));
        QTest::qWait(2000);
        QVERIFY2(!run.entries().contains(kSleep), qPrintable(run.entries().join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestWardhollowLogindLater)
#include "tst_wardhollow_logind_later.moc"
