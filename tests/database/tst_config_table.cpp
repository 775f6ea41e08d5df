// Settings table access: the write rule, the three readers and the first-row rule.
#include "database_fixture.h"
#include "helper_sql.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSqlQuery>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// All slots share a single database opened in initTestCase, so a slot that inserts rows deletes
// them again, and any trigger it adds is dropped before its checks run.
class TestConfigTable : public QObject
{
    Q_OBJECT
private:
    // Keeps the database files alive for the whole run; the fixture opens the database inside this
    // directory.
    QTemporaryDir m_dir;
    Helper_Sql* m_sql = nullptr;

    static int rowCount(const QString& key)
    {
        return fixture::rowCount(QStringLiteral("T_Config"), QStringLiteral("config_name"), key);
    }

private slots:
    void initTestCase()
    {
        m_sql = fixture::openDatabase(m_dir);
        QVERIFY(m_sql);
    }

    // An update returns true even when no row has the key; the readers then give -1, a null string
    // and an empty byte array.
    void updateOfMissingKeyCreatesNothing()
    {
        // The count is taken before the update so the test can show that the key never existed.
        const int before = rowCount(QStringLiteral("No_Such_Key"));
        QVERIFY(m_sql->updateConfig(QStringLiteral("No_Such_Key"), "x", QStringLiteral("x"), 5));
        QCOMPARE(before, 0);
        QCOMPARE(rowCount(QStringLiteral("No_Such_Key")), 0);
        QCOMPARE(m_sql->configNumber(QStringLiteral("No_Such_Key")), -1);
        QCOMPARE(m_sql->configText(QStringLiteral("No_Such_Key")), QString());
        QCOMPARE(m_sql->configBytes(QStringLiteral("No_Such_Key")), QByteArray());
    }

    void updateChangesEveryRowAndReadersTakeTheFirst()
    {
        // Multicast_Port is seeded twice.
        QCOMPARE(rowCount(QStringLiteral("Multicast_Port")), 2);
        // A single update must change both seeded rows, as the loop below checks.
        QVERIFY(m_sql->updateConfig(QStringLiteral("Multicast_Port"), "9200", QStringLiteral("9200"), 9200));
        QSqlQuery query = m_sql->newQuery();
        QVERIFY(query.exec(QStringLiteral("select config_value2 from T_Config where config_name='Multicast_Port'")));
        int rows = 0;
        while (query.next()) {
            QCOMPARE(query.value(0).toInt(), 9200);
            ++rows;
        }
        QCOMPARE(rows, 2);

        // Inserting does not replace an existing key, so two "Twice" rows exist, and all three
        // readers return the first one, "old".
        QVERIFY(m_sql->insertConfig(QStringLiteral("Twice"), "old", QStringLiteral("old"), 1));
        QVERIFY(m_sql->insertConfig(QStringLiteral("Twice"), "new", QStringLiteral("new"), 2));
        QCOMPARE(m_sql->configBytes(QStringLiteral("Twice")), QByteArray("old"));
        QCOMPARE(m_sql->configText(QStringLiteral("Twice")), QStringLiteral("old"));
        QCOMPARE(m_sql->configNumber(QStringLiteral("Twice")), 1);
        QVERIFY(m_sql->deleteConfig(QStringLiteral("Twice")));
        QCOMPARE(rowCount(QStringLiteral("Twice")), 0);
    }

