// Session and sleep events as logind sends them on a private system bus, logged by the running
// service with the active session and its user.
#include "private_system_bus.h"
#include "wardhollow_fixture.h"

// Slots run in declaration order against one service started in initTestCase. Each expect adds to
// the lines of earlier slots, so moving or adding a slot changes what every later comparison
// needs.
class TestWardhollowSessions : public QObject
{
    Q_OBJECT
private:
    PrivateSystemBus m_bus;
    // Made only once the bus has an address. Reset in cleanupTestCase, which ends the service and
    // any fakes it started.
    std::unique_ptr<WardhollowRun> m_run;
    // Every entry after the service's first two lines, gathered across all slots; expect appends
    // to it and compares the whole list.
    QStringList m_expected;

    // For example, "c1" gives "/org/freedesktop/login1/session/c1".
    static QString sessionPath(const QString& id) { return QStringLiteral("/org/freedesktop/login1/session/") + id; }

    bool emitManager(const QString& name, const QString& signature, const QVariantList& args)
    {
        // The test treats these as logind's own signals, unlike the forged one sent in
        // otherSendersAreIgnored.
        return m_bus.emitSignal(QString::fromLatin1(PrivateSystemBus::kLogindPath),
                                QStringLiteral("org.freedesktop.login1.Manager"), name, signature, args);
    }

    bool emitSession(const QString& id, const QString& name)
    {
        // Session signals here carry no arguments: the signature and list are empty, and the
        // object path alone names the session.
        return m_bus.emitSignal(sessionPath(id), QStringLiteral("org.freedesktop.login1.Session"), name, QString(),
                                {});
    }

    static QVariantList sessionArgs(const QString& id)
    {
        // The "so" arguments of SessionNew and SessionRemoved: for "c2", the string "c2" and the
        // object path /org/freedesktop/login1/session/c2.
        return {id, QVariant::fromValue(QDBusObjectPath(sessionPath(id)))};
    }

    // The log, past the service's own first lines, must read exactly `m_expected` once `lines` are
    // added; lines the service should not write show up as a mismatch at the next step.
    void expect(const QStringList& lines)
    {
        m_expected << lines;
        const int skip = 2;  // "Start Wardhollow...", "Brindlemark.exe started!"
        // For example, after logonWithoutAnActiveSession m_expected holds 2 lines, so this waits
        // for 4 entries for up to 30 s. If more are already there, it passes at once and the
        // comparison below fails.
        QVERIFY2(WardhollowRun::waitFor([&] { return m_run->entries().size() >= skip + m_expected.size(); }, 30000),
                 qPrintable(m_run->entries().join('\n')));
        QCOMPARE(m_run->entries().mid(skip), m_expected);
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_bus.start(&error), qPrintable(error));
        QVERIFY(m_bus.isSystemBus());
        // Later slots put their sessions on seat0, so the seat is made once here.
        QVERIFY(m_bus.callMock(QStringLiteral("AddSeat"), {QStringLiteral("seat0")}).type()
                == QDBusMessage::ReplyMessage);

