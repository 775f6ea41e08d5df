// The real program starts its internet link only when bit 0 of Function_Number is set. Each run
// uses a private copy of the program in a temporary folder and its own TMPDIR.

#include "fake_internet_server.h"
#include "program_copy.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Runs a private copy of the program against a fake internet server and checks, through its output
// and the server's traffic, whether the link starts.
class TestInternetLinkStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linkStartsOnlyWithBitZero_data();
    void linkStartsOnlyWithBitZero();

private:
    std::unique_ptr<QProcess> launch();
    bool waitForText(QProcess* process, const QString& text, int timeoutMs = 60000);
    void setFunctionNumber(qint64 value);
    static void stop(QProcess* process);

    // Holds the program copy, its database and its TMPDIR for the whole test case.
    QTemporaryDir m_dir;
    QString m_program;
    // Output of the most recent launch, also used as the failure message.
    QByteArray m_output;
};

// The first run's database is what setFunctionNumber later edits. The run is stopped once the
// startup line shows the program is running.
void TestInternetLinkStartup::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_program = m_dir.path() + QStringLiteral("/quorvane");
    QVERIFY(programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), m_program));
    // A first run creates the database.
    auto first = launch();
    QVERIFY2(waitForText(first.get(), QStringLiteral("中控从机模式运行")), m_output.constData());
    stop(first.get());
}

// stdout and stderr are merged so waitForText sees every line. The output buffer is cleared so
// each launch is judged on its own text.
std::unique_ptr<QProcess> TestInternetLinkStartup::launch()
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), m_dir.path());
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    m_output.clear();
    process->start(m_program, QStringList());
    return process;
}

bool TestInternetLinkStartup::waitForText(QProcess* process, const QString& text, int timeoutMs)
{
    return programcopy::waitForOutput(process, text, &m_output, timeoutMs);
}

// Writes straight to the program's database through a separately named connection. The inner scope
// ends every QSqlDatabase and QSqlQuery before removeDatabase, which Qt needs in order to drop the
// connection. Exactly one row must change.
void TestInternetLinkStartup::setFunctionNumber(qint64 value)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("side"));
        db.setDatabaseName(m_dir.path() + QStringLiteral("/db/Center_Control.db"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        query.prepare(QStringLiteral("update T_Config set config_value2=:v where config_name='Function_Number'"));
        query.bindValue(QStringLiteral(":v"), value);
        QVERIFY(query.exec());
        QCOMPARE(query.numRowsAffected(), 1);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("side"));
}

// The program must end within 30 s with exit code 0.
void TestInternetLinkStartup::stop(QProcess* process)
{
    process->terminate();
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitCode(), 0);
}

void TestInternetLinkStartup::linkStartsOnlyWithBitZero_data()
{
    QTest::addColumn<qint64>("functionNumber");
    QTest::addColumn<bool>("starts");
    // 0x209 and 0x208 differ only in bit 0.
    QTest::newRow("bit 0 set") << qint64(0x209) << true;
    QTest::newRow("bit 0 clear") << qint64(0x208) << false;
}

void TestInternetLinkStartup::linkStartsOnlyWithBitZero()
{
    QFETCH(qint64, functionNumber);
    QFETCH(bool, starts);
    setFunctionNumber(functionNumber);
    FakeInternetServer server;
    QVERIFY(server.listen());

    auto program = launch();
    QVERIFY2(waitForText(program.get(), QStringLiteral("中控从机模式运行")), m_output.constData());
    if (starts) {
        QVERIFY2(waitForText(program.get(), QStringLiteral("互联网线程启动")), m_output.constData());
        QTRY_VERIFY_WITH_TIMEOUT(!server.requestsOfType(0x50010001).isEmpty(), 30000);
        // The first eight bytes of the first recorded request, the frame's session field, must
        // match a fixed value.
        QCOMPARE(server.requests.first().raw.left(8).toHex(), QByteArray("0a0d6f5e4d3c2b1a"));
    } else {
        // Nothing to wait for: give a link that should not exist time to show itself.
        QTest::qWait(2000);
        // Collects whatever output arrived during the wait, so the check below sees all of it.
        m_output.append(program->readAll());
        QCOMPARE(server.connections, 0);
        QVERIFY(!QString::fromUtf8(m_output).contains(QStringLiteral("互联网线程启动")));
    }
    stop(program.get());
}

QTEST_MAIN(TestInternetLinkStartup)
#include "tst_internet_link_startup.moc"
