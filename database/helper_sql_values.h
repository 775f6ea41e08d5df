#pragma once

// Conversions between protobuf fields, Qt values and SQLite columns shared by the table sources.

#include "helper_sql.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace sqlvalue {

// One line per failing statement: the operation's own text, then the driver's error.
inline void logFailure(const char* text, const QSqlQuery& query)
{
    qDebug().noquote() << text << query.lastError().text();
}

inline void logFailure(const QString& text, const QSqlQuery& query)
{
    qDebug().noquote() << text << query.lastError().text();
}

// Runs a prepared and bound statement; a failure is logged as above.
inline bool execOrLog(QSqlQuery& query, const char* failure)
{
    if (query.exec())
        return true;
    logFailure(failure, query);
    return false;
}

inline bool execOrLog(QSqlQuery& query, const QString& failure)
{
    if (query.exec())
        return true;
    logFailure(failure, query);
    return false;
}

// Runs a prepared and bound select and hands each row to take. False, with the failure logged,
// when the statement fails or a row cannot be read: next() ends there as it ends after the last
// row, and only the query's error tells the two apart.
template <typename Take>
bool readRows(QSqlQuery& query, const char* failure, Take&& take)
{
    if (!execOrLog(query, failure))
        return false;
    while (query.next())
        take(query);
    if (!query.lastError().isValid())
        return true;
    logFailure(failure, query);
    return false;
}

// A key or list given as a null array is stored as a zero-length blob, not NULL.
inline QByteArray nonNull(const QByteArray& bytes)
{
    return bytes.isNull() ? QByteArray("") : bytes;
}

// A null text would bind as NULL; it is stored as the empty text.
inline QString nonNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

inline qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// A string field as text. An empty field gives an empty (not null) text, so it is stored as ''
// rather than NULL, as a message field always carried a value.
inline QString text(const std::string& field)
{
    if (field.empty())
        return QStringLiteral("");
    return QString::fromUtf8(field.data(), int(field.size()));
}

// A bytes field as a blob; empty gives a zero-length blob, not NULL.
inline QByteArray blob(const std::string& field)
{
    if (field.empty())
        return QByteArray("");
    return QByteArray(field.data(), int(field.size()));
}

inline std::string toStd(const QByteArray& bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

inline std::string toStd(const QVariant& column)
{
    return toStd(column.toByteArray());
}

inline std::string utf8(const QVariant& column)
{
    return column.toString().toStdString();
}

// Unsigned values are bound as signed 64-bit: Qt would store a quint64 at or above 2^63 as REAL.
inline QVariant u32(quint32 value)
{
    return QVariant(qint64(value));
}

inline QVariant u64(quint64 value)
{
    return QVariant(qint64(value));
}

inline QVariant i32(qint32 value)
{
    return QVariant(qint64(value));
}

// An unsigned bound used in a comparison: clamped, so a bound at or above 2^63 still means "huge".
inline QVariant u64Bound(quint64 value)
{
    const quint64 max = quint64(std::numeric_limits<qint64>::max());
    return QVariant(qint64(value > max ? max : value));
}

// Column readers: NULL reads as 0 or empty.
inline quint32 toU32(const QVariant& column)
{
    return quint32(column.toLongLong());
}

inline qint32 toI32(const QVariant& column)
{
    return qint32(column.toLongLong());
}

inline quint64 toU64(const QVariant& column)
{
    return quint64(column.toLongLong());
}

inline qint64 toI64(const QVariant& column)
{
    return column.toLongLong();
}


// Runs insert on the rows that carry their own key, then on those whose key the database
// chooses, each group in list order: a chosen key then never takes a key a later row carries.
// Stops at the first insert that fails.
template <typename Rows, typename HasKey, typename Insert>
bool insertKeyedFirst(const Rows& rows, HasKey hasKey, Insert insert)
{
    for (const bool keyedPass : {true, false}) {
        for (const auto& row : rows) {
            if (bool(hasKey(row)) == keyedPass && !insert(row))
                return false;
        }
    }
    return true;
}

// The two forms of an insert whose key column is written only when the key is not 0,
// each prepared on first use and reused for every row of a whole-table replacement.
class KeyedInsert
{
public:
    KeyedInsert(Helper_Sql& sql, QString withKey, QString withoutKey)
        : m_sql(sql)
        , m_withKeyText(std::move(withKey))
        , m_withoutKeyText(std::move(withoutKey))
    {
    }

    QSqlQuery& query(bool keyed)
    {
        std::optional<QSqlQuery>& slot = keyed ? m_withKey : m_withoutKey;
        if (!slot) {
            slot.emplace(m_sql.newQuery());
            slot->prepare(keyed ? m_withKeyText : m_withoutKeyText);
        }
        return *slot;
    }

private:
    Helper_Sql& m_sql;
    QString m_withKeyText;
    QString m_withoutKeyText;
    std::optional<QSqlQuery> m_withKey;
    std::optional<QSqlQuery> m_withoutKey;
};

}
