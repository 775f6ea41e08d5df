// Replacing a 1,000-row button table and reading it back through Helper_Sql, beside the same
// work done with the plain SQLite C API in one transaction, in the same run.
//
//   bench_button_table [rows=1000] [rounds=21]

#include "helper_sql.h"
#include "helper_sql_values.h"

#include "manager_center_control.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds `rows` buttons with every third one (i % 3 == 0, i = 0 included) given id 0 and the rest
// 100000 + i, so both insert paths are used; with 1000 rows that is 334 unkeyed and 666 keyed
// rows. Names hold non-ASCII text, positionX is negative until i reaches 43, and pageId runs 1 to
// 20.
protobuf_Data::Button_List makeButtons(int rows)
{
    protobuf_Data::Button_List list;
    for (int i = 0; i < rows; ++i) {
        protobuf_Data::Button_Config* b = list.add_button_array();
        b->set_buttonid(i % 3 == 0 ? 0 : quint32(100000 + i));
        b->set_bytetype(17);
        b->set_buttonname("展厅按钮 " + std::to_string(i));
        b->set_colorb(255);
        b->set_colorg(255);
        b->set_colorr(255);
        b->set_alphav(255);
        b->set_fontsize(18);
        b->set_image01_name("SW_Blue.png");
        b->set_image02_name("SW_Orange.png");
        b->set_positionx(i * 7 - 300);
        b->set_positiony(i * 3);
        b->set_sizeh(80);
        b->set_sizew(160);
        b->set_pageid(quint32(i % 20 + 1));
        b->set_pagename("设备控制");
        b->set_navigationpageid(0);
        b->set_navigationpagename("");
        b->set_tcp_ip("192.168.1.20");
        b->set_tcp_port(5000);
        b->set_tcp_cmd("A00101A2");
        b->set_udp_ip("192.168.1.99");
        b->set_udp_port(6123);
        b->set_udp_cmd("OPKG0101##");
        b->set_broadcastip("255.255.255.255");
        b->set_macarray("中控主机:aabbccddeeff");
        b->set_serial_baudrate(9600);
        b->set_updatetime(1700000000ull + quint64(i));
        b->set_image01_md5(std::string("0123456789abcdef0123456789abcdef"));
        // The explicit length of 4 keeps the leading zero byte; building it from the pointer alone
        // would yield an empty string, and the blob round trip would not be exercised.
        b->set_image02_md5(std::string("\x00\xff\x10\x20", 4));
    }
    return list;
}

// ---- the plain C API version of the same work ----

// The program's own creation text, so both sides build the same table.
std::string g_create;

// 37 column names, buttonId first; the bind order in insertRow and the column indices in the read
// loop both follow this order.
const char* const kColumns =
    "buttonId,byteType,buttonName,colorB,colorG,colorR,alphaV,fontSize,image01_name,image02_name,positionX,"
    "positionY,sizeH,sizeW,pageId,pageName,navigationPageId,navigationPageName,tcp_ip,tcp_port,tcp_cmd,udp_ip,"
    "udp_port,udp_cmd,multicast_ip,multicast_port,multicast_cmd,broadcastIP,macArray,bluetooth_adress,"
    "bluetooth_cmd,serial_adress,serial_baudrate,serial_cmd,image01_md5,image02_md5,lastUpdateTime";

// SQLITE_DONE and SQLITE_ROW count as success beside SQLITE_OK, so step results can be passed
// here; any other code prints the message and ends the process.
void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

void execRaw(sqlite3* db, const char* sql)
{
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// A NULL column yields an empty string; the length comes from sqlite3_column_bytes, so text
// holding zero bytes is kept whole.
std::string columnText(sqlite3_stmt* s, int i)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return text ? std::string(text, size_t(sqlite3_column_bytes(s, i))) : std::string();
}

std::string columnBlob(sqlite3_stmt* s, int i)
{
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, i));
    return blob ? std::string(blob, size_t(sqlite3_column_bytes(s, i))) : std::string();
}

