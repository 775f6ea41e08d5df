// Ending programs by name, on children of this test only: each case starts copies of a small
// program under names nobody else uses and asks the /proc back-end to end one name.
#include "processkiller.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

class TestProcessKiller : public QObject
{
    Q_OBJECT
private:
    // Holds the renamed copies of sleep; the folder is removed with the test object.
    QTemporaryDir m_dir;
    // Path of the system's sleep, looked up once in initTestCase.
    QString m_sleep;
    // Owns every child made by start(), so cleanup can end survivors after each case.
    std::vector<std::unique_ptr<QProcess>> m_children;

    // A copy of sleep under the given file name.
    QString programNamed(const QString& name)
    {
        // The copy is made once per name; a later call with the same name reuses the file.
        const QString path = m_dir.path() + QLatin1Char('/') + name;
        if (!QFileInfo::exists(path)) {
            if (!QFile::copy(m_sleep, path))
                return QString();
            // Owner read and execute are all QProcess needs to run the copy.
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        }
        return path;
    }

    static QString argv0Of(qint64 pid)
    {
        // /proc/<pid>/cmdline holds the arguments separated by NUL bytes, so the first piece is
        // argv[0]; an unreadable file gives an empty string.
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        // value(0) yields an empty array when the file is empty, so the comparison in start simply
        // fails and polling goes on.
        return QString::fromLocal8Bit(file.readAll().split('\0').value(0));
    }

    // Starts `program`, with argv[0] set to `argv0` when given; returns once it runs as asked.
    QProcess* start(const QString& program, const QString& argv0)
    {
        auto process = std::make_unique<QProcess>();
        // With no argv0 the program's path becomes argv[0]; otherwise bash's exec -a replaces the
        // shell with program under the same pid and sets argv[0] to argv0.
        if (argv0.isEmpty())
            process->start(program, {QStringLiteral("60")});
        else
            process->start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("exec -a \"$0\" \"$1\" 60"),
                                                    argv0, program});
        // Up to 10 s to start; on failure nullptr is returned and the process is dropped.
        if (!process->waitForStarted(10000))
            return nullptr;
        const QString expected = argv0.isEmpty() ? program : argv0;
        QElapsedTimer timer;
        timer.start();
        // Polls every 5 ms until /proc shows the expected argv[0]; before that the pid may still
        // be running bash, so a kill by name could miss it.
        while (argv0Of(process->processId()) != expected) {
            if (timer.elapsed() > 10000)
                return nullptr;
            QThread::msleep(5);
        }
        // m_children takes ownership; the returned pointer stays valid until cleanup.
        m_children.push_back(std::move(process));
        return m_children.back().get();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!m_sleep.isEmpty());
    }

    void cleanup()
    {
        for (auto& child : m_children) {
            // Each child left over is killed and reaped, so a case that fails midway leaves no
            // sleep running.
            child->kill();
            child->waitForFinished(5000);
        }
        m_children.clear();
    }

    void endsByName_data()
    {
        // %1 is a name unique to the row. "argv0" empty: the program's own path.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("argv0");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("ended");
        // Ended rows expect exactly one process ended; in "asked with .exe" the request is
        // qvkill….exe while the program is qvkill…, so a trailing .exe in the request is ignored
        // in any case.
        QTest::newRow("executable name") << "%1" << "" << "%1" << true;
        // The file is carrier-<name> while only argv[0] carries the name; the next row shows that
        // a folder in argv[0] does not stop the match.
        QTest::newRow("argv[0] only") << "carrier-%1" << "%1" << "%1" << true;
        QTest::newRow("argv[0] with a folder") << "carrier-%1" << "/opt/show/%1" << "%1" << true;
        QTest::newRow("asked with .exe") << "%1" << "" << "%1.exe" << true;
        QTest::newRow("asked with .EXE") << "%1" << "" << "%1.EXE" << true;
        QTest::newRow("program named .exe") << "%1.exe" << "" << "%1.exe" << true;
        // Neither another name, a name that merely contains the one asked for, nor a program whose
        // own name ends in .exe is ended.
        QTest::newRow("another name") << "other-%1" << "" << "%1" << false;
        QTest::newRow("name only contains it") << "x%1y" << "" << "%1" << false;
        QTest::newRow("program has .exe, asked without") << "%1.exe" << "" << "%1" << false;
    }

    void endsByName()
    {
        QFETCH(QString, program);
        QFETCH(QString, argv0);
        QFETCH(QString, asked);
        QFETCH(bool, ended);
        // qvkill plus the first 12 hex digits of a fresh UUID, so no other process on the machine
        // shares the name.
        const QString unique = QStringLiteral("qvkill") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QString path = programNamed(program.arg(unique));
        QVERIFY(!path.isEmpty());
        QProcess* child = start(path, argv0.isEmpty() ? QString() : argv0.arg(unique));
        QVERIFY(child);

        ProcKiller killer;
        // killByName returns how many processes it ended: 1 or 0 here.
        QCOMPARE(killer.killByName(asked.arg(unique)), ended ? 1 : 0);
        if (ended) {
            QVERIFY(child->waitForFinished(10000));
            // CrashExit means the child died by a signal instead of exiting.
            QCOMPARE(child->exitStatus(), QProcess::CrashExit);
        } else {
            // For rows that must not match, 300 ms without an exit is taken as proof the child was
            // left alone.
            QVERIFY(!child->waitForFinished(300));
            QCOMPARE(child->state(), QProcess::Running);
        }
    }

    void endsEveryCopyAndNothingForAnEmptyName()
    {
        const QString name = QStringLiteral("qvkill") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QString path = programNamed(name);
        QProcess* first = start(path, QString());
        QProcess* second = start(path, QString());
        QVERIFY(first && second);

        ProcKiller killer;
        // An empty name ends nothing and returns 0; the first copy keeps running.
        QCOMPARE(killer.killByName(QString()), 0);
        QCOMPARE(first->state(), QProcess::Running);
        // Both copies carry the name, so both are ended and the count is 2.
        QCOMPARE(killer.killByName(name), 2);
        QVERIFY(first->waitForFinished(10000));
        QVERIFY(second->waitForFinished(10000));
    }

    void standInAndRecorder()
    {
        // Before anything is installed, current() returns an object that warns with the quoted
        // name and ends nothing.
        QTest::ignoreMessage(QtWarningMsg, "No process back-end installed: not ending \"player.exe\"");
        QCOMPARE(ProcessKiller::current()->killByName(QStringLiteral("player.exe")), 0);

        RecordingKiller recorder;
        ProcessKiller::install(&recorder);
        ProcessKiller::current()->killByName(QStringLiteral("a.exe"));
        ProcessKiller::current()->killByName(QStringLiteral("b"));
        QCOMPARE(recorder.names(), (QStringList{QStringLiteral("a.exe"), QStringLiteral("b")}));
        // Installing nullptr brings back the warning; the recorder stays at two names.
        ProcessKiller::install(nullptr);
        QTest::ignoreMessage(QtWarningMsg, "No process back-end installed: not ending \"c\"");
        ProcessKiller::current()->killByName(QStringLiteral("c"));
        QCOMPARE(recorder.names().size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestProcessKiller)
#include "tst_processkiller.moc"
