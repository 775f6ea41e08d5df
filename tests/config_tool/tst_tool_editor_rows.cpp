// What the forward, keyboard and mouse editors share: a row's record going while it is being
// edited, another writer changing the edited row or holding the file's write lock, saves the
// database refuses, and deletes. Refusals come from triggers in the real file.
#include "mainwindow.h"
#include "sysenvironment.h"
#include "table_rows.h"
#include "tool_fixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace toolfixture;

namespace {

struct Editor
{
    const char* table;       // database table
    const char* view;        // table view
    int tab;
    const char* save;        // save button
    const char* snField;
    const char* nameField;   // the name or remark
    const char* nameColumn;  // its database column
    int nameCell;            // its table column
    const char* saveFailed;
    const char* savedNew;
    const char* savedEdit;
    void (*fillRest)(MainWindow*);  // everything else a valid new entry needs
    const char* insertRow;     // another writer's insert of a row named %1
    const char* changeColumn;  // another writer's change of row %1, its name kept
};

const Editor kEditors[] = {
    {"T_Forward", "tableView_serial", 2, "bt_save_forward", "le_forward_sn", "le_forward_name", "forward_name", 1,
     "转发参数保存失败！", "新增串口参数已经保存！", "修改串口参数已经保存！",
     [](MainWindow* w) {
         widget<QLineEdit>(w, "le_forward_cmd")->setText(QStringLiteral("AA"));
     },
     "insert into T_Forward(forward_name,function_number,forward_cmd) values('%1',8,'AA')",
     "update T_Forward set udp_port=udp_port+1 where sn=%1"},
    {"T_Keyboad", "tableView_keyboad", 3, "bt_save_keyboad", "le_keyboad_sn", "le_keyboad_remarks", "remarks", 4,
     "虚拟键盘参数保存失败！", "虚拟键盘参数已经保存！", "键盘参数修改已经保存！",
     [](MainWindow* w) {
         widget<QComboBox>(w, "cb_keyboad_code1")->setCurrentText(QStringLiteral("A 键"));
     },
     "insert into T_Keyboad(key_1,key_2,key_3,remarks) values(65,0,0,'%1')",
     "update T_Keyboad set key_3=66 where sn=%1"},
    {"T_Mouse", "tableView_mouse", 4, "bt_save_mouse", "le_mouse_sn", "le_mouse_remarks", "remarks", 4,
     "虚拟鼠标参数保存失败！", "虚拟鼠标参数已经保存！", "鼠标参数修改已经保存！",
     [](MainWindow* w) {
         widget<QLineEdit>(w, "le_mouse_positionx")->setText(QStringLiteral("10"));
         widget<QLineEdit>(w, "le_mouse_positiony")->setText(QStringLiteral("20"));
     },
     "insert into T_Mouse(mouse_event,position_x,position_y,remarks) values(1,10,20,'%1')",
     "update T_Mouse set position_y=position_y+1 where sn=%1"},
};

constexpr int kEditColumn = 5;
constexpr int kDeleteColumn = 6;

// Another connection to the file, in a thread of its own, takes the write lock and holds it for
// about 2 s without changing anything, as the slave's Quorvane does while it writes.
class WriteLockHolder
{
public:
    explicit WriteLockHolder(const QString& file)
        : m_thread([this, file] { hold(file); })
    {
        m_taken.acquire();
    }
    ~WriteLockHolder() { m_thread.join(); }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

    bool holds() const { return m_holds; }
    // Set just before the lock is given back: a write that ends after it has waited for it.
    bool released() const { return m_released; }

private:
    void hold(const QString& file)
    {
        const QString name = QStringLiteral("write-lock-holder");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(file);
            QSqlQuery query(db);
            m_holds = db.open() && query.exec(QStringLiteral("BEGIN IMMEDIATE"));
            m_taken.release();
            if (m_holds) {
                QThread::msleep(2000);
                m_released = true;
                query.exec(QStringLiteral("COMMIT"));
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    QSemaphore m_taken;
    std::atomic<bool> m_holds{false};
    std::atomic<bool> m_released{false};
    std::thread m_thread;
};

}  // namespace

class TestToolEditorRows : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    MainWindow* m_window = nullptr;
    const Editor* m_editor = nullptr;

