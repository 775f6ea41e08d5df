// Slide-show starts press F5 (keycode 71 on Xvfb) once, ten seconds after the last start.
#include "agent_session.h"
#include "xi_raw_events.h"

class TestAgentSlideShow : public QObject
{
    Q_OBJECT
private:
    AgentSession m_agent;
    XiRawEvents m_x;
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_agent.start(&error), qPrintable(error));
        QVERIFY2(m_x.start(&error), qPrintable(error));
    }

    void oneF5AfterTheLastStart()
    {
        FakeProgram show;
        QVERIFY(show.create(m_dir.filePath(QStringLiteral("show.sh"))));
        FakeProgram broken;
        QVERIFY(broken.create(m_dir.filePath(QStringLiteral("broken.sh"))));
        QVERIFY(broken.setExecutable(false));
        const QByteArray start = QString("PROG0006" + show.path() + "♂slides.ppt").toUtf8();

        m_agent.send(start);
        QVERIFY(m_agent.waitHandled());
        QVERIFY(show.waitForOutput());
        const qint64 first = show.pid();
        QFile::remove(show.outPath());
        QTest::qWait(4000);

        QElapsedTimer sinceSecond;
        sinceSecond.start();
        m_agent.send(start);
        QVERIFY(m_agent.waitHandled());

        // A start that fails arms nothing: had it moved the press, F5 would come 12 s after the
        // second start.
        QTest::qWait(2000);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Program .*broken.sh could not be started")));
        m_agent.send(QString("PROG0006" + broken.path() + "♂slides.ppt").toUtf8());
        QVERIFY(m_agent.waitHandled());

        QTRY_VERIFY_WITH_TIMEOUT(!m_x.events().isEmpty(), 20000);
        const qint64 pressedAfter = sinceSecond.elapsed();
        QVERIFY2(pressedAfter >= 9900 && pressedAfter < 11800, qPrintable(QString::number(pressedAfter)));

        // Nothing but the one F5: the key command after it is the next thing the server saw.
        m_agent.send(QString("PROG0009♂65").toUtf8());
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(m_x.events(), QStringList({"key press 71", "key release 71", "key press 38", "key release 38"}));

        QVERIFY(show.waitForOutput());
        ::kill(pid_t(first), SIGKILL);
        show.stop();
    }
};

QTEST_MAIN(TestAgentSlideShow)
#include "tst_agent_slideshow.moc"
