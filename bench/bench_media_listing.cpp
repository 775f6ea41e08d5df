// Listing a media library of 10,000 uploaded files, each with its thumbnail.
//
//   bench_media_listing [rows=10000] [thumbnail bytes=8192] [rounds=11]

#include "helper_sql.h"

#include "manager_mediashow.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int thumbnailBytes = argc > 2 ? std::atoi(argv[2]) : 8192;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 11;

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();

    QByteArray thumbnail(thumbnailBytes, '\0');
    for (int i = 0; i < thumbnail.size(); ++i)
        thumbnail[i] = char(i * 31 + 7);
    // All rows go in through one callback with one prepared insert; the callback returns false at
    // the first failed exec, and a false result ends the program with exit code 1.
    const bool filled = sql->runInTransaction([&] {
        QSqlQuery insert = sql->newQuery();
        insert.prepare(QStringLiteral(
            "insert into T_Multimedia(media_name,media_type,media_md5,is_forbidden,is_upload_over,lastUpdateTime,"
            "discribute_terminal,is_discribute,discribute_time,thumbnail,download_count) "
            "values(?,?,?,0,1,?,?,1,?,?,0)"));
        // Each row binds seven positional values, one per placeholder in order; the other columns
        // are fixed in the SQL text.
        for (int i = 0; i < rows; ++i) {
            insert.addBindValue(QStringLiteral("展品视频-%1.mp4").arg(i));
            insert.addBindValue(i % 4 + 1);
            // Zero-padded to 32 characters so each row gets a distinct value, e.g. row 42 becomes
            // thirty zeros then "42".
            insert.addBindValue(QByteArray::number(i).rightJustified(32, '0'));
            insert.addBindValue(qint64(1700000000 + i));
            insert.addBindValue(QStringLiteral("3232235786,3232235787"));
            insert.addBindValue(qint64(1700000000));
            insert.addBindValue(thumbnail);
            if (!insert.exec())
                return false;
        }
        return true;
    });
    if (!filled)
        return 1;

    protobuf_Data::File_List request;
    request.set_select_type(0);
    std::vector<double> ms;
    size_t replyBytes = 0;
    // Round 0 is a warm-up whose time is dropped, so the default 11 rounds keep 10 timings.
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const protobuf_Data::File_List2 reply = sql->queryFileList(request);
        const double elapsed = double(timer.nsecsElapsed()) / 1e6;
        // A reply that does not list every inserted row ends the program with exit code 2.
        if (reply.file_array_size() != rows)
            return 2;
        // Only the last round's reply size is reported.
        replyBytes = reply.ByteSizeLong();
        if (round > 0)
            ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("media listing, %d rows with %d-byte thumbnails, median of %zu rounds\n", rows, thumbnailBytes,
                ms.size());
    // The median is the element at size/2 of the sorted timings; with 10 timings that is index 5,
    // the upper of the two middle values.
    std::printf("  queryFileList   %8.2f ms (min %.2f, max %.2f), reply %.1f MiB\n", ms[ms.size() / 2], ms.front(),
                ms.back(), double(replyBytes) / (1024.0 * 1024.0));
    return 0;
}