    QLineEdit* edit(const char* name) { return widget<QLineEdit>(m_window, name); }
    QString status() { return statusText(m_window); }
    QString table() { return QLatin1String(m_editor->table); }
    int tableRows() { return viewModel(m_window, m_editor->view)->rowCount(); }
    QString shownName(int row) { return viewCell(m_window, m_editor->view, row, m_editor->nameCell); }
    QStringList storedNames()
    {
        QStringList names;
        QSqlQuery query = sql()->newQuery();
        query.exec(QStringLiteral("select %1 from %2 order by sn").arg(QLatin1String(m_editor->nameColumn), table()));
        while (query.next())
            names << query.value(0).toString();
        return names;
    }
    void fillNew(const QString& name)
    {
        edit(m_editor->nameField)->setText(name);
        m_editor->fillRest(m_window);
    }
    void save() { widget<QPushButton>(m_window, m_editor->save)->click(); }
    void trigger(const char* when)
    {
        QVERIFY(exec(sql(), QStringLiteral("create trigger refuse before %1 on %2 begin select raise(abort, "
                                           "'refused'); end")
                                .arg(QLatin1String(when), table())));
    }
    void dropTrigger() { QVERIFY(exec(sql(), QStringLiteral("drop trigger if exists refuse"))); }

    // Runs the statements through a connection of its own, as the slave's restore would.
    void asAnotherWriter(const QStringList& statements)
    {
        const QString name = QStringLiteral("another-writer");
        {
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            other.setDatabaseName(m_dir.filePath(QStringLiteral("db/Center_Control.db")));
            QVERIFY(other.open());
            QSqlQuery query(other);
            for (const QString& statement : statements) {
                QVERIFY2(query.exec(statement), qPrintable(statement + ": " + query.lastError().text()));
                QVERIFY2(query.numRowsAffected() >= 1, qPrintable(statement));
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    QStringList storedRows() { return tableRowTexts(sql()->newQuery(), table()); }

    void editors_data()
    {
        QTest::addColumn<int>("editor");
        QTest::newRow("forward") << 0;
        QTest::newRow("keyboard") << 1;
        QTest::newRow("mouse") << 2;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
    }

    void init()
    {
        QFETCH(int, editor);
        m_editor = &kEditors[editor];
    }

    void cleanup()
    {
        dropTrigger();
        for (const Editor& editor : kEditors) {
            QVERIFY(exec(sql(), QStringLiteral("delete from ") + QLatin1String(editor.table)));
            refreshTab(m_window, editor.tab);
        }
        runDeferredDeletes();
    }

    // The edited row goes with a reload, then with its delete; each time the editor drops back
    // to entering a new record at once, and the save inserts instead of writing through the
    // freed record.
    void recordGoesWhileEdited_data() { editors_data(); }
    void recordGoesWhileEdited()
    {
        fillNew(QStringLiteral("A"));
        save();
        QCOMPARE(storedNames(), QStringList({"A"}));

        QVERIFY(clickCell(m_window, m_editor->view, 0, kEditColumn));
        QVERIFY(!edit(m_editor->snField)->text().isEmpty());
        refreshTab(m_window, m_editor->tab);
        runDeferredDeletes();
        QCOMPARE(edit(m_editor->snField)->text(), QString());
        edit(m_editor->nameField)->setText(QStringLiteral("B"));
        save();
        QCOMPARE(storedNames(), QStringList({"A", "B"}));
        QCOMPARE(tableRows(), 2);

        // Row 0 is the newest: B.
        QVERIFY(clickCell(m_window, m_editor->view, 0, kEditColumn));
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("B"));
        QVERIFY(clickCell(m_window, m_editor->view, 0, kDeleteColumn));
        runDeferredDeletes();
        QCOMPARE(edit(m_editor->snField)->text(), QString());
        QCOMPARE(storedNames(), QStringList({"A"}));
        edit(m_editor->nameField)->setText(QStringLiteral("C"));
        save();
        QCOMPARE(storedNames(), QStringList({"A", "C"}));
        QCOMPARE(tableRows(), 2);
        QCOMPARE(shownName(0), QStringLiteral("C"));
    }

    // A refused insert or update changes nothing but the status text; a refused delete keeps
    // the row.
    void refusedStatementsChangeNothing_data() { editors_data(); }
    void refusedStatementsChangeNothing()
    {
        trigger("insert");
        fillNew(QStringLiteral("A"));
        save();
        QCOMPARE(status(), QString::fromUtf8(m_editor->saveFailed));
        QCOMPARE(tableRows(), 0);
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("A"));
        QCOMPARE(edit(m_editor->snField)->text(), QString());
        dropTrigger();
        save();
        QCOMPARE(storedNames(), QStringList({"A"}));
        QCOMPARE(tableRows(), 1);

        trigger("update");
        QVERIFY(clickCell(m_window, m_editor->view, 0, kEditColumn));
        const QString sn = edit(m_editor->snField)->text();
        QVERIFY(!sn.isEmpty());
        edit(m_editor->nameField)->setText(QStringLiteral("B"));
        save();
        QCOMPARE(status(), QString::fromUtf8(m_editor->saveFailed));
        QCOMPARE(storedNames(), QStringList({"A"}));
        QCOMPARE(shownName(0), QStringLiteral("A"));
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("B"));
        QCOMPARE(edit(m_editor->snField)->text(), sn);
        // The row's record still holds what is stored.
        QVERIFY(clickCell(m_window, m_editor->view, 0, kEditColumn));
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("A"));
        dropTrigger();

