/*
 * Implements the ConfigStore writes: each takes the database lock, sets the member under the
 * optional member lock, then formats the three T_Config columns and hands them to write(). The
 * on-change variants skip the row write and return true when the member already held the value.
 */
#include "config_store.h"

namespace {

// Cuts at the first zero byte; bytes without one come back whole, so "ab", a zero byte and "c"
// give "ab".
QByteArray upToFirstZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

QString digit(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

bool ConfigStore::write(const char* key, const QByteArray& value0, const QString& value1, qint64 value2)
{
    // With no database set, the write counts as done, so setters called before setSql() only
    // change the member and return true.
    return !m_sql || m_sql->updateConfig(QLatin1String(key), value0, value1, value2);
}

bool ConfigStore::textOnChange(const char* key, QString& member, const QString& value, qint64 value2)
{
    Helper_Sql::Lock dbLock;
    if (!assignIfChanged(member, value))
        return true;
    return write(key, value.toLatin1(), value, value2);
}

bool ConfigStore::textEveryCall(const char* key, QString& member, const QString& value)
{
    Helper_Sql::Lock dbLock;
    assign(member, value);
    return write(key, value.toLatin1(), value, 1);
}

bool ConfigStore::utf8TextEveryCall(const char* key, QString& member, const QString& value)
{
    Helper_Sql::Lock dbLock;
    assign(member, value);
    return write(key, value.toUtf8(), value, 1);
}

bool ConfigStore::bytesOnChange(const char* key, QByteArray& member, const QByteArray& value)
{
    Helper_Sql::Lock dbLock;
    if (!assignIfChanged(member, value))
        return true;
    // value1 keeps only the readable part before any zero padding, while value0 stores every byte.
    return write(key, value, QString::fromLatin1(upToFirstZero(value)), 1);
}

bool ConfigStore::flagEveryCall(const char* key, bool& member, bool value)
{
    Helper_Sql::Lock dbLock;
    assign(member, value);
    return write(key, digit(value).toLatin1(), digit(value), value ? 1 : 0);
}

bool ConfigStore::trueFalseEveryCall(const char* key, bool& member, bool value)
{
    Helper_Sql::Lock dbLock;
    assign(member, value);
    return write(key, digit(value).toLatin1(), value ? QStringLiteral("true") : QStringLiteral("false"),
                 value ? 1 : 0);
}

bool ConfigStore::yesNoOnChange(const char* key, bool& member, bool value)
{
    Helper_Sql::Lock dbLock;
    if (!assignIfChanged(member, value))
        return true;
    const QString text = value ? QStringLiteral("YES") : QStringLiteral("NO");
    return write(key, text.toLatin1(), text, value ? 1 : 0);
}
