// Threads that write operation rows and settings at the same time, as the UDP command thread,
// the slave link and the main thread do; each thread uses its own connection.
#include "../database/database_fixture.h"
#include "helper_sql.h"
#include "m_log.h"
#include "sysenvironment.h"

#include <QAtomicInt>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

QAtomicInt g_warnings;
QtMessageHandler g_previous = nullptr;

// Counts every message above debug and info from any thread, so the tests can require that
// concurrent writes log no warning; the counter is atomic because writers log at once.
void countWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings.ref();
    // Chained to the previous handler so that the messages are still printed.
    g_previous(type, context, message);
}

}  // namespace

class TestSharedStateThreads : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    SysEnvironment* m_env = nullptr;

    // Counts the T_Log rows whose operator_name is the given name.
    static int logRows(const QString& operatorName)
    {
        return fixture::rowCount(QStringLiteral("T_Log"), QStringLiteral("operator_name"), operatorName);
    }

    // One writer: operation rows under its own name, and one setting changed on every round.
    static void writer(SysEnvironment* env, int id, int rounds)
    {
        // Each round inserts one log row and then changes the setting picked by id % 3: ScreenX
        // for 0, User_Name for 1, the center IPv4 for 2. getUser_Name is read while writer 1 may
        // be setting it.
        for (int i = 0; i < rounds; ++i) {
            M_Log log(nullptr);
            log.setOperatorName(QStringLiteral("writer%1").arg(id));
            log.setUserName(env->getUser_Name());
            log.setTipMessage(QString::number(i));
            log.setMessageCode(200);
            log.setOperatorTime(i);
            Helper_Sql::instance()->insertLog(&log);
            switch (id % 3) {
            case 0:
                env->setScreenX(i);
                break;
            case 1:
                env->setUser_Name(QStringLiteral("user%1").arg(i));
                break;
            default:
                env->setCenter_control_Ipv4(QStringLiteral("10.0.0.%1").arg(i % 250));
                break;
            }
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Installed before init, so warnings raised during init are counted too; cleanupTestCase
        // restores the previous handler.
        g_previous = qInstallMessageHandler(countWarnings);
        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previous); }

    void threeThreadsWriteAtOnce()
    {
        constexpr int rounds = 200;
        std::vector<std::unique_ptr<QThread>> threads;
        for (int id = 0; id < 3; ++id)
            threads.emplace_back(QThread::create(&TestSharedStateThreads::writer, m_env, id, rounds));
        for (auto& thread : threads)
            thread->start();
        for (auto& thread : threads)
            QVERIFY(thread->wait(120000));

        for (int id = 0; id < 3; ++id)
            QCOMPARE(logRows(QStringLiteral("writer%1").arg(id)), rounds);
        // ScreenX and User_Name each have a single writer that goes in order, so both must end at
        // round 199 (rounds - 1), in memory and in the stored config row alike.
        QCOMPARE(m_env->getScreenX(), rounds - 1);
        QCOMPARE(m_env->getUser_Name(), QStringLiteral("user%1").arg(rounds - 1));
        QCOMPARE(Helper_Sql::instance()->configNumber(QStringLiteral("ScreenX")), rounds - 1);
        QCOMPARE(Helper_Sql::instance()->configText(QStringLiteral("User_Name")), QStringLiteral("user%1").arg(rounds - 1));
        QCOMPARE(g_warnings.loadAcquire(), 0);
    }

    // Two threads setting one key, and a reload running beside them: whatever value wins in
    // memory is the value stored.
    void racingSettersLeaveMemoryAndRowAlike()
    {
        int mismatches = 0;
        // Up to 100 trials, stopping at the first one whose memory and stored row differ.
        for (int trial = 0; trial < 100 && mismatches == 0; ++trial) {
            QSemaphore ready;
            QSemaphore go;
            // Each racer releases ready, then blocks on go; the main thread takes all three ready
            // permits before releasing go, so all three threads start together. Racer 2 reloads
            // the config, while racers 0 and 1 set Serial_Port to texts that differ by id and
            // trial.
            auto racer = [this, &ready, &go](int id, int trialNo) {
                ready.release();
                go.acquire();
                if (id == 2)
                    m_env->loadConfig();
                else
                    m_env->setSerial_Port(QStringLiteral("COM%1_%2").arg(id).arg(trialNo));
            };
            std::vector<std::unique_ptr<QThread>> threads;
            for (int id = 0; id < 3; ++id)
                threads.emplace_back(QThread::create(racer, id, trial));
            for (auto& thread : threads)
                thread->start();
            ready.acquire(3);
            go.release(3);
            for (auto& thread : threads)
                QVERIFY(thread->wait(60000));
            if (m_env->getSerial_Port() != Helper_Sql::instance()->configText(QStringLiteral("Serial_Port")))
                ++mismatches;
        }
        QCOMPARE(mismatches, 0);
    }

    // Two threads flipping different bits of the function word: neither loses the other's bit.
    void functionBitsFromTwoThreads()
    {
        m_env->setFunction_Number(0x1);
        constexpr int rounds = 300;
        // Both loops run i from 0 to 299; i = 299 is odd, so each one's last call switches its bit
        // off.
        std::unique_ptr<QThread> serial(QThread::create([this] {
            for (int i = 0; i < rounds; ++i)
                m_env->setSerialForward(i % 2 == 0);
        }));
        std::unique_ptr<QThread> shutdown(QThread::create([this] {
            for (int i = 0; i < rounds; ++i)
                m_env->setShutdownAfterCloseAll(i % 2 == 0);
        }));
        serial->start();
        shutdown->start();
        QVERIFY(serial->wait(60000));
        QVERIFY(shutdown->wait(60000));
        // Both loops end on "off": only the untouched bit is left, in memory and in the row.
        QCOMPARE(m_env->getFunction_Number(), 0x1);
        QCOMPARE(Helper_Sql::instance()->configNumber(QStringLiteral("Function_Number")), 0x1);
        m_env->setSerialForward(true);
        m_env->setShutdownAfterCloseAll(true);
        // With both switched on, their two bits together add 0x300 to the untouched 0x1.
        QCOMPARE(m_env->getFunction_Number(), 0x301);
    }

    void endedThreadAndNewThreadKeepWorking()
    {
        for (int generation = 0; generation < 3; ++generation) {
            // Writer ids 10, 11 and 12 give id % 3 of 1, 2 and 0, so each generation uses a
            // different setter, on a thread that has ended before the next one starts.
            std::unique_ptr<QThread> thread(QThread::create(&TestSharedStateThreads::writer, m_env, 10 + generation, 20));
            thread->start();
            QVERIFY(thread->wait(60000));
            QCOMPARE(logRows(QStringLiteral("writer%1").arg(10 + generation)), 20);
        }
        // The main thread's connection is untouched by the ended threads.
        M_Log log(0, QStringLiteral("main"), QString(), QString(), 200, 1);
        QVERIFY(Helper_Sql::instance()->insertLog(&log));
        QCOMPARE(g_warnings.loadAcquire(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSharedStateThreads)
#include "tst_shared_state_threads.moc"
