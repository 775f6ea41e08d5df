// Detached program starts and the start-time guard on ending them, with real child processes.
#include "process_state.h"
#include "programcontrol.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

using testprocess::running;

class TestProgramControl : public QObject
{
    Q_OBJECT
private:
    // Holds the scripts and output files every case writes.
    QTemporaryDir m_dir;

    // Writes a /bin/sh script; with executable false the owner may only read and write it, which
    // the "not executable" row relies on.
    QString writeScript(const QString& name, const QByteArray& body, bool executable = true)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        // Only a failed open gives an empty string; the path is returned even if fewer bytes were
        // written.
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    // Waits up to 10 s for the file to appear; an empty array means it never did or could not be
    // opened.
    static QByteArray readWhenThere(const QString& path)
    {
        QFile file(path);
        if (!QTest::qWaitFor([&] { return file.exists(); }, 10000) || !file.open(QIODevice::ReadOnly))
            return QByteArray();
        return file.readAll();
    }

    // The first field of /proc/uptime is seconds since boot; times ticks per second it gives
    // ticks, e.g. 1234.56 s at 100 ticks/s is 123456. An unreadable file gives 0.
    static quint64 ticksSinceBoot()
    {
        QFile uptime(QStringLiteral("/proc/uptime"));
        if (!uptime.open(QIODevice::ReadOnly))
            return 0;
        return quint64(uptime.readAll().split(' ').constFirst().toDouble() * double(::sysconf(_SC_CLK_TCK)));
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The arguments reach the program as they are: no shell reads them. The record names the
    // process, which runs on by itself until asked to end.
    void startPassesArgumentsAndRecordsTheProcess()
    {
        const QString out = m_dir.filePath(QStringLiteral("args.txt"));
        // The script writes its pid and arguments to a .part file, then renames it, so
        // readWhenThere never sees a half-written file; exec sleep keeps that pid running.
        const QString script = writeScript(QStringLiteral("record-args.sh"),
                                           "printf '%s\\n' \"$$\" \"$@\" > \"" + out.toUtf8() + ".part\"\n"
                                           "mv \"" + out.toUtf8() + ".part\" \"" + out.toUtf8() + "\"\n"
                                           "exec sleep 60\n");
        const QString marker = m_dir.filePath(QStringLiteral("should-not-exist"));
        // A command substitution, a separator and an empty argument: any shell reading them would
        // make the marker appear or change the argument count.
        const QStringList arguments = {QStringLiteral("two words"), QStringLiteral("$(touch ") + marker + ")",
                                       QStringLiteral("; rm -rf x"), QString()};
        DetachedPrograms programs;
        QString error;
        const std::optional<StartedProgram> started = programs.start(script, arguments, &error);
        QVERIFY2(started, qPrintable(error));

        const QList<QByteArray> lines = readWhenThere(out).split('\n');
        QCOMPARE(lines.size(), 6);  // pid, four arguments, and the empty piece after the last newline
        QCOMPARE(lines.at(0).toLongLong(), started->pid);
        QCOMPARE(QString::fromUtf8(lines.at(1)), arguments.at(0));
        QCOMPARE(QString::fromUtf8(lines.at(2)), arguments.at(1));
        QCOMPARE(QString::fromUtf8(lines.at(3)), arguments.at(2));
        // The empty last argument arrives as an empty line.
        QCOMPARE(lines.at(4), QByteArray());
        // No marker: the $(touch …) text reached the script as plain data.
        QVERIFY(!QFile::exists(marker));

        // The recorded start time matches what is read for the pid now; value_or(0) makes a failed
        // read compare as 0.
        QCOMPARE(processStartTime(started->pid).value_or(0), started->startTime);
        // Signalled while running; once the process is gone, the same record gives NotRunning.
        QCOMPARE(programs.end(*started), ProgramControl::EndResult::Signalled);
        // end only signals, so the process is polled up to 10 s until it is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!running(started->pid), 10000);
        QCOMPARE(programs.end(*started), ProgramControl::EndResult::NotRunning);
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        // Each reason is the exact error text start must write; a folder gets the general failure
        // text, not either specific one.
        QTest::newRow("missing file") << "missing.sh" << "no such file";
        QTest::newRow("not executable") << "plain.sh" << "not executable";
        QTest::newRow("a folder") << "folder" << "the program could not be started";
    }

    void startFailures()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // Both fixtures exist in every row, so rows differ only in the name started.
        writeScript(QStringLiteral("plain.sh"), "exit 0\n", false);
        QDir(m_dir.path()).mkpath(QStringLiteral("folder"));
        DetachedPrograms programs;
        QString error;
        // start returns an empty optional and fills error.
        QVERIFY(!programs.start(m_dir.filePath(name), {}, &error));
        QCOMPARE(error, reason);
    }

    // A process id that now names another process is never signalled.
    void endChecksTheStartTime()
    {
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(child.waitForStarted());
        const std::optional<quint64> startTime = processStartTime(child.processId());
        QVERIFY(startTime);

        DetachedPrograms programs;
        // A start time one tick off means the pid now names another process: IdReused, and no
        // signal is sent.
        QCOMPARE(programs.end({child.processId(), *startTime + 1}), ProgramControl::EndResult::IdReused);
        // A start time of 0 gives NotRunning, not IdReused.
        QCOMPARE(programs.end({child.processId(), 0}), ProgramControl::EndResult::NotRunning);
        // Still running after 300 ms confirms neither call signalled the child.
        QVERIFY(!child.waitForFinished(300));
        QCOMPARE(child.state(), QProcess::Running);

        QCOMPARE(programs.end({child.processId(), *startTime}), ProgramControl::EndResult::Signalled);
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Once the child is reaped, the same pid and start time give NotRunning.
        QCOMPARE(programs.end({child.processId(), *startTime}), ProgramControl::EndResult::NotRunning);
    }

    // The command name sits in parentheses and may hold blanks and parentheses itself.
    void startTimeOfAnOddlyNamedProcess()
    {
        // The name holds a blank, a closing and an opening parenthesis; the checks below hold only
        // if the whole name is skipped as one field.
        const QString oddName = m_dir.filePath(QStringLiteral("a) b (c"));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), oddName));
        QProcess child;
        child.start(oddName, {QStringLiteral("60")});
        QVERIFY(child.waitForStarted());
        const std::optional<quint64> startTime = processStartTime(child.processId());
        const std::optional<quint64> ownStartTime = processStartTime(QCoreApplication::applicationPid());
        // The child is ended before the checks, so a failing QVERIFY leaves nothing running.
        child.kill();
        child.waitForFinished();
        QVERIFY(startTime && ownStartTime);
        // The child started after this test, so its start time is no earlier than ours and no
        // later than now; +1 allows for uptime rounding down to a tick.
        QVERIFY(*startTime >= *ownStartTime);
        QVERIFY(*startTime <= ticksSinceBoot() + 1);
        // Pids 0 and -1 give no start time.
        QVERIFY(!processStartTime(0));
        QVERIFY(!processStartTime(-1));
    }
};

QTEST_GUILESS_MAIN(TestProgramControl)
#include "tst_program_control.moc"
