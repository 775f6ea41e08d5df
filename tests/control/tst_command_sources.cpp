// The real program as a slave with TCP 5000 on: device commands sent to port 5000 run their
// catalogue operations, against the logind stand-in on a private system bus and a listener in
// Lumivar's place.
#include "helper_sql.h"
#include "private_system_bus.h"
#include "program_copy.h"
#include "schedule_fixture.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using schedulefixture::UdpSink;

class TestCommandSources : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    PrivateSystemBus m_bus;
    std::unique_ptr<QProcess> m_program;
    QByteArray m_output;
    QTcpSocket m_device;

    bool waitForOutput(const QString& line, int timeoutMs = 60000)
    {
        return programcopy::waitForOutput(m_program.get(), line, &m_output, timeoutMs);
    }

    void send(const QByteArray& bytes)
    {
        m_device.write(bytes);
        QVERIFY(m_device.waitForBytesWritten(5000));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString program = m_dir.path() + QStringLiteral("/quorvane");
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), program));

        // The program's own first start would seed the same file; here TCP 5000 is turned on first.
        Helper_Sql::setAppDir(m_dir.path());
        QVERIFY(Helper_Sql::instance()->updateConfig(QStringLiteral("IS_TCP_CMD"), QByteArrayLiteral("1"),
                                                     QStringLiteral("true"), 1));

        QString error;
        QVERIFY2(m_bus.start(&error), qPrintable(error));
        QVERIFY(!m_bus.addSession(QStringLiteral("c1"), QStringLiteral("seat0"), 1000, QStringLiteral("alice"), true)
                     .isEmpty());

        m_program = std::make_unique<QProcess>();
        QProcessEnvironment env = m_bus.environment();
        env.insert(QStringLiteral("TMPDIR"), m_dir.path());
        m_program->setProcessEnvironment(env);
        m_program->setProcessChannelMode(QProcess::MergedChannels);
        m_program->start(program, QStringList());
        QVERIFY2(waitForOutput(QStringLiteral("TCP Server port 5000 Started!")), m_output.constData());

        m_device.connectToHost(QHostAddress::LocalHost, 5000);
        QVERIFY(m_device.waitForConnected(5000));
    }

    void cleanupTestCase()
    {
        m_device.close();
        if (m_program) {
            m_program->terminate();
            QVERIFY(m_program->waitForFinished(30000));
            QCOMPARE(m_program->exitCode(), 0);
        }
    }

    void powerCodes_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("call");
        QTest::newRow("power off") << QByteArray("OPOF0101##") << "PowerOff" << "PowerOff [false]";
        QTest::newRow("restart") << QByteArray("OPRE0202##") << "Reboot" << "Reboot [false]";
        QTest::newRow("log off") << QByteArray("OPLO0303##") << "TerminateSession" << "TerminateSession [c1]";
    }

    void powerCodes()
    {
        QFETCH(QByteArray, code);
        QFETCH(QString, method);
        QFETCH(QString, call);
        QVERIFY(m_bus.clearCalls());
        send(code);
        QCOMPARE(m_bus.waitForCallTexts(method, 1), QStringList{call});
    }

    // A command split over two reads is one command once ten bytes have gathered.
    void splitCommandReachesLumivarOnce()
    {
        UdpSink lumivar(16123);
        QVERIFY(lumivar.isBound());
        send("SOAD01");
        QTest::qWait(100);  // lets the program read the first part on its own
        send("04##");
        QTRY_VERIFY_WITH_TIMEOUT(lumivar.socket().hasPendingDatagrams(), 10000);
        QCOMPARE(lumivar.drain(), QList<QByteArray>{"SOAD0104##"});
    }
};

QTEST_GUILESS_MAIN(TestCommandSources)
#include "tst_command_sources.moc"
