// Requests that store and log: forward-configuration updates with a 1 KiB command list, answered
// by the host's message server and handler, beside a bare server in the same process that takes
// the same frames with the same reader and does the same work per request with the plain SQLite
// C API (statements prepared once, the same journal settings): parse the request, store it in
// the terminal's row, write the terminal's pending-update mask, insert the operation row, reply.
// Both servers run on the main thread's event loop; the load comes from a separate thread over
// plain blocking sockets, each connection strictly one request, then its reply.
//
//   bench_handlers [seconds per measurement, default 0.5] [rounds, default 15] 2>/dev/null
//
// The two servers take turns, round by round, and each round's ratio pairs the two runs next to
// each other, so a machine whose speed drifts still gives a fair ratio. For timing whole
// processes from outside, one server alone answers a fixed number of requests:
//
//   bench_handlers host|capi <requests> <connections> 2>/dev/null
//
// The handler writes its receipt line to stderr as the running host does; redirect it.

#include "bare_frame_server.h"
#include "bench_sockets.h"
#include "framecodec.h"
#include "helper_sql.h"
#include "hosthandlertable.h"
#include "message_io.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace benchsockets;

constexpr quint16 kServerPort = 47125;
constexpr quint16 kBaselinePort = 47126;
constexpr quint32 kForwardUpdate = 0x30020003;
constexpr int kTerminals = 16;
constexpr quint32 kFirstTerminal = 0x0A000001;  // 10.0.0.1

void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// ---- the baseline: the same rows through the C API, nothing else ----
class CApiWork
{
public:
    CApiWork(const QString& file, const QString& terminalTable, const QString& logTable)
    {
        check(sqlite3_open(file.toUtf8().constData(), &m_db), m_db, "open");
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec(terminalTable.toUtf8().constData());
        exec(logTable.toUtf8().constData());
        for (int i = 0; i < kTerminals; ++i)
            exec(QStringLiteral("insert into T_Terminal(terminal_name,ipv4,update_id_array) values('t%1',%2,0)")
                     .arg(i)
                     .arg(kFirstTerminal + quint32(i))
                     .toUtf8()
                     .constData());
        prepare(&m_store, "update T_Terminal set config_forward=?,lastUpdateTime=? where ipv4=?");
        prepare(&m_mask, "update T_Terminal set update_id_array=? where ipv4=?");
        prepare(&m_log, "insert into T_Log(operator_name,user_name,tip_message,message_code,operator_time) "
                        "values(?,?,?,?,?)");
    }
    CApiWork(const CApiWork&) = delete;
    CApiWork& operator=(const CApiWork&) = delete;
    ~CApiWork()
    {
        sqlite3_finalize(m_store);
        sqlite3_finalize(m_mask);
        sqlite3_finalize(m_log);
        sqlite3_close(m_db);
    }

    void answer(QTcpSocket* socket, const FrameCodec::Frame& frame)
    {
        if (frame.type != kForwardUpdate)
            return;
        protobuf_Data::Forward_Control_Update2 request;
        quint16 status = 500;
        if (MessageIo::parse(request, frame.payload, frame.length)) {
            store(frame, request.ipv4());
            status = 200;
        }
        protobuf_Data::Forward_Control_Update reply;
        reply.set_ipv4(request.ipv4());
        const QByteArray body = MessageIo::toBytes(reply);
        QByteArray bytes;
        FrameCodec::appendReplyFrame(bytes, frame.type, frame.seq, 0, status, body.constData(), body.size());
        socket->write(bytes);
    }

private:
    void exec(const char* sql) { check(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), m_db, sql); }
    void prepare(sqlite3_stmt** statement, const char* sql)
    {
        check(sqlite3_prepare_v2(m_db, sql, -1, statement, nullptr), m_db, sql);
    }
    void step(sqlite3_stmt* statement)
    {
        check(sqlite3_step(statement), m_db, "step");
        sqlite3_reset(statement);
    }

    // The configuration column, the mask and the operation row, each its own transaction.
    void store(const FrameCodec::Frame& frame, quint32 terminal)
    {
        const sqlite3_int64 now = QDateTime::currentSecsSinceEpoch();
        sqlite3_bind_blob(m_store, 1, frame.payload, int(frame.length), SQLITE_STATIC);
        sqlite3_bind_int64(m_store, 2, now);
        sqlite3_bind_int64(m_store, 3, terminal);
        step(m_store);
        quint32& mask = m_masks[terminal];
        mask |= 0x200;
        sqlite3_bind_int64(m_mask, 1, mask);
        sqlite3_bind_int64(m_mask, 2, terminal);
        step(m_mask);
        static const QByteArray tag("Msg_Bak_TM_SerialConfig");
        static const QByteArray user("admin");
        static const QByteArray tip = QStringLiteral("成功备份智能终端串口指令配置数据！").toUtf8();
        sqlite3_bind_text(m_log, 1, tag.constData(), tag.size(), SQLITE_STATIC);
        sqlite3_bind_text(m_log, 2, user.constData(), user.size(), SQLITE_STATIC);
        sqlite3_bind_text(m_log, 3, tip.constData(), tip.size(), SQLITE_STATIC);
        sqlite3_bind_int(m_log, 4, 200);
        sqlite3_bind_int64(m_log, 5, now);
        step(m_log);
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_store = nullptr;
    sqlite3_stmt* m_mask = nullptr;
    sqlite3_stmt* m_log = nullptr;
    std::unordered_map<quint32, quint32> m_masks;
};

// ---- the load ----
using Clock = std::chrono::steady_clock;