// In one transaction, drops and recreates T_Button, inserts every row, and commits; then reads all
// rows back ordered by pageId into a new list for comparison with Helper_Sql's result.
protobuf_Data::Button_List rawReplaceAndRead(sqlite3* db, const protobuf_Data::Button_List& list)
{
    execRaw(db, "BEGIN");
    execRaw(db, "DROP TABLE T_Button");
    execRaw(db, g_create.c_str());
    // Yields 37 comma-separated placeholders; the unkeyed statement drops the leading "?," (36
    // left) and skips "buttonId," in the column list, so the table supplies the id.
    std::string placeholders;
    for (int i = 0; i < 37; ++i)
        placeholders += i ? ",?" : "?";
    sqlite3_stmt* keyed = nullptr;
    sqlite3_stmt* unkeyed = nullptr;
    check(sqlite3_prepare_v2(db, (std::string("INSERT INTO T_Button (") + kColumns + ") VALUES (" + placeholders + ")").c_str(),
                             -1, &keyed, nullptr), db, "prepare keyed");
    check(sqlite3_prepare_v2(db, (std::string("INSERT INTO T_Button (") + (std::strchr(kColumns, ',') + 1) + ") VALUES (" +
                                  placeholders.substr(2) + ")").c_str(),
                             -1, &unkeyed, nullptr), db, "prepare unkeyed");
    // Keyed rows first, then the rest, as the program inserts them.
    const auto insertRow = [&](const protobuf_Data::Button_Config& b) {
        // A zero id selects the unkeyed statement and its bind sequence starts at parameter 1 with
        // byteType, which stays one position behind the keyed sequence.
        sqlite3_stmt* s = b.buttonid() ? keyed : unkeyed;
        int p = 1;
        auto i64 = [&](sqlite3_int64 v) { sqlite3_bind_int64(s, p++, v); };
        // SQLITE_STATIC is enough because the strings belong to `b`, which outlives the step that
        // uses them.
        auto txt = [&](const std::string& v) { sqlite3_bind_text(s, p++, v.data(), int(v.size()), SQLITE_STATIC); };
        auto blb = [&](const std::string& v) { sqlite3_bind_blob(s, p++, v.data(), int(v.size()), SQLITE_STATIC); };
        if (b.buttonid())
            i64(b.buttonid());
        i64(b.bytetype()); txt(b.buttonname()); i64(b.colorb()); i64(b.colorg()); i64(b.colorr());
        i64(b.alphav()); i64(b.fontsize()); txt(b.image01_name()); txt(b.image02_name());
        i64(b.positionx()); i64(b.positiony()); i64(b.sizeh()); i64(b.sizew()); i64(b.pageid());
        txt(b.pagename()); i64(b.navigationpageid()); txt(b.navigationpagename()); txt(b.tcp_ip());
        i64(b.tcp_port()); txt(b.tcp_cmd()); txt(b.udp_ip()); i64(b.udp_port()); txt(b.udp_cmd());
        txt(b.multicast_ip()); i64(b.multicast_port()); txt(b.multicast_cmd()); txt(b.broadcastip());
        txt(b.macarray()); txt(b.bluetooth_address()); txt(b.bluetooth_cmd()); txt(b.serial_address());
        i64(b.serial_baudrate()); txt(b.serial_cmd()); blb(b.image01_md5()); blb(b.image02_md5());
        i64(sqlite3_int64(b.updatetime()));
        check(sqlite3_step(s), db, "insert");
        // Reset lets the same prepared statement take the next row; each row binds every parameter
        // again, so no earlier value carries over.
        sqlite3_reset(s);
        return true;
    };
    // The predicate marks nonzero ids as keyed, so rows with their own ids go in before the table
    // assigns ids to the rest.
    sqlvalue::insertKeyedFirst(
        list.button_array(), [](const protobuf_Data::Button_Config& b) { return b.buttonid() != 0; }, insertRow);
    sqlite3_finalize(keyed);
    sqlite3_finalize(unkeyed);
    execRaw(db, "COMMIT");

    protobuf_Data::Button_List read;
    sqlite3_stmt* s = nullptr;
    // Table names are case-insensitive in SQLite, so T_button reads the table created as T_Button.
    check(sqlite3_prepare_v2(db, (std::string("select ") + kColumns + " from T_button order by pageId").c_str(), -1, &s,
                             nullptr), db, "prepare select");
    while (sqlite3_step(s) == SQLITE_ROW) {
        protobuf_Data::Button_Config* b = read.add_button_array();
        // Integer columns come back as 64-bit values and are cut to 32 bits; positions use qint32
        // instead, so negative x values survive the round trip.
        auto u = [&](int i) { return quint32(sqlite3_column_int64(s, i)); };
        b->set_buttonid(u(0)); b->set_bytetype(u(1)); b->set_buttonname(columnText(s, 2));
        b->set_colorb(u(3)); b->set_colorg(u(4)); b->set_colorr(u(5)); b->set_alphav(u(6)); b->set_fontsize(u(7));
        b->set_image01_name(columnText(s, 8)); b->set_image02_name(columnText(s, 9));
        b->set_positionx(qint32(sqlite3_column_int64(s, 10))); b->set_positiony(qint32(sqlite3_column_int64(s, 11)));
        b->set_sizeh(u(12)); b->set_sizew(u(13)); b->set_pageid(u(14)); b->set_pagename(columnText(s, 15));
        b->set_navigationpageid(u(16)); b->set_navigationpagename(columnText(s, 17)); b->set_tcp_ip(columnText(s, 18));
        b->set_tcp_port(u(19)); b->set_tcp_cmd(columnText(s, 20)); b->set_udp_ip(columnText(s, 21));
        b->set_udp_port(u(22)); b->set_udp_cmd(columnText(s, 23)); b->set_multicast_ip(columnText(s, 24));
        b->set_multicast_port(u(25)); b->set_multicast_cmd(columnText(s, 26)); b->set_broadcastip(columnText(s, 27));
        b->set_macarray(columnText(s, 28)); b->set_bluetooth_address(columnText(s, 29));
        b->set_bluetooth_cmd(columnText(s, 30)); b->set_serial_address(columnText(s, 31));
        b->set_serial_baudrate(u(32)); b->set_serial_cmd(columnText(s, 33)); b->set_image01_md5(columnBlob(s, 34));
        b->set_image02_md5(columnBlob(s, 35)); b->set_updatetime(quint64(sqlite3_column_int64(s, 36)));
    }
    sqlite3_finalize(s);
    return read;
}

