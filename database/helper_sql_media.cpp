/*
 * Keeps the multimedia library in T_Multimedia, where rows are keyed by sn but found by MD5
 * through a case-insensitive comparison. upsertMedia registers a file or refreshes an existing one
 * with is_upload_over reset to 0, and markMediaUploaded later sets that flag to 1. The name and
 * type lookups return only rows that are uploaded and not forbidden, while listings filter on
 * select_type. Other methods mark a file forbidden, change its terminals or delete it. Each method
 * that runs a query takes the lock, and failures are reported through a bool, an optional ok flag
 * or an empty result.
 */
#include "helper_sql.h"

#include "helper_sql_values.h"

#include "manager_mediashow.pb.h"

using namespace sqlvalue;

namespace {

const char* const kSelectFailure = "Error: Fail to select value from T_Multimedia.";
const char* const kUpdateFailure = "Error: Fail to update into T_Multimedia.";

// Every listing selects these ten columns, in this order.
const char* const kListingPrefix =
    "select sn,media_name,media_type,media_md5,discribute_terminal,thumbnail,lastUpdateTime,"
    "is_discribute,discribute_time,download_count from T_Multimedia where ";

// The WHERE tail for a listing's select_type, or an empty text when the selection names no file:
// bit 0 narrows by share names, which the library does not keep, so it finds nothing.
QString listingTail(quint32 selectType)
{
    // Tracing the codes: 32 or more, or exactly 20, returns empty; 24 to 31 lists every uploaded
    // row, forbidden or not; 16 to 23 lists uploaded rows that are not forbidden; below 16, bit 0
    // returns empty.
    if (selectType >= 32 || selectType == 20)
        return QString();
    if (selectType >= 24)
        return QStringLiteral(" is_upload_over=1");
    if (selectType >= 16)
        return QStringLiteral("is_forbidden=0 and is_upload_over=1");
    if (selectType & 0x1)
        return QString();
    // Below 16, bit 3 picks forbidden rows. For example, 0x6 gives not-forbidden rows within the
    // time range and of the given type, 0xE gives forbidden rows with the same two narrowings, and
    // 0 gives every uploaded row that is not forbidden.
    QString tail = (selectType & 0x8) ? QStringLiteral("is_forbidden=1 and is_upload_over=1")
                                      : QStringLiteral("is_forbidden=0 and is_upload_over=1");
    if (selectType & 0x4)
        tail += QStringLiteral(" and lastUpdateTime>:from_time and lastUpdateTime<:to_time");
    if (selectType & 0x2)
        tail += QStringLiteral(" and media_type=:media_type");
    return tail;
}

// Every statement keyed by an MD5 selects its rows with this: the 32 hex digits in either case.
const char* const kByMd5 = " where lower(media_md5)=lower(:media_md5)";

bool runByMd5(QSqlQuery& query, const QByteArray& md5, const char* failure)
{
    // Every caller binds the MD5 through this function, so each statement it runs must contain the
    // :media_md5 placeholder.
    query.bindValue(QStringLiteral(":media_md5"), nonNull(md5));
    return execOrLog(query, failure);
}

}