        // Still editing that row: the next save updates it.
        edit(m_editor->nameField)->setText(QStringLiteral("B"));
        save();
        QCOMPARE(storedNames(), QStringList({"B"}));
        QCOMPARE(tableRows(), 1);

        trigger("delete");
        QVERIFY(clickCell(m_window, m_editor->view, 0, kDeleteColumn));
        QCOMPARE(status(), QStringLiteral("删除失败！"));
        QCOMPARE(tableRows(), 1);
        QCOMPARE(storedNames(), QStringList({"B"}));
    }

    // Another writer changes the table between 编辑 and 保存: it deletes the edited row, replaces
    // the table with renumbered rows (as the slave's restore does), or changes a column of the
    // edited row other than its name. The save stores nothing anywhere, says so, shows the table
    // as it now is and keeps what was typed; the edit is over, so the next save adds a row.
    void editStoresOnlyOntoTheLoadedRow_data()
    {
        QTest::addColumn<int>("editor");
        QTest::addColumn<int>("change");
        const char* const editors[] = {"forward", "keyboard", "mouse"};
        const char* const changes[] = {"row deleted", "table replaced, rows renumbered", "another column changed"};
        for (int editor = 0; editor < 3; ++editor) {
            for (int change = 0; change < 3; ++change)
                QTest::addRow("%s: %s", editors[editor], changes[change]) << editor << change;
        }
    }
    void editStoresOnlyOntoTheLoadedRow()
    {
        QFETCH(int, change);
        // Numbered from 1 again, so that the replaced table reuses the edited row's sn.
        QVERIFY(exec(sql(), QStringLiteral("delete from sqlite_sequence where name='%1'").arg(table())));
        for (const char* name : {"A", "B", "C"}) {
            fillNew(QLatin1String(name));
            save();
        }
        // The newest row is at the top: C, B, A.
        QVERIFY(clickCell(m_window, m_editor->view, 1, kEditColumn));
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("B"));
        const QString sn = edit(m_editor->snField)->text();
        QCOMPARE(sn, QStringLiteral("2"));

        QStringList statements;
        if (change == 0) {
            statements << QStringLiteral("delete from %1 where sn=%2").arg(table(), sn);
        } else if (change == 1) {
            statements << QStringLiteral("delete from ") + table()
                       << QStringLiteral("delete from sqlite_sequence where name='%1'").arg(table());
            for (const char* name : {"restored-1", "restored-2", "restored-3"})
                statements << QString::fromLatin1(m_editor->insertRow).arg(QLatin1String(name));
        } else {
            statements << QString::fromLatin1(m_editor->changeColumn).arg(sn);
        }
        asAnotherWriter(statements);
        const QStringList left = storedRows();
        const QStringList leftNames = storedNames();

