/*
 * Opens and hands out SQLite connections to the file under the application directory, one per
 * thread, all guarded by one process-wide recursive mutex that every statement path takes. The
 * first instance() call opens the database, creates any missing tables in kCreationOrder, seeds or
 * counts the start in T_Config, and adds columns that older files lack. setAppDir must come before
 * that call, because the path is read then. Queries made by newQuery or preparedQuery run on the
 * calling thread's connection, and runTransaction wraps a body in one transaction, folding nested
 * calls into the outermost.
 */
#include "helper_sql.h"

#include "config_seed.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QRecursiveMutex>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QThreadStorage>

#include <sqlite3.h>

namespace {

// Set by setAppDir; databasePath and openDatabase read it, so the database file follows whatever
// it held at that moment.
QString g_appDir;

// Field order of the creation texts; creation at start-up uses kCreationOrder.
const char* const kTables[][2] = {
    {"T_Config",
     "CREATE TABLE IF NOT EXISTS T_Config (sn INTEGER PRIMARY KEY AUTOINCREMENT, config_name TEXT, "
     "config_value0 BLOB, config_value1 TEXT, config_value2 BIG INTEGER)"},
    {"T_Terminal",
     "CREATE TABLE IF NOT EXISTS T_Terminal (sn INTEGER PRIMARY KEY AUTOINCREMENT, terminal_name TEXT, "
     "mac TEXT, ipv4 INTEGER, ipv4_adress TEXT, is_activate INTEGER, screen_w INTEGER, screen_h INTEGER, "
     "serial_port_array TEXT, update_id_array INTEGER, proto_multimedia_control BLOB, config_base BLOB, "
     "config_forward BLOB, config_mouse BLOB, config_keyboad BLOB, picture_array BLOB, video_array BLOB, "
     "ppt_array BLOB, rar_array BLOB, config_backup BLOB, backup_time BIG INTERGER, version INTEGER, "
     "lastUpdateTime BIG INTEGER)"},
    {"T_Multimedia",
     "CREATE TABLE IF NOT EXISTS T_Multimedia (sn INTEGER PRIMARY KEY AUTOINCREMENT, media_name TEXT, "
     "media_type INTEGER, media_md5 BLOB, is_forbidden INTEGER, is_discribute INTEGER, "
     "discribute_time BIG INTEGER, is_upload_over INTEGER, discribute_terminal TEXT, download_count INTEGER, "
     "thumbnail BLOB, lastUpdateTime BIG INTEGER)"},
    {"T_Image",
     "CREATE TABLE IF NOT EXISTS T_Image (sn INTEGER PRIMARY KEY AUTOINCREMENT, image_name TEXT, "
     "image_md5 BLOB, image_type INTEGER, image_bytes BLOB, lastUpdateTime BIG INTEGER)"},
    {"T_Button",
     "CREATE TABLE IF NOT EXISTS T_Button (buttonId INTEGER PRIMARY KEY, byteType INTEGER, buttonName TEXT, "
     "colorB INTEGER, colorG INTEGER, colorR INTEGER, alphaV INTEGER, fontSize INTEGER, image01_name TEXT, "
     "image02_name TEXT, positionX INTEGER, positionY INTEGER, sizeH INTEGER, sizeW INTEGER, pageId INTEGER, "
     "pageName TEXT, navigationPageId INTEGER, navigationPageName TEXT, tcp_ip TEXT, tcp_port INTEGER, "
     "tcp_cmd TEXT, udp_ip TEXT, udp_port INTEGER, udp_cmd TEXT, multicast_ip TEXT, multicast_port INTEGER, "
     "multicast_cmd TEXT, broadcastIP TEXT, macArray TEXT, bluetooth_adress TEXT, bluetooth_cmd TEXT, "
     "serial_adress TEXT, serial_baudrate INTEGER, serial_cmd TEXT, image01_md5 BLOB, image02_md5 BLOB, "
     "lastUpdateTime BIG INTEGER)"},
    {"T_Page",
     "CREATE TABLE IF NOT EXISTS T_Page (pageId INTEGER PRIMARY KEY, pageName TEXT, imageName TEXT, "
     "image_md5 BLOB, function_number BIG INTEGER, lastUpdateTime BIG INTEGER)"},
    {"T_Timer_Control",
     "CREATE TABLE IF NOT EXISTS T_Timer_Control (sn INTEGER PRIMARY KEY AUTOINCREMENT, timer_name TEXT, "
     "point_number INTEGER, exec_start_time INTEGER, is_exec_start_time INTEGER, is_start_im INTEGER, "
     "validate_date INTEGER, lastUpdateTime BIG INTEGER)"},
    {"T_Point_Timer",
     "CREATE TABLE IF NOT EXISTS T_Point_Timer (id INTEGER PRIMARY KEY AUTOINCREMENT, sn INTEGER, "
     "timer_sn INTEGER, timer_interval INTEGER, ip_cmd_array TEXT)"},
    {"T_Log",
     "CREATE TABLE IF NOT EXISTS T_Log (sn INTEGER PRIMARY KEY AUTOINCREMENT, user_name TEXT, "
     "operator_name TEXT, tip_message TEXT, message_code TEXT, operator_time BIG INTEGER)"},
    {"T_Forward",
     "CREATE TABLE IF NOT EXISTS T_Forward (sn INTEGER PRIMARY KEY AUTOINCREMENT, forward_name TEXT, "
     "function_number INTEGER, serial_port TEXT, baud_rate INTEGER, tcp_address TEXT, tcp_port INTEGER, "
     "udp_address TEXT, udp_port INTEGER, forward_cmd TEXT, forward_cmd2 TEXT, forward_cmd3 TEXT, "
     "forward_cmd4 TEXT, forward_cmd5 TEXT, forward_cmd6 TEXT, receive_ascii_cmd TEXT, receive_hex_cmd TEXT)"},
    {"T_Mouse",
     "CREATE TABLE IF NOT EXISTS T_Mouse (sn INTEGER PRIMARY KEY AUTOINCREMENT, mouse_event INTEGER, "
     "position_x INTEGER, position_y INTEGER, remarks TEXT)"},
    {"T_Keyboad",
     "CREATE TABLE IF NOT EXISTS T_Keyboad (sn INTEGER PRIMARY KEY AUTOINCREMENT, key_1 INTEGER, "
     "key_2 INTEGER, key_3 INTEGER, remarks TEXT)"},
    {"T_AI_Switch",
     "CREATE TABLE IF NOT EXISTS T_AI_Switch (sn INTEGER PRIMARY KEY AUTOINCREMENT, switch_name TEXT, "
     "switch_type INTEGER, cmd_open TEXT, cmd_close TEXT, ip_com_address TEXT, port_baudrate TEXT, "
     "area_name TEXT, function_number INTEGER, remark TEXT)"},
    {"T_Relay",
     "CREATE TABLE IF NOT EXISTS T_Relay (sn INTEGER PRIMARY KEY AUTOINCREMENT, relay_type_code INTEGER, "
     "relay_type_name Text, cmd_prefix Text, cmd_suffix Text, adress_485 INTEGER, cmd_open Text, "
     "cmd_close Text, cmd_all_open Text, cmd_all_close Text, switch_number INTEGER, ip_com_address Text, "
     "port_baudrate INTEGER, cmd_type INTEGER)"},
};

// Differs from kTables order; only start-up creation follows it, while tableNames lists kTables
// order.
const char* const kCreationOrder[] = {
    "T_Terminal", "T_AI_Switch", "T_Config", "T_Multimedia", "T_Image", "T_Page", "T_Button",
    "T_Timer_Control", "T_Log", "T_Point_Timer", "T_Forward", "T_Mouse", "T_Keyboad", "T_Relay",
};

// Columns that files written by earlier versions may lack.
const char* const kUpgrades[][2] = {
    {"select function_number from T_Page", "ALTER TABLE T_Page ADD COLUMN [function_number] BIG INTEGER"},
    {"select relay_type_name from T_Relay", "ALTER TABLE T_Relay ADD COLUMN [relay_type_name] Text"},
    {"select config_forward from T_Terminal", "ALTER TABLE T_Terminal ADD COLUMN [config_forward] Text"},
    {"select is_start_im from T_Timer_Control", "ALTER TABLE T_Timer_Control ADD COLUMN [is_start_im] TEXT"},
};

// How long SQLite waits on a locked file before a statement fails with a busy error.
constexpr int kBusyTimeoutMs = 5000;

// Removes a worker thread's connection, and the statements kept for it, when that thread ends.
class ThreadConnection
{
public:
    explicit ThreadConnection(QString name) : m_name(std::move(name)) {}
    // The kept statements and the local QSqlDatabase handle must go before removeDatabase, since
    // Qt warns and leaves the connection in use while any query or handle still refers to it.
    ~ThreadConnection()
    {
        queries.clear();
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    const QString& name() const { return m_name; }

    // Per-thread prepared statements kept by preparedQuery, keyed by statement text.
    QHash<QString, QSqlQuery> queries;

private:
    QString m_name;
};

QThreadStorage<ThreadConnection*>& threadConnections()
{
    // QThreadStorage deletes a thread's ThreadConnection when that thread finishes, which runs the
    // destructor above.
    static QThreadStorage<ThreadConnection*> storage;
    return storage;
}

// SQLite ends a transaction by itself on some errors (a full disk, for one); then there is
// nothing left to roll back.
bool transactionOpen(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    // Any other driver is treated as still inside its transaction, so the rollback is attempted.
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return true;
    auto* connection = *static_cast<sqlite3* const*>(handle.data());
    // sqlite3_get_autocommit returns zero only while a transaction is open, so a nonzero value
    // means SQLite has already ended it.
    return connection != nullptr && sqlite3_get_autocommit(connection) == 0;
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object, every caller counts as the main thread and shares the default
    // connection.
    return app == nullptr || QThread::currentThread() == app->thread();
}

}  // namespace

// Held for the Lock's lifetime; the mutex is recursive, so a thread may nest Locks, as the
// statement helpers do inside runTransaction bodies.
Helper_Sql::Lock::Lock() { Helper_Sql::mutex().lock(); }
Helper_Sql::Lock::~Lock() { Helper_Sql::mutex().unlock(); }

QRecursiveMutex& Helper_Sql::mutex()
{
    static QRecursiveMutex m;
    return m;
}

void Helper_Sql::setAppDir(const QString& appDir) { g_appDir = appDir; }

QString Helper_Sql::appDir() { return g_appDir; }

Helper_Sql* Helper_Sql::instance()
{
    // Made and opened once, on the first call; later calls get the same object, even if opening
    // failed.
    static Helper_Sql* self = [] {
        auto* sql = new Helper_Sql();
        sql->openDatabase();
        return sql;
    }();
    return self;
}

Helper_Sql::Helper_Sql(QObject* parent) : QObject(parent)
{
    // Maps each table name to its creation text for creationText and recreateTable.
    for (const auto& table : kTables)
        m_creationTexts.insert(QString::fromLatin1(table[0]), QString::fromLatin1(table[1]));
}

Helper_Sql::~Helper_Sql()
{
    // The kept main-thread statements are dropped before the default connection closes, so none of
    // them still refers to it.
    m_mainThreadQueries.clear();
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
}

QString Helper_Sql::databasePath() const
{
    return g_appDir + QStringLiteral("/db/Center_Control.db");
}

QSqlDatabase Helper_Sql::openConnection(const QString& name)
{
    // An existing connection of that name is reused; database(name, false) does not open it, which
    // is done below only when needed.
    QSqlDatabase db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                                   : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    if (db.isOpen())
        return db;
    db.setDatabaseName(databasePath());
    // Another process (the configuration tool) may hold the file for a moment.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open()) {
        qDebug().noquote() << "Error: Fail to open database" << databasePath() << db.lastError().text();
        // The closed handle is still returned; callers see the failure through isOpen() or through
        // their statements failing.
        return db;
    }
    // WAL with NORMAL sync: a commit is an append to the log without an fsync, some twenty times
    // the single-row commits per second of the rollback journal with full sync, and a killed
    // process still loses no committed row (only a power cut can take the last few).
    QSqlQuery pragma(db);
    // Run on each new open; journal_mode=WAL is stored in the file, while synchronous holds for
    // this connection only.
    pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    return db;
}