protobuf_Data::Check_File2 Helper_Sql::upsertMedia(const protobuf_Data::Check_File& request, bool* ok)
{
    Lock lock;
    protobuf_Data::Check_File2 reply;
    // ok becomes true only on a path that reaches its success return, and every failure returns
    // the reply as built so far.
    if (ok)
        *ok = false;
    const QByteArray md5 = blob(request.file_md5());

    QSqlQuery lookup = newQuery();
    lookup.setForwardOnly(true);
    lookup.prepare(QStringLiteral("select sn,download_count from T_Multimedia") + QLatin1String(kByMd5));
    // A failed lookup is not "no row": inserting then would give the MD5 a second row.
    if (!runByMd5(lookup, md5, kSelectFailure))
        return reply;

    // Only the first matching row is used, even when several rows match the MD5
    // case-insensitively.
    if (lookup.next()) {
        const quint32 sn = toU32(lookup.value(0));
        const quint32 downloadCount = toU32(lookup.value(1));
        // The lookup's result is released before the update runs on the same connection.
        lookup.finish();
        QSqlQuery update = newQuery();
        // Re-registering resets is_forbidden and is_upload_over to 0, so the file must be marked
        // uploaded again. lastUpdateTime and download_count are left unchanged.
        update.prepare(QStringLiteral(
            "update T_Multimedia set media_name=:media_name,discribute_terminal=:discribute_terminal,"
            "media_type=:media_type,thumbnail=:thumbnail,is_forbidden=0,is_upload_over=0,"
            "is_discribute=:is_discribute,discribute_time=:discribute_time where sn=:sn"));
        update.bindValue(QStringLiteral(":media_name"), text(request.file_name()));
        update.bindValue(QStringLiteral(":discribute_terminal"), text(request.discribute_teminal_array()));
        update.bindValue(QStringLiteral(":media_type"), i32(request.file_type()));
        update.bindValue(QStringLiteral(":thumbnail"), blob(request.thumbnail()));
        update.bindValue(QStringLiteral(":is_discribute"), request.is_discribute() ? 1 : 0);
        update.bindValue(QStringLiteral(":discribute_time"), u64(request.discribute_time()));
        // The row found, by its key: its MD5 stays as registered.
        update.bindValue(QStringLiteral(":sn"), u32(sn));
        if (!execOrLog(update, kUpdateFailure))
            return reply;
        reply.set_sn(sn);
        reply.set_download_count(downloadCount);
        // Only this path sets is_exist. A new row keeps the message default.
        reply.set_is_exist(true);
        if (ok)
            *ok = true;
        return reply;
    }
    lookup.finish();

    QSqlQuery insert = newQuery();
    insert.prepare(QStringLiteral(
        "insert into T_Multimedia(media_name,media_type,media_md5,thumbnail,is_forbidden,lastUpdateTime,"
        "discribute_terminal,is_upload_over,is_discribute,discribute_time) values(:media_name,:media_type,"
        ":media_md5,:thumbnail,:is_forbidden,:lastUpdateTime,:discribute_terminal,:is_upload_over,"
        ":is_discribute,:discribute_time)"));
    insert.bindValue(QStringLiteral(":media_name"), text(request.file_name()));
    insert.bindValue(QStringLiteral(":media_type"), i32(request.file_type()));
    insert.bindValue(QStringLiteral(":thumbnail"), blob(request.thumbnail()));
    insert.bindValue(QStringLiteral(":is_forbidden"), 0);
    // The current time is cut to 32 bits here, while discribute_time is bound as a 64-bit value.
    insert.bindValue(QStringLiteral(":lastUpdateTime"), u32(quint32(nowSeconds())));
    insert.bindValue(QStringLiteral(":discribute_terminal"), text(request.discribute_teminal_array()));
    insert.bindValue(QStringLiteral(":is_upload_over"), 0);
    insert.bindValue(QStringLiteral(":is_discribute"), request.is_discribute() ? 1 : 0);
    insert.bindValue(QStringLiteral(":discribute_time"), u64(request.discribute_time()));
    // runByMd5 also binds :media_md5 for the insert, after all the other values are bound.
    if (!runByMd5(insert, md5, "Error: Fail to insert into T_Multimedia."))
        return reply;
    reply.set_sn(toU32(insert.lastInsertId()));
    reply.set_download_count(0);
    if (ok)
        *ok = true;
    return reply;
}

quint32 Helper_Sql::markMediaUploaded(const QByteArray& md5, bool* ok)
{
    Lock lock;
    if (ok)
        *ok = false;
    QSqlQuery update = newQuery();
    update.prepare(QStringLiteral("update T_Multimedia set is_upload_over=1") + QLatin1String(kByMd5));
    // The update is followed by a separate select to get the key.
    if (!runByMd5(update, md5, kUpdateFailure))
        return 0;
    QSqlQuery select = newQuery();
    select.setForwardOnly(true);
    select.prepare(QStringLiteral("select sn from T_Multimedia") + QLatin1String(kByMd5));
    if (!runByMd5(select, md5, kSelectFailure))
        return 0;
    if (ok)
        *ok = true;
    // If no row has this MD5, the result is 0 with ok true, so ok is what tells a failed query
    // apart from a missing file.
    return select.next() ? toU32(select.value(0)) : 0;
}

bool Helper_Sql::setMediaForbidden(const QByteArray& md5)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("update T_Multimedia set  is_forbidden=:is_forbidden, lastUpdateTime=:lastUpdateTime")
                  + QLatin1String(kByMd5));
    query.bindValue(QStringLiteral(":is_forbidden"), 1);
    query.bindValue(QStringLiteral(":lastUpdateTime"), u32(quint32(nowSeconds())));
    // This also refreshes lastUpdateTime, and it returns true even when no row matched.
    return runByMd5(query, md5, kUpdateFailure);
}

bool Helper_Sql::deleteMedia(const QByteArray& md5, int* removed)
{
    Lock lock;
    if (removed)
        *removed = 0;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("delete from T_Multimedia") + QLatin1String(kByMd5));
    if (!runByMd5(query, md5, "Error: Fail to delete from T_Multimedia."))
        return false;
    if (removed)
        *removed = query.numRowsAffected();
    return true;
}

