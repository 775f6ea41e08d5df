// Operation-log rows and settings writes per second, one statement per commit, as handled
// requests and setters write them. The journal mode and sync level can be overridden to compare
// the program's choice with the alternatives:
//   bench_database_writes [journal_mode synchronous] [rows]
// e.g. "DELETE FULL" (SQLite's default), "WAL FULL", "WAL NORMAL" (the program's choice).
#include "helper_sql.h"
#include "m_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString journal = args.value(1);
    const QString sync = args.value(2);
    const int rows = args.size() > 3 ? args.at(3).toInt() : 5000;

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();
    if (!journal.isEmpty()) {
        QSqlQuery pragma = sql->newQuery();
        pragma.exec(QStringLiteral("PRAGMA journal_mode=") + journal);
        pragma.exec(QStringLiteral("PRAGMA synchronous=") + sync);
    }
    QSqlQuery mode = sql->newQuery();
    mode.exec(QStringLiteral("PRAGMA journal_mode"));
    mode.next();
    const QString journalInUse = mode.value(0).toString();
    mode.exec(QStringLiteral("PRAGMA synchronous"));
    mode.next();
    const int syncInUse = mode.value(0).toInt();
    mode.finish();

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rows; ++i) {
        M_Log log(nullptr);
        log.setOperatorName(QStringLiteral("Msg_Bak_Button"));
        log.setUserName(QStringLiteral("admin"));
        log.setTipMessage(QStringLiteral("成功备份按钮！"));
        log.setMessageCode(200);
        log.setOperatorTime(1700000000 + i);
        sql->insertLog(&log);
    }
    const double logSeconds = timer.nsecsElapsed() / 1e9;

    timer.restart();
    for (int i = 0; i < rows; ++i) {
        const QString value = QString::number(i);
        sql->updateConfig(QStringLiteral("ScreenX"), value.toLatin1(), value, i);
    }
    const double configSeconds = timer.nsecsElapsed() / 1e9;

    std::printf("journal_mode=%s synchronous=%d rows=%d  log rows/s=%.0f  settings writes/s=%.0f\n",
                qPrintable(journalInUse), syncInUse, rows, rows / logSeconds, rows / configSeconds);
    return 0;
}