QSqlDatabase Helper_Sql::database()
{
    // A connection may only be used by the thread that made it, so the main thread keeps the
    // default connection and each other thread gets its own.
    if (isMainThread())
        return openConnection(QLatin1String(QSqlDatabase::defaultConnection));
    auto& storage = threadConnections();
    if (!storage.hasLocalData()) {
        // The name is the thread object's address in hex, which is unique among running threads.
        const QString name = QStringLiteral("qv_thread_%1")
                                 .arg(reinterpret_cast<quintptr>(QThread::currentThread()), 0, 16);
        storage.setLocalData(new ThreadConnection(name));
    }
    return openConnection(storage.localData()->name());
}

QSqlQuery Helper_Sql::newQuery() { return QSqlQuery(database()); }

QSqlQuery Helper_Sql::preparedQuery(const QString& statement)
{
    // Preparing costs more than running a one-row write: handlers run the same few per request.
    Lock lock;
    // Main-thread statements live in this object, other threads' in their ThreadConnection, which
    // database() creates first if it is missing.
    QHash<QString, QSqlQuery>* kept = &m_mainThreadQueries;
    if (!isMainThread()) {
        database();  // makes the thread's connection and its record
        kept = &threadConnections().localData()->queries;
    }
    const auto found = kept->constFind(statement);
    if (found != kept->constEnd())
        return *found;
    QSqlQuery query = newQuery();
    // Only a statement that prepared is kept, so a failed prepare is tried again on the next call,
    // and this failed query, with its error, is returned to the caller.
    if (query.prepare(statement))
        kept->insert(statement, query);
    return query;
}