// About 1 KiB of forward commands for one terminal.
QByteArray forwardUpdate(quint32 terminal, quint32 seq)
{
    protobuf_Data::Forward_Control_Update2 list;
    for (int i = 0; i < 8; ++i) {
        protobuf_Data::Forward_Control* item = list.add_forward_cmd_array();
        item->set_sn(quint32(i + 1));
        item->set_forward_name("投影机电源 " + std::to_string(i));
        item->set_function_number(0x19);
        item->set_tcp_adress("192.168.1.50");
        item->set_tcp_port(5000);
        item->set_forward_cmd("A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90");
        item->set_forward_cmd2("0102030405060708090A0B0C0D0E0F10");
        item->set_recieve_ascii_cmd("FWD" + std::to_string(1000 + i) + "##");
    }
    list.set_ipv4(terminal);
    return FrameCodec::requestFrame(FrameCodec::kNoSession, kForwardUpdate, seq, MessageIo::toBytes(list));
}

// Every connection updates its own terminal, one request at a time, until `seconds` have passed
// or `limit` replies have come. Replies per second.
double run(quint16 port, int connections, double seconds, long long limit = -1)
{
    std::vector<int> fds;
    std::vector<QByteArray> requests;
    std::vector<std::unique_ptr<FrameCodec::Reader>> readers;
    std::vector<pollfd> polls;
    for (int i = 0; i < connections; ++i) {
        fds.push_back(connectTo(port));
        requests.push_back(forwardUpdate(kFirstTerminal + quint32(i % kTerminals), quint32(i + 1)));
        readers.push_back(std::make_unique<FrameCodec::Reader>(FrameCodec::Kind::Reply));
        polls.push_back(pollfd{fds.back(), POLLIN, 0});
    }
    for (size_t i = 0; i < fds.size(); ++i)
        sendAll(fds[i], requests[i].constData(), size_t(requests[i].size()));

    std::vector<char> buffer(64 * 1024);
    long long answered = 0;
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && (limit < 0 || answered < limit)) {
        if (::poll(polls.data(), polls.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                std::fprintf(stderr, "connection closed\n");
                std::exit(1);
            }
            readers[i]->append(buffer.data(), size_t(n));
            FrameCodec::Frame frame;
            while (readers[i]->next(frame) == FrameCodec::Reader::Result::Complete) {
                if (frame.status != 200) {
                    std::fprintf(stderr, "status %u\n", frame.status);
                    std::exit(1);
                }
                if (++answered == limit)
                    break;  // the last one asked for: no more requests
                sendAll(fds[i], requests[i].constData(), size_t(requests[i].size()));
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        ::close(fd);
    // Let both servers see the close before the next measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return double(answered) / elapsed;
}

void load(double seconds, int rounds)
{
    std::printf("forward-configuration updates (1 KiB) per second\n");
    std::printf("%-40s %12s %12s %7s %7s %7s\n", "", "host", "C API", "ratio", "min", "max");
    for (const int connections : {1, 16}) {
        std::vector<double> server, baseline, ratios;
        run(kServerPort, connections, 0.3);  // warm-up
        run(kBaselinePort, connections, 0.3);
        for (int r = 0; r < rounds; ++r) {
            server.push_back(run(kServerPort, connections, seconds));
            baseline.push_back(run(kBaselinePort, connections, seconds));
            ratios.push_back(server.back() / baseline.back());
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%2d connection%-27s %12.0f %12.0f %7.2f %7.2f %7.2f\n", connections, connections > 1 ? "s" : "",
                    median(server), median(baseline), median(ratios), *low, *high);
    }
    std::printf("(ratio: host / C API, median of %d rounds of %.1f s)\n", rounds, seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool alone = mode == QLatin1String("host") || mode == QLatin1String("capi");
    const double seconds = !alone && argc > 1 ? std::atof(argv[1]) : 0.5;
    const int rounds = !alone && argc > 2 ? std::atoi(argv[2]) : 15;
    const long long requests = alone && argc > 2 ? std::atoll(argv[2]) : 0;
    const int connections = alone && argc > 3 ? std::atoi(argv[3]) : 1;

    QTemporaryDir dir;
    Helper_Sql::setAppDir(dir.path());
    Helper_Sql* sql = Helper_Sql::instance();
    sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0);
    protobuf_Data::Terminal_Config1 terminals;
    for (int i = 0; i < kTerminals; ++i) {
        protobuf_Data::Terminal_Config* terminal = terminals.add_terminal_array();
        const QHostAddress address(kFirstTerminal + quint32(i));
        terminal->set_terminal_name("t" + std::to_string(i));
        terminal->set_ipv4(kFirstTerminal + quint32(i));
        terminal->set_ipv4_adress(address.toString().toStdString());
    }
    if (!sql->replaceTerminalTable(terminals))
        return 1;
    SysEnvironment* env = SysEnvironment::instance();
    env->init(dir.path());
    env->setUser_Name(QStringLiteral("admin"));
    HostHandlerTable::install();
    Tcp_MessagePush_Server::setPort(kServerPort);
    Tcp_MessagePush_Server::instance();
    CApiWork work(dir.path() + QStringLiteral("/baseline.db"), sql->creationText(QStringLiteral("T_Terminal")),
                  sql->creationText(QStringLiteral("T_Log")));
    BareFrameServer baseline(kBaselinePort,
                             [&work](QTcpSocket* socket, const FrameCodec::Frame& frame) { work.answer(socket, frame); });

    std::thread driver([=] {
        if (alone)
            run(mode == QLatin1String("host") ? kServerPort : kBaselinePort, connections, 3600.0, requests);
        else
            load(seconds, rounds);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    const int result = app.exec();
    driver.join();
    return result;
}
