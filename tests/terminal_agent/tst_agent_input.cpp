// Key and mouse commands as the X server records them (Xvfb's default keymap: Control_L 37,
// a 38, Shift_L 50, KP_Enter 104).
#include "agent_session.h"
#include "xi_raw_events.h"

// Each data row sends one datagram through the agent, waits until the agent has handled it, and
// then compares what the X server recorded with the expected list.
class TestAgentInput : public QObject
{
    Q_OBJECT
private:
    AgentSession m_agent;
    XiRawEvents m_x;

    // Builds the expected key events: every press in the given order, then every release in the
    // same order. For example, keys({37, 38}) gives "key press 37", "key press 38", "key release
    // 37", "key release 38".
    static QStringList keys(std::initializer_list<int> codes)
    {
        QStringList events;
        for (int code : codes)
            events << QStringLiteral("key press %1").arg(code);
        for (int code : codes)
            events << QStringLiteral("key release %1").arg(code);
        return events;
    }

    // Builds one press and release pair per click, so clicks(4, 4) gives eight entries that
    // alternate press and release of button 4.
    static QStringList clicks(int button, int count)
    {
        QStringList events;
        for (int i = 0; i < count; ++i)
            events << QStringLiteral("button press %1").arg(button) << QStringLiteral("button release %1").arg(button);
        return events;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_agent.start(&error), qPrintable(error));
        QVERIFY2(m_x.start(&error), qPrintable(error));
    }

    // Clearing before each row means every comparison sees only the events caused by that row's
    // datagram.
    void init() { m_x.clear(); }

    void keyCommands_data()
    {
        QTest::addColumn<QString>("datagram");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("ctrl and a: pressed together, released in the same order")
            << "PROG0009♂17♀65" << keys({37, 38});
        QTest::newRow("shift, a and no key") << "PROG0009♂16♀65♀-1" << keys({50, 38});
        QTest::newRow("one key") << "PROG0009♂65" << keys({38});
        // Only the first three keys are pressed; the fourth code, 66, produces no event.
        QTest::newRow("a fourth key is ignored") << "PROG0009♂17♀16♀65♀66" << keys({37, 50, 38});
        QTest::newRow("no key and none") << "PROG0009♂0♀-1" << QStringList();
        QTest::newRow("empty argument part") << "PROG0009♂" << QStringList();
        QTest::newRow("no argument part") << "PROG000917" << QStringList();
        QTest::newRow("text counts as no key") << "PROG0009♂ctrl♀65" << keys({38});
        QTest::newRow("mouse-button codes have no key") << "PROG0009♂1♀2♀4" << QStringList();
        QTest::newRow("F16 is not in the keymap") << "PROG0009♂127♀65" << keys({38});
        QTest::newRow("keypad separator is keypad Enter") << "PROG0009♂108" << keys({104});
        // 321 is 0x141, and its low byte 0x41 is 65, the same code as the "a" rows, so keycode 38
        // is pressed.
        QTest::newRow("only the low byte counts") << "PROG0009♂321" << keys({38});
    }

    void keyCommands()
    {
        QFETCH(QString, datagram);
        QFETCH(QStringList, events);
        m_agent.send(datagram.toUtf8());
        // Waiting for the agent to finish handling the datagram before reading back events keeps a
        // late event from being missed.
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(m_x.events(), events);
    }

    void mouseCommands_data()
    {
        QTest::addColumn<QString>("datagram");
        QTest::addColumn<QPoint>("pointer");  // (-1, -1): where it was
        QTest::addColumn<QStringList>("events");
        QTest::newRow("move only") << "PROG000A♂7♀960♀540" << QPoint(960, 540) << QStringList();
        QTest::newRow("left click") << "PROG000A♂1♀100♀200" << QPoint(100, 200) << clicks(1, 1);
        QTest::newRow("right click") << "PROG000A♂2♀300♀400" << QPoint(300, 400) << clicks(3, 1);
        // The lower-case hex digit is accepted, so "000a" is the same operation as "000A".
        QTest::newRow("wheel forward: four clicks") << "PROG000a♂3♀1919♀1079" << QPoint(1919, 1079) << clicks(4, 4);
        QTest::newRow("wheel back: four clicks") << "PROG000A♂4♀0♀0" << QPoint(0, 0) << clicks(5, 4);
        QTest::newRow("two arguments: dropped") << "PROG000A♂1♀500" << QPoint(-1, -1) << QStringList();
        QTest::newRow("text counts as 0") << "PROG000A♂7♀x♀50" << QPoint(0, 50) << QStringList();
    }

    void mouseCommands()
    {
        QFETCH(QString, datagram);
        QFETCH(QPoint, pointer);
        QFETCH(QStringList, events);
        const QPoint before = m_x.pointer();
        m_agent.send(datagram.toUtf8());
        QVERIFY(m_agent.waitHandled());
        // An expected pointer of (-1, -1) requires the pointer to stay where it was, so the
        // comparison uses the position read before sending.
        QCOMPARE(m_x.pointer(), pointer == QPoint(-1, -1) ? before : pointer);
        QCOMPARE(m_x.events(), events);
    }
};

QTEST_MAIN(TestAgentInput)
#include "tst_agent_input.moc"
