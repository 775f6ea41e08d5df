// The lumivar program from outside: one copy per PC, and a crashed copy does not keep the next
// one out.
#include "private_system_bus.h"

#include <QtTest>
#include <QUdpSocket>

class TestAgentStartup : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_program;

    // UDP sockets of this network namespace on port 16123.
    static int boundOn16123()
    {
        QFile udp(QStringLiteral("/proc/net/udp"));
        if (!udp.open(QIODevice::ReadOnly))
            return -1;
        int count = 0;
        for (const QByteArray& line : udp.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 1 && fields.at(1).endsWith(":3EFB"))
                ++count;
        }
        return count;
    }

    void startAgent(QProcess& agent)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_dir.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), PrivateSystemBus::deadAddress());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        env.remove(QStringLiteral("DISPLAY"));
        agent.setProcessEnvironment(env);
        agent.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        agent.start(m_program, QStringList());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("tmp")));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("run")));
        QVERIFY(QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A copy, as installed: the program's folder is its own.
        m_program = m_dir.filePath(QStringLiteral("lumivar"));
        QVERIFY(QFile::copy(QStringLiteral(QV_LUMIVAR_BINARY), m_program));
        QVERIFY(QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void oneCopyPerPc()
    {
        QProcess first;
        startAgent(first);
        QVERIFY(first.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(boundOn16123(), 1, 20000);

        QProcess second;
        startAgent(second);
        QVERIFY(second.waitForStarted());
        // Ends by itself; a sanitizer build under load may take a while to get that far.
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(boundOn16123(), 1);
        QCOMPARE(first.state(), QProcess::Running);

        // Killed without a chance to clean up: the next start runs all the same.
        first.kill();
        QVERIFY(first.waitForFinished());
        QCOMPARE(boundOn16123(), 0);
        QVERIFY(QFile::exists(m_dir.filePath(QStringLiteral("run/corvessa.lock"))));

        QProcess third;
        startAgent(third);
        QVERIFY(third.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(boundOn16123(), 1, 20000);
        QCOMPARE(third.state(), QProcess::Running);
        third.terminate();
        QVERIFY(third.waitForFinished());
    }

    // Another program holds the port: the agent says why it hears nothing, and runs on.
    void portTaken()
    {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 16123, QUdpSocket::DontShareAddress));
        QProcess agent;
        startAgent(agent);
        QVERIFY(agent.waitForStarted());
        QByteArray log;
        QTRY_VERIFY_WITH_TIMEOUT((log += agent.readAllStandardError()).contains("could not be bound"), 20000);
        QVERIFY(log.contains("UDP Service Started!"));
        QVERIFY(log.contains("UDP port 16123 could not be bound, no commands will be received: "));
        QCOMPARE(agent.state(), QProcess::Running);
        agent.terminate();
        QVERIFY(agent.waitForFinished());
    }
};

QTEST_GUILESS_MAIN(TestAgentStartup)
#include "tst_agent_startup.moc"
