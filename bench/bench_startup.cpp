// Start-up to the running event loop with a large operation log: the program's own steps (guard,
// shared state with the database bootstrap, settings and maps, event loop), timed in-process.
//   bench_startup <folder>   -- the folder is created with 100,000 log rows on first use
#include "helper_sql.h"
#include "singleinstance.h"
#include "sysenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kLogRows = 100000;

// Fills the log in one transaction; done once per folder so every timed run starts the same file.
void prepare(const QString& folder)
{
    Helper_Sql::setAppDir(folder);
    Helper_Sql* sql = Helper_Sql::instance();
    sql->runInTransaction([sql] {
        for (int i = 0; i < kLogRows; ++i)
            sql->insertLogFields(QStringLiteral("Msg_TM_Active"), QStringLiteral("admin"), QStringLiteral("系统激活"),
                                 200, 1700000000u + static_cast<quint64>(i));
        return true;
    });
}

}  // namespace

int main(int argc, char* argv[])
{
    QElapsedTimer timer;
    timer.start();
    QCoreApplication app(argc, argv);
    const QString folder = QDir(app.arguments().value(1, QStringLiteral("bench-startup"))).absolutePath();
    if (!QFileInfo::exists(folder + QStringLiteral("/db/Center_Control.db"))) {
        QDir().mkpath(folder);
        prepare(folder);
        std::printf("prepared %s with %d log rows\n", qPrintable(folder), kLogRows);
        return 0;
    }

    SingleInstance guard(QStringLiteral("QuorvaneBench"));
    if (!guard.acquire())
        return 1;
    SysEnvironment::instance()->init(folder);
    QTimer::singleShot(0, &app, [&timer] {
        std::printf("start-up to running event loop: %.1f ms\n", timer.nsecsElapsed() / 1e6);
        QCoreApplication::quit();
    });
    return app.exec();
}
