// Operation log: inserts and their row numbers, replacing a missing or foreign-shaped table
// without ever dropping a usable one, and the two maintenance statements.
#include "database_fixture.h"
#include "helper_sql.h"
#include "m_log.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace fixture;

// Each test runs on a log table recreated by init, so row numbers start again at 1.
class TestOperationLog : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    Helper_Sql* m_sql = nullptr;

    static QStringList columns()
    {
        QStringList out;
        for (const QVariant& name : column(QStringLiteral("select name from pragma_table_info('T_Log')")))
            out << name.toString();
        return out;
    }

private slots:
    void initTestCase()
    {
        m_sql = openDatabase(m_dir);
        QVERIFY(m_sql);
    }

    void init() { QVERIFY(m_sql->recreateLogTable()); }

    void insertSetsIncreasingRowNumbers()
    {
        // insertLog writes the generated sn back into the object, which is why this object's sn
        // reads 1 and the next one's 2.
        M_Log first(nullptr);
        first.setOperatorName(QStringLiteral("Msg_Bak_Button"));
        first.setUserName(QStringLiteral("管理员"));
        first.setTipMessage(QStringLiteral("成功"));
        first.setMessageCode(200);
        first.setOperatorTime(1700000000);
        QVERIFY(m_sql->insertLog(&first));
        QCOMPARE(first.sn(), 1);
        // Built with sn 0 and a null user name; the check at the end shows that this name was
        // stored as text.
        M_Log second(0, QStringLiteral("UDP"), QString(), QStringLiteral("x"), 402, 1700000001);
        QVERIFY(m_sql->insertLog(&second));
        QCOMPARE(second.sn(), 2);

        QSqlQuery row = m_sql->newQuery();
        QVERIFY(row.exec(QStringLiteral("select operator_name,user_name,tip_message,message_code,typeof(message_code),"
                                        "operator_time from T_Log where sn=1")));
        QVERIFY(row.next());
        QCOMPARE(row.value(0).toString(), QStringLiteral("Msg_Bak_Button"));
        QCOMPARE(row.value(1).toString(), QStringLiteral("管理员"));
        QCOMPARE(row.value(2).toString(), QStringLiteral("成功"));
        // message_code is given as the integer 200 but stored as text, as the typeof column shows.
        QCOMPARE(row.value(3).toString(), QStringLiteral("200"));
        QCOMPARE(row.value(4).toString(), QStringLiteral("text"));
        QCOMPARE(row.value(5).toLongLong(), 1700000000);

        QVERIFY(m_sql->insertLogFields(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), 500,
                                       Q_UINT64_C(1700000002)));
        // insertLogFields gives back no object, so its row number is read back as the largest sn.
        QCOMPARE(scalar(QStringLiteral("select max(sn) from T_Log")).toInt(), 3);

        // Texts given as null are stored as the empty text, never NULL.
        QVERIFY(m_sql->insertLogFields(QString(), QString(), QString(), 800, Q_UINT64_C(1700000003)));
        QCOMPARE(scalar(QStringLiteral("select typeof(operator_name)||typeof(user_name)||typeof(tip_message) "
                                       "from T_Log where sn=4")).toString(),
                 QStringLiteral("texttexttext"));
        QCOMPARE(scalar(QStringLiteral("select typeof(user_name) from T_Log where sn=2")).toString(),
                 QStringLiteral("text"));
    }

    void unusableTableIsReplacedAndTheRowKept_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("missing table") << QStringLiteral("DROP TABLE T_Log");
        QTest::newRow("column missing") << QStringLiteral(
            "DROP TABLE T_Log; CREATE TABLE T_Log (sn INTEGER PRIMARY KEY AUTOINCREMENT, user_name TEXT, "
            "operator_name TEXT, message_code TEXT, operator_time BIG INTEGER)");
    }

    void unusableTableIsReplacedAndTheRowKept()
    {
        QFETCH(QString, damage);
        // Each damage statement runs on its own, split at "; ". The second row drops T_Log and
        // recreates it without tip_message.
        for (const QString& statement : damage.split(QStringLiteral("; ")))
            QVERIFY(exec(statement));
        M_Log log(0, QStringLiteral("op"), QStringLiteral("u"), QStringLiteral("t"), 200, 1);
        // Either damaged table is replaced with the full column list, and the new row goes in as
        // sn 1, the only row.
        QVERIFY(m_sql->insertLog(&log));
        QCOMPARE(log.sn(), 1);
        QCOMPARE(columns(), (QStringList{"sn", "user_name", "operator_name", "tip_message", "message_code",
                                         "operator_time"}));
        QCOMPARE(rowCount(QStringLiteral("T_Log")), 1);
    }

    void ordinaryFailureKeepsHistory()
    {
        for (int i = 0; i < 3; ++i)
            QVERIFY(m_sql->insertLogFields(QStringLiteral("op"), QString(), QString(), 200, 10 + i));
        // The table is fine; only this insert fails.
        QVERIFY(exec(QStringLiteral("CREATE TRIGGER reject_log BEFORE INSERT ON T_Log BEGIN SELECT RAISE(ABORT, 'no'); END")));
        M_Log log(0, QStringLiteral("op"), QString(), QString(), 200, 20);
        // The trigger makes only this insert fail: it returns false and sn stays 0. The three
        // earlier rows remain, so a failed insert on a table with the right columns does not
        // replace it.
        QVERIFY(!m_sql->insertLog(&log));
        QCOMPARE(log.sn(), 0);
        QVERIFY(exec(QStringLiteral("DROP TRIGGER reject_log")));
        QCOMPARE(rowCount(QStringLiteral("T_Log")), 3);
    }

    void selectSinceAndDeleteBefore()
    {
        for (quint64 t : {100, 200, 300})
            QVERIFY(m_sql->insertLogFields(QStringLiteral("op"), QStringLiteral("u"), QString::number(t), 200, t));

        // The rows come back with the one at 300 last. The caller owns the returned objects and
        // deletes them here and below.
        const QList<M_Log*> all = m_sql->selectLogsSince(0);
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.at(2)->operatorTime(), 300);
        QCOMPARE(all.at(2)->messageCode(), 200);
        QCOMPARE(all.at(2)->tipMessage(), QStringLiteral("300"));
        qDeleteAll(all);

        // Both bounds are strict: since 300 lists nothing, and before 200 removes only the row at
        // 100.
        QVERIFY(m_sql->selectLogsSince(300).isEmpty());

        QVERIFY(m_sql->deleteLogsBefore(200));
        const QList<M_Log*> rest = m_sql->selectLogsSince(0);
        QCOMPARE(rest.size(), 2);
        QCOMPARE(rest.first()->operatorTime(), 200);
        qDeleteAll(rest);
    }
};

QTEST_GUILESS_MAIN(TestOperationLog)
#include "tst_operation_log.moc"
