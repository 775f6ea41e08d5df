// Child process of tst_crash_durability: writes operation rows and a setting, one per commit,
// and reports each committed number on stdout until it is killed.
#include "helper_sql.h"
#include "m_log.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Helper_Sql::setAppDir(app.arguments().value(1));
    Helper_Sql* sql = Helper_Sql::instance();
    for (int i = 1;; ++i) {
        M_Log log(0, QStringLiteral("crash_writer"), QString(), QString(), 200, i);
        if (!sql->insertLog(&log))
            return 1;
        const QString value = QString::number(i);
        if (!sql->updateConfig(QStringLiteral("ScreenY"), value.toLatin1(), value, i))
            return 1;
        std::printf("%d\n", i);
        std::fflush(stdout);
    }
}
