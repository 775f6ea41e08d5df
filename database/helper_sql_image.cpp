/*
 * Keeps image files in T_Image. Each row holds a name, MD5 bytes, a type, the image bytes and an
 * update time. Inserts go through a KeyedInsert that holds two statements: one writes the image's
 * own sn and the other lets the database choose the key. A single insert writes the chosen key
 * back into the image. Replacing the table recreates it and inserts every image in one
 * transaction. Lookups and deletes select rows by the MD5 bytes.
 */
#include "helper_sql.h"

#include "helper_sql_values.h"

#include "manager_center_control.pb.h"

using namespace sqlvalue;

namespace {

const char* const kImageSelectFailure = "Error: Fail to select value from T_Image.";

// On success *assignedSn is the database's key for an image that carried 0, else unchanged.
bool insertImageWith(KeyedInsert& inserts, const protobuf_Data::Image_File& image, quint32* assignedSn)
{
    // An sn of 0 means the image has no key. For example, sn 7 uses the keyed statement and binds
    // :sn=7, while sn 0 uses the other statement and takes the database's key.
    const bool keyed = image.sn() != 0;
    QSqlQuery& query = inserts.query(keyed);
    if (keyed)
        query.bindValue(QStringLiteral(":sn"), u32(image.sn()));
    query.bindValue(QStringLiteral(":image_name"), text(image.image_name()));
    query.bindValue(QStringLiteral(":image_md5"), blob(image.image_md5()));
    query.bindValue(QStringLiteral(":image_type"), i32(image.image_type()));
    query.bindValue(QStringLiteral(":image_bytes"), blob(image.image_bytes()));
    query.bindValue(QStringLiteral(":lastUpdateTime"), u64(image.lastupdatetime()));
    if (!execOrLog(query, "Error: Fail to insert into T_Image."))
        return false;
    // assignedSn may be null, as it is during a table replace, where the new keys are not needed.
    if (!keyed && assignedSn)
        *assignedSn = toU32(query.lastInsertId());
    return true;
}

KeyedInsert imageInserts(Helper_Sql& sql)
{
    // The first text binds :sn and the second leaves it out, and query(keyed) chooses between
    // them.
    return KeyedInsert(sql,
        QStringLiteral("INSERT INTO [T_Image]([sn],[image_name],[image_md5],[image_type],[image_bytes],[lastUpdateTime]) "
                       "VALUES (:sn,:image_name,:image_md5,:image_type,:image_bytes,:lastUpdateTime)"),
        QStringLiteral("INSERT INTO T_Image(image_name,image_md5,image_type,image_bytes,lastUpdateTime) "
                       "VALUES (:image_name,:image_md5,:image_type,:image_bytes,:lastUpdateTime)"));
}

}

bool Helper_Sql::insertImage(protobuf_Data::Image_File& image)
{
    Lock lock;
    KeyedInsert inserts = imageInserts(*this);
    // sn starts as the image's own value because insertImageWith leaves it unchanged for a keyed
    // image, so set_sn rewrites the same number.
    quint32 sn = image.sn();
    if (!insertImageWith(inserts, image, &sn))
        return false;
    image.set_sn(sn);
    return true;
}

bool Helper_Sql::deleteImage(const QByteArray& md5)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("Delete From [T_Image] Where [image_md5]=:image_md5"));
    query.bindValue(QStringLiteral(":image_md5"), nonNull(md5));
    return execOrLog(query, "Error: Fail to delete from T_Image.");
}

protobuf_Data::Bak_Image1 Helper_Sql::selectImages()
{
    Lock lock;
    protobuf_Data::Bak_Image1 images;
    QSqlQuery query = newQuery();
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "Select [sn], [image_name],[image_md5],[image_type],[image_bytes],[lastUpdateTime] From [T_Image]"))) {
        logFailure(kImageSelectFailure, query);
        // On failure the reply is an empty message, which looks the same as an empty table.
        return images;
    }
    while (query.next()) {
        protobuf_Data::Image_File* image = images.add_image_array();
        image->set_sn(toU32(query.value(0)));
        image->set_image_name(utf8(query.value(1)));
        image->set_image_md5(toStd(query.value(2)));
        image->set_image_type(toI32(query.value(3)));
        image->set_image_bytes(toStd(query.value(4)));
        image->set_lastupdatetime(toU64(query.value(5)));
    }
    return images;
}

// The result is a yes or no despite the name: true only when the query succeeds and at least one
// row has this MD5.
bool Helper_Sql::countImagesByMd5(const QByteArray& md5)
{
    Lock lock;
    QSqlQuery query = newQuery();
    query.prepare(QStringLiteral("Select count(*) From [T_Image] Where [image_md5]=:image_md5"));
    query.bindValue(QStringLiteral(":image_md5"), nonNull(md5));
    if (!execOrLog(query, kImageSelectFailure))
        return false;
    return query.next() && query.value(0).toLongLong() > 0;
}

bool Helper_Sql::recreateImageTable()
{
    return recreateTable(QStringLiteral("T_Image"));
}

bool Helper_Sql::replaceImageTable(const protobuf_Data::Bak_Image1& images)
{
    return runInTransaction([&] {
        if (!recreateImageTable())
            return false;
        KeyedInsert inserts = imageInserts(*this);
        // The predicate marks images that carry their own sn, and each insert passes nullptr
        // because no assigned key is reported back.
        return insertKeyedFirst(
            images.image_array(), [](const protobuf_Data::Image_File& image) { return image.sn() != 0; },
            [&](const protobuf_Data::Image_File& image) { return insertImageWith(inserts, image, nullptr); });
    });
}