QString Helper_Sql::mediaTerminals(const QByteArray& md5)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select discribute_terminal from T_Multimedia") + QLatin1String(kByMd5));
    // An empty text covers three cases: a failed query, no row for this MD5, and a stored empty
    // value.
    if (!runByMd5(query, md5, kSelectFailure) || !query.next())
        return QString();
    return query.value(0).toString();
}

bool Helper_Sql::updateMediaTerminals(const protobuf_Data::Discribute_Update& request)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("update T_Multimedia set  discribute_terminal=:discribute_terminal, "
                                 "lastUpdateTime=:lastUpdateTime")
                  + QLatin1String(kByMd5));
    query.bindValue(QStringLiteral(":discribute_terminal"), text(request.discribute_teminals()));
    query.bindValue(QStringLiteral(":lastUpdateTime"), u32(quint32(nowSeconds())));
    // The MD5 comes from the request itself. The result is true even when no row matched.
    return runByMd5(query, blob(request.file_md5()), kUpdateFailure);
}

QString Helper_Sql::mediaMd5ByName(int mediaType, const QString& name)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(
        "select media_md5 from T_Multimedia where media_name=:media_name and is_forbidden=0 and "
        "is_upload_over=1 and media_type=:media_type"));
    query.bindValue(QStringLiteral(":media_name"), name);
    query.bindValue(QStringLiteral(":media_type"), mediaType);
    if (!execOrLog(query, kSelectFailure))
        return QString();
    if (!query.next())
        return QString();
    // The first matching row's MD5 bytes are decoded as UTF-8.
    return QString::fromUtf8(query.value(0).toByteArray());
}

QList<protobuf_Data::Multimedia> Helper_Sql::mediaByType(int mediaType)
{
    Lock lock;
    QList<protobuf_Data::Multimedia> files;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    query.prepare(QStringLiteral(
        "select media_md5,media_type,media_name,discribute_terminal,is_discribute from T_Multimedia "
        "where   is_forbidden=0 and is_upload_over=1 and media_type=:media_type"));
    query.bindValue(QStringLiteral(":media_type"), mediaType);
    if (!execOrLog(query, kSelectFailure))
        return files;
    while (query.next()) {
        protobuf_Data::Multimedia file;
        file.set_media_md5(toStd(query.value(0)));
        file.set_media_type(toU32(query.value(1)));
        file.set_media_name(utf8(query.value(2)));
        file.set_discribute_terminals(utf8(query.value(3)));
        // Any stored value other than 0 counts as distributed.
        file.set_is_discribute(query.value(4).toLongLong() != 0);
        files.append(file);
    }
    return files;
}

protobuf_Data::File_List2 Helper_Sql::queryFileList(const protobuf_Data::File_List& request, bool* ok)
{
    protobuf_Data::File_List2 reply;
    // The count and page fields are copied from the request into the reply before any query runs.
    reply.set_media_count(request.media_count());
    reply.set_page_sn(request.page_sn());
    if (ok)
        *ok = true;
    const QString tail = listingTail(request.select_type());
    // An empty tail returns with ok still true and no files, and in that case no lock is taken.
    if (tail.isEmpty())
        return reply;

    Lock lock;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    query.prepare(QLatin1String(kListingPrefix) + tail);
    // Only the placeholders that the tail actually contains are bound.
    if (tail.contains(QLatin1String(":media_type")))
        query.bindValue(QStringLiteral(":media_type"), i32(request.media_type()));
    if (tail.contains(QLatin1String(":from_time"))) {
        query.bindValue(QStringLiteral(":from_time"), u64Bound(request.from_time()));
        query.bindValue(QStringLiteral(":to_time"), u64Bound(request.to_time()));
    }
    if (!execOrLog(query, "Error: Fail to select All value from T_Multimedia.")) {
        if (ok)
            *ok = false;
        return reply;
    }
    while (query.next()) {
        protobuf_Data::Multimedia* file = reply.add_file_array();
        // The column indices follow kListingPrefix, with sn at 0 and download_count at 9.
        file->set_sn(toU32(query.value(0)));
        file->set_media_name(utf8(query.value(1)));
        file->set_media_type(toU32(query.value(2)));
        file->set_media_md5(toStd(query.value(3)));
        file->set_discribute_terminals(utf8(query.value(4)));
        file->set_thumbnail(toStd(query.value(5)));
        file->set_last_update_time(toU64(query.value(6)));
        file->set_is_discribute(query.value(7).toLongLong() != 0);
        file->set_discribute_time(toU64(query.value(8)));
        file->set_download_count(toU32(query.value(9)));
    }
    return reply;
}
