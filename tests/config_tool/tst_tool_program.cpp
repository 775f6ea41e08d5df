// The real program, from outside: one copy per machine, a start after a crash, and the logged
// wake-up packet. Each run uses a private copy of the program in a temporary folder and its own
// TMPDIR, so the single-copy lock is private to the test.
#include "helper_sql.h"
#include "program_copy.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TestToolProgram : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_program;

    std::unique_ptr<QProcess> launch()
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_dir.path());
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));  // else the lock would live there
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The offscreen plugin leaks at exit, and suppressing that needs fully unwound malloc
        // stacks, which slow a sanitizer build's start several times over. The in-process tests
        // check the tool's own code for leaks.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1"));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(QDir::rootPath());  // the program must not depend on it
        process->start(m_program, QStringList());
        return process;
    }

    // The wake-up line comes after the lock is taken and the settings are loaded.
    static bool waitForWakeUpLine(QProcess* process, QByteArray* output, int timeoutMs = 60000)
    {
        return programcopy::waitForOutput(process, QStringLiteral("网络唤醒中控主机"), output, timeoutMs);
    }

    static void expectQuickCleanExit(QProcess* process)
    {
        QElapsedTimer timer;
        timer.start();
        QVERIFY(process->waitForFinished(10000));
        // A generous bound: a loaded machine starts a sanitized GUI program slowly; the copy that
        // did not stop would have shown the wake-up line below.
        QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
        // It stopped before loading anything.
        QVERIFY(!QString::fromUtf8(process->readAll()).contains(QStringLiteral("网络唤醒中控主机")));
    }

    static void stop(QProcess* process)
    {
        process->kill();
        QVERIFY(process->waitForFinished(10000));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_program = m_dir.path() + QStringLiteral("/tessaline");
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_TESSALINE_BINARY), m_program));
        // The master host's MAC, so that the program logs its wake-up packet.
        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql sql;
        QVERIFY(sql.openDatabase());
        const QString mac = QStringLiteral("00:1A:2b:3C:4d:5E");
        QVERIFY(sql.updateConfig(QStringLiteral("Main_Mac"), mac.toLatin1(), mac, 1));
    }

    void logsTheWakeUpPacket()
    {
        auto tool = launch();
        QByteArray output;
        QVERIFY2(waitForWakeUpLine(tool.get(), &output), output.constData());
        const QString expected = QStringLiteral("网络唤醒中控主机 \"") + QStringLiteral("\\xFF").repeated(6)
                                 + QStringLiteral("\\x00\\x1A+<M^").repeated(16) + QLatin1Char('"');
        QVERIFY2(QString::fromUtf8(output).contains(expected), output.constData());
        stop(tool.get());
    }

    void secondCopyExitsAtOnce()
    {
        auto first = launch();
        QByteArray output;
        QVERIFY2(waitForWakeUpLine(first.get(), &output), output.constData());
        auto second = launch();
        expectQuickCleanExit(second.get());
        QCOMPARE(first->state(), QProcess::Running);
        stop(first.get());
    }

    void startAfterCrashRuns()
    {
        auto crashed = launch();
        QByteArray output;
        QVERIFY(waitForWakeUpLine(crashed.get(), &output));
        crashed->kill();  // SIGKILL: no clean-up at all
        QVERIFY(crashed->waitForFinished(10000));
        QCOMPARE(crashed->exitStatus(), QProcess::CrashExit);

        auto next = launch();
        output.clear();
        QVERIFY2(waitForWakeUpLine(next.get(), &output), output.constData());
        // And the lock holds again for the new copy.
        auto copy = launch();
        expectQuickCleanExit(copy.get());
        QCOMPARE(next->state(), QProcess::Running);
        stop(next.get());
    }
};

QTEST_GUILESS_MAIN(TestToolProgram)
#include "tst_tool_program.moc"
