// The single-copy guard of Lumivar and Tessaline against two copies of the same user started at
// the same instant, again and again: exactly one runs each time.
#include "single_copy_fixture.h"

#include <csignal>

namespace {

constexpr int kSimultaneousRounds = 50;

// Whether the process is stopped by a signal.
bool stopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "T";
}

}  // namespace

class TestSingleCopySimultaneous : public QObject, private SingleCopyFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUp(); }
    void cleanup() { endStarted(); }

    // Two copies held until both are ready, then let go together, again and again: each time
    // one ends at once, quietly, and the other holds the lock and runs. The lock is left in place
    // between rounds, as a copy that was killed leaves it.
    void simultaneousStarts_data() { programs_data(); }
    void simultaneousStarts()
    {
        QFETCH(int, program);
        const Program& tested = kPrograms[program];
        QString root;
        const QString copy = prepareCopy(tested, &root);
        QVERIFY(!copy.isEmpty());
        const QString tmp = root + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(tmp));
        QVERIFY(setMode(tmp, 01777));

        for (int round = 1; round <= kSimultaneousRounds; ++round) {
            Launch held;
            held.held = true;
            QProcess* copies[] = {launch(copy, tmp, kUser, held), launch(copy, tmp, kUser, held)};
            for (QProcess* process : copies)
                QVERIFY(process->waitForStarted(10000));
            QVERIFY(QTest::qWaitFor([&] { return stopped(copies[0]->processId()) && stopped(copies[1]->processId()); },
                                    30000));
            for (QProcess* process : copies)
                QVERIFY(::kill(pid_t(process->processId()), SIGCONT) == 0);

            QVERIFY2(QTest::qWaitFor([&] { return copies[0]->state() == QProcess::NotRunning
                                                  || copies[1]->state() == QProcess::NotRunning; },
                                     30000),
                     qPrintable(QStringLiteral("round %1: both run").arg(round)));
            const int loser = copies[0]->state() == QProcess::NotRunning ? 0 : 1;
            QProcess* winner = copies[1 - loser];
            QCOMPARE(copies[loser]->exitStatus(), QProcess::NormalExit);
            QCOMPARE(copies[loser]->exitCode(), 0);
            const QByteArray said = copies[loser]->readAll();
            QVERIFY2(!said.contains(tested.running) && !said.contains("Single-copy lock"), said.constData());
            // The one left holds the lock: it got past the guard, and so it runs on.
            QByteArray output;
            QVERIFY2(programcopy::waitForOutput(winner, QString::fromUtf8(tested.running), &output, 60000),
                     output.constData());
            QVERIFY2(!output.contains("Single-copy lock"), output.constData());
            cleanup();
        }
    }
};

QTEST_GUILESS_MAIN(TestSingleCopySimultaneous)
#include "tst_single_copy_simultaneous.moc"