// Takes a copy, sorts it and returns the middle element; for an even count this is the upper of
// the two middle values, e.g. 20 values give index 10.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();
    // Both sides use the table text Helper_Sql itself uses, so the raw table has the same columns,
    // types and keys.
    g_create = sql->creationText(QStringLiteral("T_Button")).toStdString();

    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path() + QStringLiteral("/raw.db")).toUtf8().constData(), &db) != SQLITE_OK)
        return 1;
    // The same journal settings as the program's own connection.
    execRaw(db, "PRAGMA journal_mode=WAL");
    execRaw(db, "PRAGMA synchronous=NORMAL");
    // Creates the table once up front so the DROP TABLE at the start of each raw round finds it.
    execRaw(db, g_create.c_str());

    const protobuf_Data::Button_List list = makeButtons(rows);
    std::vector<double> helperMs;
    std::vector<double> rawMs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // A failed replace ends the run with exit code 2 before any timing is recorded.
        if (!sql->replaceButtonTable(list))
            return 2;
        // The Helper_Sql time covers both the replace and the read back, matching what
        // rawReplaceAndRead does.
        const protobuf_Data::Button_List viaHelper = sql->selectButtons();
        const double helper = double(timer.nsecsElapsed()) / 1e6;

        timer.restart();
        const protobuf_Data::Button_List viaRaw = rawReplaceAndRead(db, list);
        const double raw = double(timer.nsecsElapsed()) / 1e6;

        // Both results must have exactly `rows` entries and serialize to identical bytes, so they
        // must match in row order as well as content; otherwise exit code 3.
        if (viaHelper.button_array_size() != rows || viaHelper.SerializeAsString() != viaRaw.SerializeAsString()) {
            std::fprintf(stderr, "results differ\n");
            return 3;
        }
        // Round 0 is timed and checked but not recorded, so 21 rounds give medians over 20.
        if (round == 0)
            continue;  // warm-up
        helperMs.push_back(helper);
        rawMs.push_back(raw);
        // Per-round ratio of Helper_Sql time to raw time; above 1 means Helper_Sql was slower in
        // that round.
        ratios.push_back(helper / raw);
    }
    sqlite3_close(db);
    std::printf("button table, %d rows, replace + read back, median of %zu rounds\n", rows, helperMs.size());
    std::printf("  Helper_Sql      %8.2f ms\n", median(helperMs));
    std::printf("  SQLite C API    %8.2f ms\n", median(rawMs));
    // Beside the median, the smallest and largest per-round ratios show how much the rounds
    // varied.
    std::printf("  ratio           %8.2f (min %.2f, max %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
