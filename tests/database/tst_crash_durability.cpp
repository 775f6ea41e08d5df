// A process killed at any moment loses no committed row: the writer reports each number after
// its commits returned, is killed with SIGKILL, and the file must hold at least that much.
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

// Runs a separate writer program, reads the counts it prints, kills it and then checks the
// database it leaves behind.
class TestCrashDurability : public QObject
{
    Q_OBJECT
private slots:
    void killedWriterLosesNoCommittedRow_data()
    {
        // Number of reported commits to wait for before killing the writer.
        QTest::addColumn<int>("killAfter");
        QTest::newRow("early") << 5;
        QTest::newRow("later") << 400;
        QTest::newRow("much later") << 2000;
    }

    void killedWriterLosesNoCommittedRow()
    {
        QFETCH(int, killAfter);
        QTemporaryDir dir;
        QProcess writer;
        // QV_CRASH_WRITER names the writer program, which gets the temporary directory as its
        // argument.
        writer.start(QStringLiteral(QV_CRASH_WRITER), {dir.path()});
        QVERIFY(writer.waitForStarted());
        int reported = 0;
        QByteArray pending;
        // Only complete lines count; a partial number stays in pending until its newline arrives,
        // and reported keeps the last full value.
        while (reported < killAfter) {
            QVERIFY2(writer.waitForReadyRead(30000), "writer stopped reporting");
            pending += writer.readAllStandardOutput();
            int newline;
            while ((newline = pending.indexOf('\n')) >= 0) {
                reported = pending.left(newline).toInt();
                pending.remove(0, newline + 1);
            }
        }
        // QProcess::kill sends SIGKILL, so the writer gets no chance to flush or close, which is
        // why a CrashExit is expected.
        writer.kill();
        QVERIFY(writer.waitForFinished(10000));
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
        // Numbers printed before the kill but not yet read here are committed too.
        pending += writer.readAllStandardOutput();
        for (const QByteArray& line : pending.split('\n'))
            if (!line.isEmpty())
                reported = line.toInt();

        {
            // A separate named connection inside a scope, so that removeDatabase runs only after
            // db and query are gone.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(dir.path() + QStringLiteral("/db/Center_Control.db"));
            QVERIFY(db.open());
            QSqlQuery query(db);
            // The file must pass SQLite's integrity check before the counts mean anything.
            QVERIFY(query.exec(QStringLiteral("pragma integrity_check")));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("ok"));
            // Every reported commit must be present: the row count may exceed reported, but never
            // fall below it.
            QVERIFY(query.exec(QStringLiteral("select count(*) from T_Log where operator_name='crash_writer'")));
            QVERIFY(query.next());
            QVERIFY2(query.value(0).toInt() >= reported, qPrintable(QStringLiteral("%1 rows, %2 reported")
                                                                         .arg(query.value(0).toInt())
                                                                         .arg(reported)));
            QVERIFY(query.exec(QStringLiteral("select config_value2 from T_Config where config_name='ScreenY'")));
            QVERIFY(query.next());
            QVERIFY(query.value(0).toInt() >= reported);
            // The query and connection are finished before the scope ends, so that removeDatabase
            // finds nothing still in use.
            query.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
    }
};

QTEST_GUILESS_MAIN(TestCrashDurability)
#include "tst_crash_durability.moc"
