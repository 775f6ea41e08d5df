// Volume codes against a real sound server, read back with the server's own tool, and against
// servers that do not answer.
#include "agent_session.h"
#include "captured_warnings.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class TestAgentVolume : public QObject
{
    Q_OBJECT
private:
    AgentSession m_agent;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_agent.start(&error), qPrintable(error));
    }

    // One run from the agent's start: the mute code's first use silences.
    void steps()
    {
        const struct
        {
            int setFirst;  // -1: leave the level as it is
            const char* datagram;
            int percent;
        } steps[] = {
            {50, "SOAD0104##", 53},  {-1, "SOSU0205##", 50}, {-1, "SOSU0205##", 47}, {-1, "SONM0407##", 50},
            {-1, "SOMU0306##", 0},   {-1, "SOMU0306##", 50}, {-1, "SOMU0306##", 0},  {30, "SONM0407##", 50},
            {100, "SOAD0104##", 100}, {150, "SOAD0104##", 100}, {1, "SOSU0205##", 0},
        };
        for (const auto& step : steps) {
            if (step.setFirst >= 0)
                QVERIFY(AgentSession::setSoundPercent(step.setFirst));
            m_agent.send(step.datagram);
            QVERIFY(m_agent.waitHandled());
            QCOMPARE(AgentSession::soundPercent(), step.percent);
        }
    }

    // A sound server that takes connections and never answers: the first of ten queued steps
    // gives up after the time limit, the others fail at once with a warning each, so a program
    // start queued behind them is not held up by them. Once the server answers again, so do the
    // steps.
    void soundServerNeverAnswers()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("native")));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        struct Close
        {
            int fd;
            ~Close() { ::close(fd); }
        } closeListener{listener};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        // Connections complete in the backlog; nothing is ever read or written.
        QVERIFY(::listen(listener, 64) == 0);
        struct RealServer
        {
            QByteArray address = qgetenv("PULSE_SERVER");
            void restore() const
            {
                if (address.isNull())
                    qunsetenv("PULSE_SERVER");
                else
                    qputenv("PULSE_SERVER", address);
            }
            ~RealServer() { restore(); }
        } realServer;
        qputenv("PULSE_SERVER", "unix:" + path);

        FakeProgram program;
        QVERIFY(program.create(dir.filePath(QStringLiteral("player.sh"))));
        CapturedWarnings captured;
        QElapsedTimer timer;
        timer.start();
        for (int step = 0; step < 10; ++step)
            m_agent.send("SOAD0104##");
        m_agent.send(QString("PROG0007" + program.path() + "♂queued").toUtf8());
        QVERIFY(program.waitForOutput(30000));
        const qint64 elapsed = timer.elapsed();
        QVERIFY(m_agent.waitHandled());
        // One time limit (2 s) for the first step, and room for a loaded machine; ten steps
        // that each waited out the limit would take 20 s.
        QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
        const QStringList warnings = captured.warnings();
        QCOMPARE(warnings.size(), 10);
        for (const QString& warning : warnings) {
            QVERIFY2(warning.startsWith(QStringLiteral("Volume SetMasterVolumeLevelScalar failed: ")),
                     qPrintable(warning));
            QVERIFY2(warning.contains(QStringLiteral("did not answer in time")), qPrintable(warning));
        }

        realServer.restore();
        QVERIFY(AgentSession::setSoundPercent(30));
        // Asked again at most every 2 s: within a few seconds a step reaches the server.
        QElapsedTimer recovery;
        recovery.start();
        bool answered = false;
        while (!answered && recovery.elapsed() < 10000) {
            QTest::qWait(250);
            Udp_Server::GetInstance()->SetVolume(101);
            answered = AgentSession::soundPercent() == 50;
        }
        QVERIFY(answered);
    }

    // A sound server that hangs (stopped, its socket still there): each step gives up within one
    // time limit for reading and setting together, warns as before, and a power-off queued
    // behind three steps is not held up for long.
    void soundServerHangs()
    {
        const qint64 server = qEnvironmentVariableIntValue("QV_SOUND_SERVER_PID");
        QVERIFY(server > 0);
        QVERIFY(::kill(pid_t(server), SIGSTOP) == 0);
        struct Resume
        {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{pid_t(server)};

        for (int n : {3, -3, 101}) {
            CapturedWarnings captured;
            QElapsedTimer timer;
            timer.start();
            Udp_Server::GetInstance()->SetVolume(n);
            QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
            const QStringList warnings = captured.warnings();
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.at(0).contains(QStringLiteral("did not answer in time")), qPrintable(warnings.at(0)));
        }

        const int before = m_agent.powerOffCalls();
        QVERIFY(before >= 0);
        QElapsedTimer timer;
        timer.start();
        for (const char* datagram : {"SOAD0104##", "SOAD0104##", "SOAD0104##", "OPOF0101##"})
            m_agent.send(datagram);
        QVERIFY(m_agent.waitForPowerOffCalls(before + 1, 7000));
        QVERIFY2(timer.elapsed() < 7000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(m_agent.waitHandled());
    }

    // Without a sound server each change logs one warning, named after the step that failed, and
    // the agent carries on.
    void soundServerGone()
    {
        const qint64 server = qEnvironmentVariableIntValue("QV_SOUND_SERVER_PID");
        QVERIFY(server > 0);
        QVERIFY(::kill(pid_t(server), SIGTERM) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!FakeProgram::running(server), 10000);

        QStringList warnings;
        {
            CapturedWarnings captured;
            m_agent.send("SONM0407##");
            m_agent.send("SOAD0104##");
            QVERIFY(m_agent.waitHandled());
            warnings = captured.warnings();
        }
        QCOMPARE(warnings.size(), 2);
        QVERIFY2(warnings.at(0).startsWith(QStringLiteral("Volume SetMute failed: ")), qPrintable(warnings.at(0)));
        QVERIFY2(warnings.at(1).startsWith(QStringLiteral("Volume SetMasterVolumeLevelScalar failed: ")),
                 qPrintable(warnings.at(1)));

        const int before = m_agent.powerOffCalls();
        m_agent.send("OPOF0101##");
        QVERIFY(m_agent.waitHandled());
        QCOMPARE(m_agent.powerOffCalls(), before + 1);
    }
};

QTEST_MAIN(TestAgentVolume)
#include "tst_agent_volume.moc"