    void numberReader_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("plain") << QVariant(qint64(9123)) << 9123;
        // A NULL config_value2 reads as 0, unlike a missing key, which reads as -1.
        QTest::newRow("null column") << QVariant(QVariant::LongLong) << 0;
        QTest::newRow("negative") << QVariant(qint64(-7)) << -7;
    }

    void numberReader()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, expected);
        // The probe row is inserted fresh for each data row and deleted at the end, so the number
        // reader sees only one row.
        QVERIFY(m_sql->insertConfig(QStringLiteral("Number_Probe"), QByteArray(), QString(), 0));
        QSqlQuery query = m_sql->newQuery();
        // The value is written with a raw statement so that a NULL can be stored, which
        // updateConfig cannot do.
        query.prepare(QStringLiteral("update T_Config set config_value2=:v where config_name='Number_Probe'"));
        query.bindValue(QStringLiteral(":v"), stored);
        QVERIFY(query.exec());
        QCOMPARE(m_sql->configNumber(QStringLiteral("Number_Probe")), expected);
        QVERIFY(m_sql->deleteConfig(QStringLiteral("Number_Probe")));
    }

    // A trigger makes every update of T_Config fail. A key with a row keeps that one row, as it
    // was; an update that matches no row fails nothing, so nothing is inserted either.
    void aFailedUpdateInsertsNothing()
    {
        const QString readOnly = QStringLiteral("CREATE TRIGGER no_update BEFORE UPDATE ON T_Config "
                                                "BEGIN SELECT RAISE(ABORT, 'read only'); END");
        // The old value is read before the trigger exists, so that it can be compared afterwards.
        const int before = m_sql->configNumber(QStringLiteral("Switch_Num"));
        QVERIFY(fixture::exec(readOnly));
        // Fallback_Key has no row, so the update touches nothing, the trigger never runs, and the
        // call reports success without inserting anything.
        const bool missingKey = m_sql->updateConfig(QStringLiteral("Fallback_Key"), "v", QStringLiteral("v"), 3);
        QStringList lines;
        bool existingKey = true;
        {
            // Only the failing update's log is captured, and it must produce exactly one error
            // line.
            fixture::LogCapture log;
            existingKey = m_sql->updateConfig(QStringLiteral("Switch_Num"), "4", QStringLiteral("4"), before + 4);
            lines = log.lines();
        }
        // The trigger is dropped before any check, so a failed check cannot leave T_Config
        // read-only for later slots.
        QVERIFY(fixture::exec(QStringLiteral("DROP TRIGGER no_update")));
        QVERIFY(missingKey);
        QVERIFY(!existingKey);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Error: Fail to update into T_Config.")), qPrintable(lines.first()));
        QCOMPARE(rowCount(QStringLiteral("Fallback_Key")), 0);
        QCOMPARE(rowCount(QStringLiteral("Switch_Num")), 1);
        QCOMPARE(m_sql->configNumber(QStringLiteral("Switch_Num")), before);
    }

    // Another connection (the configuration tool on the same file) holds the write lock past the
    // busy wait, and lets go well before a second wait would end: the update fails and leaves the
    // one row as it was; the next write, once the lock is gone, stores into that row.
    void aWriteLockedPastTheBusyWaitLeavesOneRow()
    {
        // 7.5 s is more than one 5 s wait but less than two, so a failed update shows that it gave
        // up after a single wait.
        constexpr int kHoldMs = 7500;  // the busy wait is 5 s
        QSemaphore holding;
        std::unique_ptr<QThread> holder(QThread::create([this, &holding] {
            {
                // The thread uses its own named connection, and the scope ends before
                // removeDatabase so that no QSqlDatabase or QSqlQuery still uses it.
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
                db.setDatabaseName(m_sql->databasePath());
                db.open();
                QSqlQuery query(db);
                // BEGIN IMMEDIATE takes the write lock at once, before the main thread is
                // released.
                query.exec(QStringLiteral("BEGIN IMMEDIATE"));
                holding.release();
                QThread::msleep(kHoldMs);
                query.exec(QStringLiteral("COMMIT"));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        }));
        holder->start();
        // The update starts only once the lock is surely held.
        QVERIFY(holding.tryAcquire(1, 30000));
        const bool updated = m_sql->updateConfig(QStringLiteral("PPT"), "locked", QStringLiteral("locked"), 7);
        // Waits until the holder has committed, so that the row count and the text read the final
        // state.
        QVERIFY(holder->wait(60000));
        QVERIFY(!updated);
        QCOMPARE(rowCount(QStringLiteral("PPT")), 1);
        QVERIFY(m_sql->configText(QStringLiteral("PPT")) != QStringLiteral("locked"));

        // With the lock gone the same key updates normally, and still only one row exists.
        QVERIFY(m_sql->updateConfig(QStringLiteral("PPT"), "after", QStringLiteral("after"), 8));
        QCOMPARE(rowCount(QStringLiteral("PPT")), 1);
        QCOMPARE(m_sql->configText(QStringLiteral("PPT")), QStringLiteral("after"));
    }

    void waitsWhileAnotherConnectionHoldsTheFile()
    {
        // Another process (the configuration tool) may hold the write lock for a moment.
        QSemaphore holding;
        QSemaphore release;
        std::unique_ptr<QThread> holder(QThread::create([this, &holding, &release] {
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
                db.setDatabaseName(m_sql->databasePath());
                db.open();
                QSqlQuery query(db);
                query.exec(QStringLiteral("BEGIN IMMEDIATE"));
                query.exec(QStringLiteral("update T_Config set config_value2=41 where config_name='ScreenX'"));
                holding.release();
                // Nothing releases this semaphore, so the holder keeps the lock for the full 700
                // ms timeout.
                release.tryAcquire(1, 700);
                query.exec(QStringLiteral("COMMIT"));
                db.close();
            }
            QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        }));
        holder->start();
        QVERIFY(holding.tryAcquire(1, 30000));
        QElapsedTimer timer;
        timer.start();
        // The update must wait for the lock and then succeed; taking at least 500 ms shows it
        // waited instead of failing at once.
        QVERIFY(m_sql->updateConfig(QStringLiteral("ScreenX"), "42", QStringLiteral("42"), 42));
        QVERIFY(timer.elapsed() >= 500);
        QVERIFY(holder->wait(30000));
        // The holder committed 41 first, and the later update of 42 wins.
        QCOMPARE(m_sql->configNumber(QStringLiteral("ScreenX")), 42);
    }

    void joinWithCommas_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("joined");
        QTest::newRow("three") << QStringList{"a", "b", "c"} << QStringLiteral("a,b,c");
        QTest::newRow("one") << QStringList{"only"} << QStringLiteral("only");
        // An empty list gives a single space, not an empty string.
        QTest::newRow("empty list") << QStringList{} << QStringLiteral(" ");
    }

    void joinWithCommas()
    {
        QFETCH(QStringList, texts);
        QFETCH(QString, joined);
        QCOMPARE(Helper_Sql::joinWithCommas(texts), joined);
    }
};

QTEST_GUILESS_MAIN(TestConfigTable)
#include "tst_config_table.moc"