bool Helper_Sql::runInTransaction(const std::function<bool()>& body)
{
    return runTransaction(body, false);
}

bool Helper_Sql::runInWriteTransaction(const std::function<bool()>& body)
{
    return runTransaction(body, true);
}

bool Helper_Sql::runTransaction(const std::function<bool()>& body, bool immediate)
{
    Lock lock;
    // Nested call: the body joins the outer transaction, and its failure is recorded so the
    // outermost call rolls back even if its own body then returns true.
    if (m_transactionDepth > 0) {
        ++m_transactionDepth;
        const bool ok = body();
        --m_transactionDepth;
        if (!ok)
            m_transactionFailed = true;
        return ok;
    }
    QSqlDatabase db = database();
    if (immediate) {
        // The driver's own begin is always the deferred one; its commit and rollback end either.
        QSqlQuery begin(db);
        // BEGIN IMMEDIATE takes SQLite's write lock at the start, so a body that reads and then
        // writes cannot be refused the upgrade by another connection partway through.
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            qDebug().noquote() << "Error: Fail to begin transaction." << begin.lastError().text();
            return false;
        }
    } else if (!db.transaction()) {
        qDebug().noquote() << "Error: Fail to begin transaction." << db.lastError().text();
        return false;
    }
    m_transactionDepth = 1;
    m_transactionFailed = false;
    // Example: an outer body calls an inner runInTransaction whose body fails; the inner call
    // returns false and sets the flag, so ok is false here and the whole transaction rolls back.
    const bool ok = body() && !m_transactionFailed;
    // Depth and flag are reset before the commit, so the next call starts a fresh transaction even
    // if this commit fails.
    m_transactionDepth = 0;
    m_transactionFailed = false;
    if (ok) {
        if (db.commit())
            return true;
        qDebug().noquote() << "Error: Fail to commit transaction." << db.lastError().text();
    }
    // A failed body or commit ends here; the rollback is skipped when SQLite has already closed
    // the transaction, since it would then only log a failure.
    if (transactionOpen(db) && !db.rollback())
        qDebug().noquote() << "Error: Fail to roll back transaction." << db.lastError().text();
    return false;
}

