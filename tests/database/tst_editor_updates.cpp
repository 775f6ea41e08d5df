// The editors' guarded update of T_Forward, T_Keyboad and T_Mouse, on a real file: it stores onto
// a row that is as it was loaded, refuses a row that changed in any column of the table, and
// counts a row it cannot read as a failure.
#include "database_fixture.h"
#include "editor_tables.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "table_rows.h"

#include <QtTest>

#include <functional>
#include <memory>

namespace {

using Save = std::function<Helper_Sql::EditResult()>;

// Loads the table's only row as an editor does; the returned save stores it with its text
// column set to "edited", against the row as loaded.
template <typename Record>
Save loadOnlyRow(QList<Record*> (Helper_Sql::*select)(),
                 Helper_Sql::EditResult (Helper_Sql::*update)(const Record&, const Record&),
                 void (Record::*setText)(const QString&))
{
    Helper_Sql* sql = Helper_Sql::instance();
    QList<Record*> rows = (sql->*select)();
    std::shared_ptr<Record> loaded(rows.size() == 1 ? rows.takeFirst() : nullptr);
    qDeleteAll(rows);
    return [=] {
        if (!loaded)
            return Helper_Sql::EditResult::Failed;
        Record values;
        copyRecord(*loaded, values);
        (values.*setText)(QStringLiteral("edited"));
        return (sql->*update)(values, *loaded);
    };
}

struct Editor
{
    const char* table;
    const char* textColumn;  // the column the save changes
    Save (*load)();
};

const Editor kEditors[] = {
    {"T_Forward", "forward_name",
     [] { return loadOnlyRow(&Helper_Sql::selectForwards, &Helper_Sql::updateForward, &M_Forward::setForwardName); }},
    {"T_Keyboad", "remarks",
     [] { return loadOnlyRow(&Helper_Sql::selectKeyboads, &Helper_Sql::updateKeyboad, &M_Keyboad::setRemarks); }},
    {"T_Mouse", "remarks",
     [] { return loadOnlyRow(&Helper_Sql::selectMouses, &Helper_Sql::updateMouse, &M_Mouse::setRemarks); }},
};

QStringList storedRows(const QString& table)
{
    return tableRowTexts(Helper_Sql::instance()->newQuery(), table);
}

}  // namespace

class TstEditorUpdates : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(fixture::openDatabase(m_dir)); }

    // One row per column of each table as the file has it, so a column that the editors' list
    // leaves out fails here. The row starts with every column NULL but its sn.
    void changedColumnRefusesTheEdit_data()
    {
        QTest::addColumn<int>("editor");
        QTest::addColumn<QString>("column");
        for (int editor = 0; editor < 3; ++editor) {
            const QString table = QLatin1String(kEditors[editor].table);
            QTest::addRow("%s: unchanged", kEditors[editor].table) << editor << QString();
            const QVariantList columns =
                fixture::column(QStringLiteral("select name from pragma_table_info('%1') where name<>'sn'").arg(table));
            QVERIFY(!columns.isEmpty());
            for (const QVariant& column : columns)
                QTest::addRow("%s: %s", kEditors[editor].table, qPrintable(column.toString()))
                    << editor << column.toString();
        }
    }
    void changedColumnRefusesTheEdit()
    {
        QFETCH(int, editor);
        QFETCH(QString, column);
        const Editor& e = kEditors[editor];
        const QString table = QLatin1String(e.table);
        QVERIFY(fixture::resetTable(table));
        QVERIFY(fixture::exec(QStringLiteral("insert into %1(sn) values(7)").arg(table)));
        const Save save = e.load();
        if (column.isEmpty()) {
            QCOMPARE(save(), Helper_Sql::EditResult::Stored);
            QCOMPARE(fixture::scalar(QStringLiteral("select %1 from %2").arg(QLatin1String(e.textColumn), table)),
                     QVariant(QStringLiteral("edited")));
            return;
        }
        QVERIFY(fixture::exec(QStringLiteral("update %1 set %2=7 where sn=7").arg(table, column)));
        const QStringList left = storedRows(table);
        QCOMPARE(save(), Helper_Sql::EditResult::RowChanged);
        QCOMPARE(storedRows(table), left);
    }

    // The row cannot be read back (a column was renamed under the editor): a failure with the
    // table's select line, not a changed row; nothing is stored, and the next try stores.
    void unreadableRowIsAFailure_data()
    {
        QTest::addColumn<int>("editor");
        for (int editor = 0; editor < 3; ++editor)
            QTest::newRow(kEditors[editor].table) << editor;
    }
    void unreadableRowIsAFailure()
    {
        QFETCH(int, editor);
        const Editor& e = kEditors[editor];
        const QString table = QLatin1String(e.table);
        const QString column = QLatin1String(e.textColumn);
        QVERIFY(fixture::resetTable(table));
        QVERIFY(fixture::exec(QStringLiteral("insert into %1(sn,%2) values(3,'loaded')").arg(table, column)));
        const Save save = e.load();
        const QString rename = QStringLiteral("alter table %1 rename column %2 to %3");
        QVERIFY(fixture::exec(rename.arg(table, column, QStringLiteral("hidden"))));
        const QStringList left = storedRows(table);
        Helper_Sql::EditResult result;
        {
            fixture::LogCapture log;
            result = save();
            QVERIFY2(log.onlyLineStartsWith(QStringLiteral("Error: Fail to select value from %1. ").arg(table)),
                     qPrintable(log.lines().join(QLatin1Char('\n'))));
        }
        QCOMPARE(result, Helper_Sql::EditResult::Failed);
        QCOMPARE(storedRows(table), left);
        QVERIFY(fixture::exec(rename.arg(table, QStringLiteral("hidden"), column)));
        QCOMPARE(save(), Helper_Sql::EditResult::Stored);
        QCOMPARE(fixture::scalar(QStringLiteral("select %1 from %2").arg(column, table)),
                 QVariant(QStringLiteral("edited")));
    }
};

QTEST_GUILESS_MAIN(TstEditorUpdates)
#include "tst_editor_updates.moc"
