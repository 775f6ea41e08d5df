#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>

class M_Log;
class QRecursiveMutex;

// The program's database: one SQLite file, one connection per thread that uses it, and every
// statement the program sends. A process-wide recursive lock keeps the threads' statements and
// multi-statement sequences apart.
class Helper_Sql : public QObject
{
    Q_OBJECT
public:
    // RAII holder of the process-wide database lock.
    class Lock
    {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    // Must be set before the first instance(): the file is <appDir>/db/Center_Control.db.
    static void setAppDir(const QString& appDir);
    static QString appDir();
    static Helper_Sql* instance();
    static QRecursiveMutex& mutex();

    explicit Helper_Sql(QObject* parent = nullptr);
    ~Helper_Sql() override;

    QString databasePath() const;

    // The calling thread's connection to the file, opened on first use.
    QSqlDatabase database();
    QSqlQuery newQuery();

    // Runs body in one transaction under the lock: COMMIT when it returns true, ROLLBACK
    // otherwise. A nested call joins the outer transaction; a failing inner body makes the
    // outer one roll back too.
    bool runInTransaction(const std::function<bool()>& body);

    QStringList tableNames() const;
    QString creationText(const QString& table) const;
    // DROP and CREATE again from the creation text; meant for use inside runInTransaction.
    bool recreateTable(const QString& table);

    bool openDatabase();
    bool upgradeSchema();

    // ---- settings (T_Config) ----
    bool insertConfig(const QString& key, const QByteArray& value0, const QString& value1, qint64 value2);
    bool updateConfig(const QString& key, const QByteArray& value0, const QString& value1, qint64 value2);
    bool deleteConfig(const QString& key);
    QByteArray configBytes(const QString& key);
    QString configText(const QString& key);
    int configNumber(const QString& key);
    static QString joinWithCommas(const QStringList& texts);

    // ---- operation log (T_Log) ----
    bool insertLog(M_Log* log);
    bool insertLogFields(const QString& operator_name, const QString& user_name, const QString& tip_message,
                         int message_code, quint64 operator_time);
    bool recreateLogTable();
    bool deleteLogsBefore(quint64 operator_time);
    // New list of new records, owned by the caller; empty when the query fails.
    QList<M_Log*>* selectLogsSince(quint64 operator_time);

private:
    QSqlDatabase openConnection(const QString& name);
    bool exec(const QString& statement);
    bool logTableIsUsable();
    bool insertLogRow(const QString& operatorName, const QString& userName, const QString& tipMessage,
                      int messageCode, quint64 operatorTime, int* sn);

    QHash<QString, QString> m_creationTexts;
    int m_transactionDepth = 0;
    bool m_transactionFailed = false;
};