QStringList Helper_Sql::tableNames() const
{
    QStringList names;
    // Lists every table in kTables order, the order of the creation texts.
    for (const auto& table : kTables)
        names << QString::fromLatin1(table[0]);
    return names;
}

// Empty text for a name not in kTables.
QString Helper_Sql::creationText(const QString& table) const { return m_creationTexts.value(table); }

bool Helper_Sql::recreateTable(const QString& table, const QString& dropFailure, const QString& createFailure)
{
    const QString create = creationText(table);
    Lock lock;
    QSqlQuery query = newQuery();
    // Only our own table names ever reach the statement text. A missing table is a failure the
    // caller reports, as a replacement of it must not pretend to have worked.
    if (create.isEmpty() || !query.exec(QStringLiteral("DROP TABLE %1;").arg(table))) {
        qDebug().noquote() << (dropFailure.isEmpty() ? QStringLiteral("Error: Fail drop %1.").arg(table) : dropFailure)
                           << query.lastError().text();
        return false;
    }
    // The table stays dropped if creation fails.
    if (!query.exec(create)) {
        qDebug().noquote()
            << (createFailure.isEmpty() ? QStringLiteral("Error: Fail create %1.").arg(table) : createFailure)
            << query.lastError().text();
        return false;
    }
    return true;
}

