#pragma once

#include "helper_sql.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

// How a settings object's setters write their T_Config rows: when a row is written and what goes
// into its three columns. Every program that edits the settings writes through these, so a row
// reads the same whichever program stored it.
//
// Each write holds the database lock across the member change and the row write, so memory and
// row change in the same order on every thread; the member lock (when there is one) is only ever
// taken inside the database lock, never around it, so a setter called inside a transaction
// cannot deadlock.
class ConfigStore
{
public:
    // memberLock guards the members handed to the writes; null for a single-threaded owner.
    explicit ConfigStore(QMutex* memberLock = nullptr) : m_memberLock(memberLock) {}

    // Rows are written once a database is set; before that only the members change.
    void setSql(Helper_Sql* sql) { m_sql = sql; }

    // Every write returns false only when its row could not be written; the member holds the new
    // value either way.

    // Text, on change: value0 its Latin-1 form ("?" for other characters), value1 the text.
    bool textOnChange(const char* key, QString& member, const QString& value, qint64 value2 = 1);
    // Text, every call: as above, value2 1.
    bool textEveryCall(const char* key, QString& member, const QString& value);
    // Text, every call, with value0 the UTF-8 form (the web address).
    bool utf8TextEveryCall(const char* key, QString& member, const QString& value);
    // Bytes, on change: value0 the bytes, value1 them read as Latin-1 up to the first zero byte.
    bool bytesOnChange(const char* key, QByteArray& member, const QByteArray& value);
    // Flag, every call: "1" or "0" as value0 and value1, 1 or 0 as value2.
    bool flagEveryCall(const char* key, bool& member, bool value);
    // Flag, every call: value0 "1" or "0", value1 "true" or "false", value2 1 or 0.
    bool trueFalseEveryCall(const char* key, bool& member, bool value);
    // Flag, on change: "YES" or "NO" as value0 and value1, 1 or 0 as value2.
    bool yesNoOnChange(const char* key, bool& member, bool value);
    // Number, on change: its decimal digits as value0 and value1, the number as value2.
    template <typename T>
    bool numberOnChange(const char* key, T& member, T value)
    {
        Helper_Sql::Lock dbLock;
        if (!assignIfChanged(member, value))
            return true;
        const QString digits = QString::number(value);
        return write(key, digits.toLatin1(), digits, static_cast<qint64>(value));
    }

private:
    template <typename T>
    bool assignIfChanged(T& member, const T& value)
    {
        QMutexLocker locker(m_memberLock);
        if (member == value)
            return false;
        member = value;
        return true;
    }
    template <typename T>
    void assign(T& member, const T& value)
    {
        QMutexLocker locker(m_memberLock);
        member = value;
    }
    bool write(const char* key, const QByteArray& value0, const QString& value1, qint64 value2);

    QMutex* m_memberLock;
    Helper_Sql* m_sql = nullptr;
};