        m_run = std::make_unique<WardhollowRun>();
        QVERIFY(m_run->isValid());
        QVERIFY(m_run->writeFake(QStringLiteral("exec sleep 600")));
        // The fake only sleeps, so the service keeps one run going for the whole test.
        QVERIFY(m_run->start(m_bus.address()));
        QVERIFY(m_run->waitForEntry(QStringLiteral("[Debug] Brindlemark.exe started!")));
        QCOMPARE(m_run->entries().constFirst(), QStringLiteral("[Info] Start Wardhollow..."));
        // Bus and logind are both up before the service starts, so registration must succeed here.
        QVERIFY(!m_run->standardError().contains("Register Session Notification failed"));
    }

    void cleanupTestCase() { m_run.reset(); }

    void logonWithoutAnActiveSession()
    {
        // No session is on seat0 yet, so the id reads "none" and no user line follows.
        QVERIFY(emitManager(QStringLiteral("SessionNew"), QStringLiteral("so"), sessionArgs(QStringLiteral("c0"))));
        expect({QStringLiteral("[Debug] Capture user logon event."), QStringLiteral("[Info] session id =  none")});
    }

    void shutdownIsNotLoggedSleepAndWakeAre()
    {
        // Shutdown must log nothing. A line for it would stand before the sleep line, and the next
        // expect would fail.
        QVERIFY(emitManager(QStringLiteral("PrepareForShutdown"), QStringLiteral("b"), {true}));
        QVERIFY(emitManager(QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {true}));
        expect({QStringLiteral("[Debug] Capture system sleep event.")});
        QVERIFY(emitManager(QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {false}));
        expect({QStringLiteral("[Debug] Capture system awake event.")});
    }

    void lockAndUnlock()
    {
        // c1 is the session that the following Unlock reports, together with its user.
        QVERIFY(!m_bus.addSession(QStringLiteral("c1"), QStringLiteral("seat0"), 1000, QStringLiteral("alice"), true)
                     .isEmpty());
        QVERIFY(emitSession(QStringLiteral("c1"), QStringLiteral("Lock")));
        expect({QStringLiteral("[Debug] Capture user lock event.")});
        QVERIFY(emitSession(QStringLiteral("c1"), QStringLiteral("Unlock")));
        expect({QStringLiteral("[Debug] Capture user unlock event."), QStringLiteral("[Info] session id =  c1"),
                QStringLiteral("[Info] Windows User Name =  \"alice\"")});
    }

    void logonAndLogoff()
    {
        QVERIFY(!m_bus.addSession(QStringLiteral("c2"), QStringLiteral("seat0"), 1001, QStringLiteral("bob"), true)
                     .isEmpty());
        QVERIFY(emitManager(QStringLiteral("SessionNew"), QStringLiteral("so"), sessionArgs(QStringLiteral("c2"))));
        expect({QStringLiteral("[Debug] Capture user logon event."), QStringLiteral("[Info] session id =  c2"),
                QStringLiteral("[Info] Windows User Name =  \"bob\"")});
        // Logoff logs only the event, with no session or user lines.
        QVERIFY(emitManager(QStringLiteral("SessionRemoved"), QStringLiteral("so"), sessionArgs(QStringLiteral("c2"))));
        expect({QStringLiteral("[Debug] Capture user logoff event.")});
    }

    // The seat names a session that logind cannot tell about any more.
    void unreadableUserNameIsEmpty()
    {
        QVERIFY(!m_bus.addSession(QStringLiteral("c9"), QStringLiteral("seat0"), 1002, QStringLiteral("carol"), true)
                     .isEmpty());
        // Removing c9's object after adding it leaves the seat naming a session whose user cannot
        // be read.
        QVERIFY(m_bus.callMock(QStringLiteral("RemoveObject"), {sessionPath(QStringLiteral("c9"))})
                    .type()
                == QDBusMessage::ReplyMessage);
        // The Unlock comes from c1, yet c9 is logged. The service reports the seat's session, not
        // the sender's.
        QVERIFY(emitSession(QStringLiteral("c1"), QStringLiteral("Unlock")));
        expect({QStringLiteral("[Debug] Capture user unlock event."), QStringLiteral("[Info] session id =  c9"),
                QStringLiteral("[Info] Windows User Name =  \"\"")});
    }

    // Only logind's own bus name is heard: the same signal from anyone else is not logged.
    void otherSendersAreIgnored()
    {
        // Sent on the test's own connection, so its sender is not logind's name.
        QDBusMessage forged = QDBusMessage::createSignal(QString::fromLatin1(PrivateSystemBus::kLogindPath),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        forged << true;
        QVERIFY(m_bus.connection().send(forged));
        // If the forged sleep had been logged, its line would come before this awake line and the
        // comparison would fail.
        QVERIFY(emitManager(QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {false}));
        expect({QStringLiteral("[Debug] Capture system awake event.")});
    }
};

// A core application is enough: the waits spin its event loop, and nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestWardhollowSessions)
#include "tst_wardhollow_sessions.moc"