        edit(m_editor->nameField)->setText(QStringLiteral("B-edited"));
        save();
        QCOMPARE(status(), QString::fromUtf8(m_editor->saveFailed));
        QCOMPARE(storedRows(), left);
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("B-edited"));
        QCOMPARE(edit(m_editor->snField)->text(), QString());
        QStringList shown;
        for (int row = 0; row < tableRows(); ++row)
            shown << shownName(row);
        QCOMPARE(shown, storedNames());

        runDeferredDeletes();
        save();
        QCOMPARE(storedNames(), QStringList(leftNames) << QStringLiteral("B-edited"));
    }

    // Another connection holds the file's write lock for about 2 s and changes nothing. 保存 of an
    // edited, unchanged row waits for it and stores, as a new row does.
    void saveWaitsForAnotherWriter_data()
    {
        QTest::addColumn<int>("editor");
        QTest::addColumn<bool>("edited");
        const char* const editors[] = {"forward", "keyboard", "mouse"};
        for (int editor = 0; editor < 3; ++editor) {
            QTest::addRow("%s: edited row", editors[editor]) << editor << true;
            QTest::addRow("%s: new row", editors[editor]) << editor << false;
        }
    }
    void saveWaitsForAnotherWriter()
    {
        QFETCH(bool, edited);
        fillNew(QStringLiteral("A"));
        save();
        QCOMPARE(storedNames(), QStringList({"A"}));
        if (edited) {
            QVERIFY(clickCell(m_window, m_editor->view, 0, kEditColumn));
            QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("A"));
        } else {
            fillNew(QString());
        }
        edit(m_editor->nameField)->setText(QStringLiteral("B"));
        {
            WriteLockHolder writer(m_dir.filePath(QStringLiteral("db/Center_Control.db")));
            QVERIFY(writer.holds());
            save();
            QVERIFY(writer.released());
        }
        const QStringList expected = edited ? QStringList({"B"}) : QStringList({"A", "B"});
        QCOMPARE(status(), QString::fromUtf8(edited ? m_editor->savedEdit : m_editor->savedNew));
        QCOMPARE(storedNames(), expected);
        QCOMPARE(edit(m_editor->snField)->text(), QString());
        QCOMPARE(edit(m_editor->nameField)->text(), QString());
        QStringList shown;
        for (int row = tableRows() - 1; row >= 0; --row)
            shown << shownName(row);
        QCOMPARE(shown, expected);
    }

    // The edited row cannot be read back (another program renamed a column of the table): that
    // is a database failure, not a changed row. The save says it failed, changes nothing, and
    // the form and the edit stay; once the table reads again the same save stores.
    void unreadableRowIsAFailure_data() { editors_data(); }
    void unreadableRowIsAFailure()
    {
        fillNew(QStringLiteral("A"));
        save();
        QVERIFY(clickCell(m_window, m_editor->view, 0, kEditColumn));
        const QString sn = edit(m_editor->snField)->text();
        QVERIFY(!sn.isEmpty());

        const QString column = QLatin1String(m_editor->nameColumn);
        const QString hidden = QStringLiteral("hidden_name");
        const QString rename = QStringLiteral("alter table %1 rename column %2 to %3");
        QVERIFY(exec(sql(), rename.arg(table(), column, hidden)));
        const QStringList left = storedRows();
        edit(m_editor->nameField)->setText(QStringLiteral("B"));
        save();
        const QString statusAfter = status();
        const QStringList rowsAfter = storedRows();
        const QString snAfter = edit(m_editor->snField)->text();
        const int shownAfter = tableRows();
        QVERIFY(exec(sql(), rename.arg(table(), hidden, column)));

        QCOMPARE(statusAfter, QString::fromUtf8(m_editor->saveFailed));
        QCOMPARE(rowsAfter, left);
        QCOMPARE(snAfter, sn);
        QCOMPARE(shownAfter, 1);
        QCOMPARE(edit(m_editor->nameField)->text(), QStringLiteral("B"));
        save();
        QCOMPARE(status(), QString::fromUtf8(m_editor->savedEdit));
        QCOMPARE(storedNames(), QStringList({"B"}));
    }

    // A delete takes the row out of the table and the database at once; nothing asks first.
    void deleteRemovesAtOnce_data() { editors_data(); }
    void deleteRemovesAtOnce()
    {
        for (const char* name : {"A", "B", "C"}) {
            fillNew(QLatin1String(name));
            save();
        }
        QCOMPARE(storedNames(), QStringList({"A", "B", "C"}));
        const QString before = status();
        QVERIFY(clickCell(m_window, m_editor->view, 1, kDeleteColumn));
        QCOMPARE(storedNames(), QStringList({"A", "C"}));
        QCOMPARE(tableRows(), 2);
        QCOMPARE(shownName(0), QStringLiteral("C"));
        QCOMPARE(shownName(1), QStringLiteral("A"));
        QCOMPARE(status(), before);
    }
};

QTEST_MAIN(TestToolEditorRows)
#include "tst_tool_editor_rows.moc"
