// Start-up of the real program, from outside: the single-instance guard, a start after a crash,
// a clean end on SIGTERM, and the host's open-hall datagram. Each run uses a private copy of the
// program in a temporary folder and its own TMPDIR, so the guard's key is private to the test.
// The test takes a System V IPC namespace of its own, so the sets it counts are its copies' alone.
#include "local_card.h"
#include "process_state.h"
#include "program_copy.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QPair>
#include <QScopeGuard>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class TestStartup : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_program;

    // `shellFirst`, when given, runs in a shell that then becomes the program (same process).
    // `tempFolder`, when given, is its TMPDIR in place of the test's folder.
    std::unique_ptr<QProcess> launch(const QString& shellFirst = QString(), const QString& tempFolder = QString())
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tempFolder.isEmpty() ? m_dir.path() : tempFolder);
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(QDir::rootPath());  // the program must not depend on it
        if (shellFirst.isEmpty())
            process->start(m_program, QStringList());
        else
            process->start(QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), shellFirst + QStringLiteral(" && exec \"$0\""), m_program});
        return process;
    }

    // Soft and hard limit on open files of a process, from /proc.
    static QPair<qint64, qint64> openFileLimits(qint64 pid)
    {
        QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
        if (!limits.open(QIODevice::ReadOnly))
            return {-1, -1};
        for (const QByteArray& line : limits.readAll().split('\n')) {
            if (line.startsWith("Max open files")) {
                const QList<QByteArray> fields = line.mid(14).simplified().split(' ');
                return {fields.value(0).toLongLong(), fields.value(1).toLongLong()};
            }
        }
        return {-1, -1};
    }

    // Waits until the program has printed its mode line, i.e. passed the guard and loaded its state.
    static bool waitForLine(QProcess* process, const QString& line, QByteArray* output, int timeoutMs = 60000)
    {
        return programcopy::waitForOutput(process, line, output, timeoutMs);
    }

    QMap<QString, QByteArray> snapshot()
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(m_dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            files.insert(path, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5)
                                   + QByteArray::number(QFileInfo(path).lastModified().toMSecsSinceEpoch()));
        }
        return files;
    }

    void setSetting(const QString& key, qint64 value2)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("side"));
            db.setDatabaseName(m_dir.path() + QStringLiteral("/db/Center_Control.db"));
            QVERIFY(db.open());
            QSqlQuery query(db);
            query.prepare(QStringLiteral("update T_Config set config_value2=:v where config_name=:k"));
            query.bindValue(QStringLiteral(":v"), value2);
            query.bindValue(QStringLiteral(":k"), key);
            QVERIFY(query.exec());
            QCOMPARE(query.numRowsAffected(), 1);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("side"));
    }

    static void stop(QProcess* process)
    {
        process->terminate();
        QVERIFY(process->waitForFinished(30000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    QByteArray lockFile() const
    {
        return QFile::encodeName(m_dir.path() + QStringLiteral("/.single_instance_Quorvane.lock"));
    }

    // The key of the System V semaphore with which the previous version guarded the folder.
    static key_t previousGuardKey(const QString& folder)
    {
        struct stat info {};
        if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
            return IPC_PRIVATE;
        quint32 hash = 2166136261u;
        const auto mix = [&hash](const void* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                hash ^= static_cast<const unsigned char*>(data)[i];
                hash *= 16777619u;
            }
        };
        const quint64 device = info.st_dev;
        const quint64 inode = info.st_ino;
        mix(&device, sizeof device);
        mix(&inode, sizeof inode);
        mix("Quorvane", 8);
        return hash == quint32(IPC_PRIVATE) ? key_t(1) : static_cast<key_t>(hash);
    }

    // The System V semaphore sets of this test's IPC namespace, one line each.
    static QList<QByteArray> semaphoreSets()
    {
        QFile sets(QStringLiteral("/proc/sysvipc/sem"));
        if (!sets.open(QIODevice::ReadOnly))
            return {"unreadable"};
        QList<QByteArray> lines = sets.readAll().split('\n');
        lines.removeFirst();
        lines.removeAll(QByteArray());
        return lines;
    }

    // The guard's socket names bound in this test's network namespace.
    static QList<QByteArray> guardNames()
    {
        QFile sockets(QStringLiteral("/proc/net/unix"));
        if (!sockets.open(QIODevice::ReadOnly))
            return {"unreadable"};
        QList<QByteArray> names;
        for (const QByteArray& line : sockets.readAll().split('\n')) {
            const QByteArray path = line.simplified().split(' ').value(7);
            if (path.startsWith("@.single_instance_"))
                names.append(path);
        }
        return names;
    }

    // Something other than a regular file at the lock file's name, so the copies cannot use it;
    // removed once the test function ends.
    void putFifoAtLockFile()
    {
        ::unlink(lockFile().constData());
        QVERIFY2(::mkfifo(lockFile().constData(), 0600) == 0, std::strerror(errno));
    }

    // Rows with the lock file and without one (a FIFO at its name).
    static void lockFileRows()
    {
        QTest::addColumn<bool>("lockFile");
        QTest::newRow("lock file") << true;
        QTest::newRow("no lock file") << false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(::unshare(CLONE_NEWIPC) == 0, std::strerror(errno));
        QVERIFY(m_dir.isValid());
        m_program = m_dir.path() + QStringLiteral("/quorvane");
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), m_program));
    }

    void cleanup()
    {
        struct stat info {};
        if (::lstat(lockFile().constData(), &info) == 0 && S_ISFIFO(info.st_mode))
            ::unlink(lockFile().constData());
    }

    void secondCopyExitsAtOnceAndTouchesNothing()
    {
        auto first = launch();
        QByteArray output;
        QVERIFY2(waitForLine(first.get(), QStringLiteral("中控从机模式运行"), &output), output.constData());
        QVERIFY(QFileInfo::exists(m_dir.path() + QStringLiteral("/db/Center_Control.db")));

        const auto before = snapshot();
        QElapsedTimer timer;
        timer.start();
        auto second = launch();
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(second->readAll(), QByteArray());
        // Loose enough for a loaded machine; a copy that did not stop would not have finished at all.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(snapshot(), before);

        QCOMPARE(first->state(), QProcess::Running);
        stop(first.get());
    }

    void startAfterKillRuns()
    {
        auto crashed = launch();
        QByteArray output;
        QVERIFY(waitForLine(crashed.get(), QStringLiteral("中控从机模式运行"), &output));
        crashed->kill();
        QVERIFY(crashed->waitForFinished(10000));
        QCOMPARE(crashed->exitStatus(), QProcess::CrashExit);

        auto next = launch();
        output.clear();
        QVERIFY2(waitForLine(next.get(), QStringLiteral("中控从机模式运行"), &output), output.constData());
        // And the guard holds again for the new copy.
        auto copy = launch();
        QVERIFY(copy->waitForFinished(20000));
        QCOMPARE(copy->exitCode(), 0);
        QCOMPARE(next->state(), QProcess::Running);
        // Ctrl+C ends it as cleanly as SIGTERM.
        ::kill(static_cast<pid_t>(next->processId()), SIGINT);
        QVERIFY(next->waitForFinished(30000));
        QCOMPARE(next->exitStatus(), QProcess::NormalExit);
        QCOMPARE(next->exitCode(), 0);
    }

    // Copies started together, with the lock file or without one (the socket's name alone): one
    // runs, the others end at once with status 0. A few rounds, since the race is short.
    void copiesStartedTogetherLeaveOneRunning_data() { lockFileRows(); }

    void copiesStartedTogetherLeaveOneRunning()
    {
        QFETCH(bool, lockFile);
        if (!lockFile)
            putFifoAtLockFile();
        for (int round = 0; round < 4; ++round) {
            std::vector<std::unique_ptr<QProcess>> copies;
            for (int i = 0; i < 3; ++i)
                copies.push_back(launch());
            const auto ended = [&copies] {
                return std::count_if(copies.begin(), copies.end(),
                                     [](const auto& copy) { return copy->state() == QProcess::NotRunning; });
            };
            QVERIFY2(QTest::qWaitFor([&] { return ended() == 2; }, 20000), qPrintable(QString::number(ended())));
            for (const auto& copy : copies) {
                if (copy->state() != QProcess::NotRunning) {
                    QByteArray output;
                    QVERIFY2(waitForLine(copy.get(), QStringLiteral("中控从机模式运行"), &output),
                             output.constData());
                    stop(copy.get());
                    continue;
                }
                QCOMPARE(copy->exitStatus(), QProcess::NormalExit);
                QCOMPARE(copy->exitCode(), 0);
                QCOMPARE(copy->readAll(), QByteArray());
            }
        }
    }

    // A copy that started while the lock file could not be used holds the name alone: once the
    // lock file can be made again, a copy that takes it still ends at once while that one runs.
    void copyWithoutALockFileKeepsOutOneWithIt()
    {
        putFifoAtLockFile();
        auto first = launch();
        QByteArray output;
        QVERIFY2(waitForLine(first.get(), QStringLiteral("中控从机模式运行"), &output), output.constData());
        QVERIFY(::unlink(lockFile().constData()) == 0);
        auto second = launch();
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(second->readAll(), QByteArray());
        QVERIFY(QFileInfo(QFile::decodeName(lockFile())).isFile());
        QCOMPARE(first->state(), QProcess::Running);
        stop(first.get());
    }

    // A semaphore that the previous version's guard used for this folder, raised without undo by
    // a process that has ended (as any user could): it keeps no copy out, with or without a lock
    // file, and the guard still holds for the copy that runs.
    void semaphoreLeftRaisedKeepsNoCopyOut_data() { lockFileRows(); }

    void semaphoreLeftRaisedKeepsNoCopyOut()
    {
        QFETCH(bool, lockFile);
        const int set = ::semget(previousGuardKey(m_dir.path()), 1, IPC_CREAT | 0666);
        QVERIFY2(set >= 0, std::strerror(errno));
        const auto removeSet = qScopeGuard([set] { ::semctl(set, 0, IPC_RMID); });
        const pid_t raiser = ::fork();
        QVERIFY(raiser >= 0);
        if (raiser == 0) {
            sembuf raise {};
            raise.sem_op = 1;
            ::_exit(::semop(set, &raise, 1) == 0 ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(raiser, &status, 0), raiser);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(::semctl(set, 0, GETVAL), 1);
        if (!lockFile)
            putFifoAtLockFile();

        auto first = launch();
        QByteArray output;
        QVERIFY2(waitForLine(first.get(), QStringLiteral("中控从机模式运行"), &output), output.constData());
        auto second = launch();
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);
        stop(first.get());
    }

    // Thirty starts, each with a fresh temporary folder, every other one killed: nothing is left
    // behind once they have ended, no semaphore set and no socket name.
    void freshTemporaryFoldersLeaveNothingBehind()
    {
        const QList<QByteArray> setsBefore = semaphoreSets();
        QCOMPARE(guardNames(), QList<QByteArray>());
        for (int start = 0; start < 30; ++start) {
            QTemporaryDir temp;
            QVERIFY(temp.isValid());
            auto copy = launch(QString(), temp.path());
            QByteArray output;
            QVERIFY2(waitForLine(copy.get(), QStringLiteral("中控从机模式运行"), &output), output.constData());
            QCOMPARE(guardNames().size(), 1);
            if (start % 2 == 0) {
                stop(copy.get());
            } else {
                copy->kill();
                QVERIFY(copy->waitForFinished(10000));
            }
            QCOMPARE(guardNames(), QList<QByteArray>());
        }
        QCOMPARE(semaphoreSets(), setsBefore);
    }

    // Each connection and each download under way holds a descriptor: the program raises its soft
    // limit on open files to the hard limit.
    void openFileLimitIsRaisedToTheHardLimit()
    {
        auto program = launch(QStringLiteral("ulimit -Sn 256"));
        QByteArray output;
        QVERIFY2(waitForLine(program.get(), QStringLiteral("中控从机模式运行"), &output), output.constData());
        const QPair<qint64, qint64> limits = openFileLimits(program->processId());
        QVERIFY2(limits.second > 256, qPrintable(QString::number(limits.second)));
        QCOMPARE(limits.first, limits.second);
        stop(program.get());
    }

    // With a card up from the start, the opening goes 5 s in, to the card's address, once.
    void hostModeSendsOneOpenHallDatagram()
    {
        const QString card = QStringLiteral("198.51.100.9");
        QVERIFY(localcard::add(QStringLiteral("eth0"), card));
        const auto removeCard = qScopeGuard([] { localcard::remove(QStringLiteral("eth0")); });
        setSetting(QStringLiteral("IS_SLAVE_MODEL"), 0);
        QUdpSocket commandPort;
        QVERIFY(commandPort.bind(QHostAddress::AnyIPv4, 6123));

        QElapsedTimer timer;
        timer.start();
        auto host = launch();
        QByteArray output;
        QVERIFY2(waitForLine(host.get(), QStringLiteral("主机模式"), &output), output.constData());

        QTRY_VERIFY_WITH_TIMEOUT(commandPort.hasPendingDatagrams(), 30000);
        const qint64 elapsed = timer.elapsed();
        const QNetworkDatagram datagram = commandPort.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray("OPKG0101##"));
        QVERIFY2(elapsed >= 5000, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        QCOMPARE(datagram.destinationAddress().toString(), card);

        QSignalSpy more(&commandPort, &QUdpSocket::readyRead);
        QVERIFY(!more.wait(3000));
        QVERIFY(!commandPort.hasPendingDatagrams());
        stop(host.get());
        output += host->readAll();
        // Nothing waited for the network.
        QVERIFY2(!output.contains("开馆等待网络"), output.constData());
    }

    // A program holding TCP 5000 does not hold up start-up or burn the processor; the command
    // port is taken once it is free.
    void commandPortHeldElsewhereIsTakenOnceFree()
    {
        setSetting(QStringLiteral("IS_TCP_CMD"), 1);
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 5000));

        auto program = launch();
        QByteArray output;
        QVERIFY2(waitForLine(program.get(), QStringLiteral("TCP端口5000监听失败"), &output), output.constData());
        // A retry loop that spins takes the processor for every window; the rest of start-up,
        // slow on a busy machine, takes it for the first ones only. The quietest of four windows
        // tells them apart, as a share of the window's own length.
        double quietest = 1;
        for (int window = 0; window < 4; ++window) {
            QElapsedTimer wall;
            wall.start();
            const qint64 cpuBefore = testprocess::cpuMs(program->processId());
            QTest::qWait(1000);
            const qint64 cpuSpent = testprocess::cpuMs(program->processId()) - cpuBefore;
            quietest = qMin(quietest, double(cpuSpent) / double(qMax<qint64>(1, wall.elapsed())));
        }
        QVERIFY2(quietest < 0.25, qPrintable(QString::number(quietest)));

        holder.close();
        QVERIFY2(waitForLine(program.get(), QStringLiteral(" TCP Server port 5000 Started!"), &output),
                 output.constData());
        QTcpSocket client;
        client.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), 5000);
        QVERIFY(client.waitForConnected(5000));
        stop(program.get());
        setSetting(QStringLiteral("IS_TCP_CMD"), 0);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
