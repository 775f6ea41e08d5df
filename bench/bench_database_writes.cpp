// Operation-log rows and settings writes per second, one statement per commit, as handled
// requests and setters write them. The log rows are measured beside the same rows inserted with
// the plain SQLite C API (one prepared statement, the same journal settings) in the same run,
// in turns of a hundred rows. The journal mode and sync level can be overridden to compare the
// program's choice with the alternatives:
//   bench_database_writes [journal_mode synchronous] [rows] [rounds]
// e.g. "DELETE FULL" (SQLite's default), "WAL FULL", "WAL NORMAL" (the program's choice).
#include "helper_sql.h"
#include "m_log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const QString kOperator = QStringLiteral("Msg_Bak_Button");
const QString kUser = QStringLiteral("admin");
const QString kTip = QStringLiteral("成功备份按钮！");
constexpr int kCode = 200;
constexpr qint64 kFirstTime = 1700000000;

void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

void execRaw(sqlite3* db, const std::string& sql)
{
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// The baseline: one statement prepared once, the texts bound as UTF-8, one commit per row.
class RawLog
{
public:
    RawLog(const QString& path, const QString& journal, int sync, const QString& createText)
    {
        if (sqlite3_open(path.toUtf8().constData(), &m_db) != SQLITE_OK)
            std::exit(1);
        execRaw(m_db, "PRAGMA journal_mode=" + journal.toStdString());
        execRaw(m_db, "PRAGMA synchronous=" + std::to_string(sync));
        execRaw(m_db, createText.toStdString());
        check(sqlite3_prepare_v2(m_db,
                                 "insert into T_Log(operator_name,user_name,tip_message,message_code,operator_time) "
                                 "values(?,?,?,?,?)",
                                 -1, &m_insert, nullptr),
              m_db, "prepare");
    }
    ~RawLog()
    {
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }

    void insert(qint64 time)
    {
        sqlite3_bind_text(m_insert, 1, m_operator.data(), int(m_operator.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_insert, 2, m_user.data(), int(m_user.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_insert, 3, m_tip.data(), int(m_tip.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_insert, 4, kCode);
        sqlite3_bind_int64(m_insert, 5, time);
        check(sqlite3_step(m_insert), m_db, "insert");
        sqlite3_reset(m_insert);
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    const std::string m_operator = kOperator.toStdString();
    const std::string m_user = kUser.toStdString();
    const std::string m_tip = kTip.toStdString();
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString journal = args.value(1);
    const QString sync = args.value(2);
    const int rows = args.size() > 3 ? args.at(3).toInt() : 5000;
    const int rounds = args.size() > 4 ? args.at(4).toInt() : 9;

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

    RawLog raw(dir.path() + QStringLiteral("/raw.db"), journalInUse, syncInUse, sql->creationText(QStringLiteral("T_Log")));

    // Within a round the two sides take turns in blocks of rows, so a burst of load on the
    // machine falls on both. Round 0 warms both up and is not counted.
    constexpr int kBlock = 100;
    std::vector<double> hostRates;
    std::vector<double> rawRates;
    std::vector<double> ratios;
    qint64 time = kFirstTime;
    for (int round = 0; round <= rounds; ++round) {
        qint64 hostNs = 0;
        qint64 rawNs = 0;
        for (int done = 0; done < rows; done += kBlock) {
            const int block = std::min(kBlock, rows - done);
            QElapsedTimer timer;
            timer.start();
            for (int i = 0; i < block; ++i) {
                M_Log log(nullptr);
                log.setOperatorName(kOperator);
                log.setUserName(kUser);
                log.setTipMessage(kTip);
                log.setMessageCode(kCode);
                log.setOperatorTime(time + i);
                if (!sql->insertLog(&log))
                    return 2;
            }
            hostNs += timer.nsecsElapsed();
            timer.restart();
            for (int i = 0; i < block; ++i)
                raw.insert(time + i);
            rawNs += timer.nsecsElapsed();
            time += block;
        }
        if (round == 0)
            continue;
        const double hostRate = rows / (double(hostNs) / 1e9);
        const double rawRate = rows / (double(rawNs) / 1e9);
        hostRates.push_back(hostRate);
        rawRates.push_back(rawRate);
        ratios.push_back(hostRate / rawRate);
    }

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rows; ++i) {
        const QString value = QString::number(i);
        sql->updateConfig(QStringLiteral("ScreenX"), value.toLatin1(), value, i);
    }
    const double configRate = rows / (double(timer.nsecsElapsed()) / 1e9);

    std::printf("journal_mode=%s synchronous=%d, T_Log rows one per commit, %d rows a round, median of %d rounds\n",
                qPrintable(journalInUse), syncInUse, rows, rounds);
    std::printf("  Helper_Sql::insertLog  %8.0f rows/s\n", median(hostRates));
    std::printf("  SQLite C API           %8.0f rows/s\n", median(rawRates));
    std::printf("  ratio                  %8.2f (min %.2f, max %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  settings writes        %8.0f writes/s\n", configRate);
    return 0;
}