bool Helper_Sql::openDatabase()
{
    Lock lock;
    // The db folder is made first, because SQLite does not create missing directories.
    QDir().mkpath(g_appDir + QStringLiteral("/db"));
    QSqlDatabase db = database();
    bool ok = db.isOpen();

    if (ok) {
        QSqlQuery query(db);
        for (const char* table : kCreationOrder) {
            // Creation stops at the first failing table and leaves ok false; IF NOT EXISTS makes
            // this pass harmless on an existing file.
            if (!query.exec(creationText(QString::fromLatin1(table)))) {
                qDebug().noquote() << "Error: Fail to create" << table << query.lastError().text();
                ok = false;
                break;
            }
        }
    }

    // Seed only a file that really has no start counter: a failed read must not add a second set.
    QSqlQuery probe(db);
    // This probe still runs when the file failed to open; its exec then fails and only logs, so
    // nothing is seeded.
    probe.prepare(QStringLiteral("select Config_Value2 from T_Config where Config_Name=:Config_Name"));
    probe.bindValue(QStringLiteral(":Config_Name"), QStringLiteral("Start_Times"));
    if (!probe.exec()) {
        qDebug().noquote() << "Error: Fail to select value from T_Config." << probe.lastError().text();
    } else if (!probe.next()) {
        // finish() releases the probe's read before the writes below on the same connection.
        probe.finish();
        const qint64 startTime = QDateTime::currentSecsSinceEpoch();
        // All seed rows go in one transaction, so an interrupted first start leaves none of them
        // and the next start seeds again.
        runInTransaction([this, startTime] {
            for (const ConfigSeed& row : configSeedRows(startTime))
                insertConfig(row.key, row.value0, row.value1, row.value2);
            return true;
        });
    } else {
        const int starts = probe.value(0).toInt();
        probe.finish();
        // Example: a stored count of 4 writes "5" as text and 5 as value2.
        const QString next = QString::number(starts + 1);
        updateConfig(QStringLiteral("Start_Times"), next.toLatin1(), next, starts + 1);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString nowText = QString::number(now);
        updateConfig(QStringLiteral("DB_Update_Time"), nowText.toLatin1(), nowText, now);
    }

    // Columns are added only to a file whose tables were all created.
    if (ok)
        upgradeSchema();
    return ok;
}

bool Helper_Sql::upgradeSchema()
{
    Lock lock;
    for (const auto& upgrade : kUpgrades) {
        QSqlQuery query = newQuery();
        // A failing select marks the column as missing and triggers its ALTER; the ALTER's own
        // result is ignored, so the function always returns true.
        if (!query.exec(QString::fromLatin1(upgrade[0])))
            query.exec(QString::fromLatin1(upgrade[1]));
    }
    return true;
}

QString Helper_Sql::joinWithCommas(const QStringList& texts)
{
    // An empty list gives a single space, not an empty text; a list of "a" and "b" gives "a,b".
    return texts.isEmpty() ? QStringLiteral(" ") : texts.join(QLatin1Char(','));
}
