// Starting and ending programs through the receiver, with real processes.
#include "agent_session.h"

class TestAgentPrograms : public QObject
{
    Q_OBJECT
private:
    AgentSession m_agent;
    QTemporaryDir m_dir;

    // Starts the stand-in under its one path with a first argument that names this start.
    bool startAs(FakeProgram& program, const QString& name, qint64* pid)
    {
        QFile::remove(program.outPath());
        m_agent.send(QString("PROG0007" + program.path() + "♂" + name).toUtf8());
        if (!m_agent.waitHandled() || !program.waitForOutput() || program.arguments() != QStringList{name})
            return false;
        *pid = program.pid();
        return FakeProgram::running(*pid);
    }

    void end(const FakeProgram& program)
    {
        m_agent.send(QString("PROG0008" + program.path()).toUtf8());
        QVERIFY(m_agent.waitHandled());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_agent.start(&error), qPrintable(error));
    }

    // The path remembers the program last started from it; a start that failed replaces nothing.
    void endEndsTheLastStartOfAPath()
    {
        FakeProgram program;
        QVERIFY(program.create(m_dir.filePath(QStringLiteral("player.sh"))));
        qint64 first = 0, second = 0, third = 0;
        QVERIFY(startAs(program, QStringLiteral("first"), &first));
        QVERIFY(startAs(program, QStringLiteral("second"), &second));

        end(program);
        QTRY_VERIFY_WITH_TIMEOUT(!FakeProgram::running(second), 10000);
        QVERIFY(FakeProgram::running(first));

        QVERIFY(startAs(program, QStringLiteral("third"), &third));
        QVERIFY(program.setExecutable(false));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Program .*player.sh could not be started: not executable$")));
        m_agent.send(QString("PROG0007" + program.path() + "♂fourth").toUtf8());
        QVERIFY(m_agent.waitHandled());
        QVERIFY(program.setExecutable(true));

        end(program);
        QTRY_VERIFY_WITH_TIMEOUT(!FakeProgram::running(third), 10000);
        QVERIFY(FakeProgram::running(first));

        // Ending again finds the remembered program gone and touches nothing else.
        end(program);
        QVERIFY(FakeProgram::running(first));
        ::kill(pid_t(first), SIGKILL);
    }

    void endWithoutStartDoesNothing()
    {
        FakeProgram program;
        QVERIFY(program.create(m_dir.filePath(QStringLiteral("never-started.sh"))));
        end(program);
        m_agent.send("PROG0008");  // too short
        m_agent.send(QString("PROG0008♂" + program.path()).toUtf8());  // no path in the command part
        QVERIFY(m_agent.waitHandled());
        QVERIFY(!program.started());
    }
};

QTEST_MAIN(TestAgentPrograms)
#include "tst_agent_programs.moc"
