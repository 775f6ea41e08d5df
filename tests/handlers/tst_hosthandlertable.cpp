// The host's whole handler table over a real connection: every type answered (or not) as its
// handler says when its request does not parse, each right behind a heartbeat answered 200 so a
// path that forgets to set its own status shows up as a stale 200.
#include "handler_fixture.h"

#include "basemessage.h"

#include "manager_mediashow.pb.h"

#include <utility>

using namespace handlerfixture;

namespace {

// kTerminal is registered when the host starts; kStranger is not and gets fresh connections.
const QString kTerminal = QStringLiteral("127.0.0.2");  // registered; the table's client
const QString kStranger = QStringLiteral("127.0.0.9");
// Given to kTerminal at start; every reply's word and both host-side masks must still equal it
// after each request.
constexpr quint64 kMask = 0x30F;

const QString k402 = QStringLiteral("服务器端消息格式服务器解释出错！");
const QString k500 = QStringLiteral("服务器端新增数据存储失败！");

// What one request type must produce when its body does not parse: whether any reply frame comes,
// its status and payload, and the log rows written.
struct TableRow
{
    const char* name;
    quint32 type;
    bool answered;
    quint16 status;
    QByteArray payload;
    QStringList rows;  // "tag|code|text"
};

// One line per request type of the host's table, plus a type it lacks. A handler issue that adds
// types to the table adds their lines here; everyTypeHasARow() fails until it does.
QVector<TableRow> tableRows()
{
    // The configuration backup's reply carries only the sender's numeric address.
    protobuf_Data::Config_Upload2 peer;
    peer.set_ipv4(ipv4(kTerminal));
    // Read when the rows are built, so the restore row expects whatever the terminal table holds
    // at that moment, even though the reply status is 402.
    const protobuf_Data::Terminal_Config1 storedTerminals = Helper_Sql::instance()->selectTerminalConfigs(QString());
    // Rows with answered false expect no frame at all, and their status and payload are unused; an
    // empty log list means no row may be written.
    return {
        {"hello", 0x30010001, true, 402, {}, {logRow("Msg_TM_Active", 402, k402)}},
        {"configuration backup, stored whole", 0x30010002, true, 200, bytes(peer),
         {logRow("Msg_TM_Bak_Config", 200, QStringLiteral("成功备份智能终端配置数据！"))}},
        {"base restore", 0x30010003, false, 0, {}, {logRow("Msg_Restore_TM_BaseConfig", 402, k402)}},
        {"forward restore", 0x30010004, false, 0, {}, {logRow("Msg_Restore_TM_SerialConfig", 402, k402)}},
        {"keyboard restore", 0x30010005, false, 0, {}, {logRow("Msg_Restore_TM_KeyboadConfig", 402, k402)}},
        {"mouse restore", 0x30010006, false, 0, {}, {logRow("Msg_Restore_TM_MouseConfig", 402, k402)}},
        {"PPT list", 0x30010007, true, 402, {}, {logRow("Msg_TM_Files", 402, k402)}},
        {"video list", 0x30010008, true, 402, {}, {logRow("Msg_TM_Files", 402, k402)}},
        {"picture list", 0x30010009, true, 402, {}, {logRow("Msg_TM_Files", 402, k402)}},
        {"RAR list", 0x3001000a, true, 402, {}, {logRow("Msg_TM_Files", 402, k402)}},
        {"PPT download", 0x3001000b, true, 402, {}, {logRow("Msg_TM_Download", 402, k402)}},
        {"video download", 0x3001000c, true, 402, {}, {logRow("Msg_TM_Download", 402, k402)}},
        {"picture download", 0x3001000d, true, 402, {}, {logRow("Msg_TM_Download", 402, k402)}},
        {"RAR download", 0x3001000e, true, 402, {}, {logRow("Msg_TM_Download", 402, k402)}},
        {"status report", 0x3001000f, false, 0, {}, {}},
        {"backup download", 0x30020001, true, 402, {}, {}},
        {"base update", 0x30020002, true, 500, {}, {logRow("Msg_Bak_TM_BaseConfig", 500, k500)}},
        {"forward update", 0x30020003, true, 500, {}, {logRow("Msg_Bak_TM_SerialConfig", 500, k500)}},
        {"keyboard update", 0x30020004, true, 500, {}, {logRow("Msg_Bak_TM_KeyboadConfig", 500, k500)}},
        {"mouse update", 0x30020005, true, 500, {}, {logRow("Msg_Bak_TM_MouseConfig", 500, k500)}},
        {"initialisation list", 0x30020006, true, 402, {}, {logRow("Msg_TM_Initilization", 402, k402)}},
        {"media registration", 0x30030001, true, 402, {}, {logRow("Msg_Check_File", 402, k402)}},
        {"media upload, no row", 0x30030002, true, 402, {}, {}},
        {"media listing", 0x30030003, true, 402, {}, {logRow("Msg_List_Media_File", 402, k402)}},
        {"media distribution", 0x30030004, true, 402, {}, {logRow("Msg_Update_Multimedia", 402, k402)}},
        {"media forbidding", 0x30030005, true, 402, {}, {logRow("Msg_Forbidden_File", 402, k402)}},
        {"media deletion", 0x30030006, true, 402, {}, {logRow("Msg_Delete_File", 402, k402)}},
        {"settings backup", 0x4001000a, true, 402, {}, {logRow("Msg_Bak_ZQV", 402, k402)}},
        {"terminal backup", 0x4001000b, true, 402, {}, {logRow("Msg_Bak_Terminal", 402, k402)}},
        {"switch backup", 0x4001000c, true, 402, {}, {logRow("Msg_Bak_Switch", 402, k402)}},
        {"settings restore", 0x4001000d, true, 402, {}, {logRow("Msg_Restore_ZQV", 402, k402)}},
        {"terminal restore, the table read first", 0x4001000e, true, 402, bytes(storedTerminals),
         {logRow("Msg_Restore_Terminal", 402, k402)}},
        {"switch restore", 0x4001000f, true, 402, {}, {logRow("Msg_Restore_Switch", 402, k402)}},
        {"schedule backup", 0x40010031, true, 402, hex("0a 01 30"), {logRow("Msg_Bak_Timer_Contrl", 402, k402)}},
        {"schedule restore, no row", 0x40010032, true, 402, hex("0a 01 30"), {}},
        {"log-in", 0x50010001, false, 0, {}, {}},
        {"page generation", 0x50040001, true, 402, {}, {logRow("Msg_Develope_App", 402, k402)}},
        {"page backup", 0x50040002, true, 402, hex("0a 01 30"), {logRow("Msg_Bak_Page", 402, k402)}},
        {"button backup", 0x50040003, true, 402, hex("0a 01 30"), {logRow("Msg_Bak_Button", 402, k402)}},
        {"image backup", 0x50040004, true, 402, {}, {logRow("Msg_Bak_Image", 402, k402)}},
        {"page restore", 0x50041002, true, 402, {}, {logRow("Msg_Restore_Page", 402, k402)}},
        {"button restore", 0x50041003, true, 402, {}, {logRow("Msg_Restore_Button", 402, k402)}},
        {"image restore", 0x50041004, true, 402, {}, {logRow("Msg_Restore_Image", 402, k402)}},
        {"terminal status list", 0x50050005, true, 402, {}, {logRow("Msg_Status_Terminal", 402, k402)}},
        {"switch status list", 0x50050006, true, 402, {}, {logRow("Msg_Status_Switch", 402, k402)}},
        {"type outside the table", 0x30010010, false, 0, {}, {}},
    };
}

// The order in which a connection creates its handlers, recorded by factories that stand in for
// the table's own: factory I records its type, then makes the handler of line I.
QVector<quint32> g_created;
// Saved so each recording factory can hand off to the real factory at the same line.
QVector<Tcp_MessagePush_Session::HandlerEntry> g_realTable;

// One instantiation per line index, since the factory receives only the session and the type and
// has no other way to know its line.
template <int I>
BaseMessage* recordingCreate(Tcp_MessagePush_Session* session, int type)
{
    g_created << quint32(type);
    return g_realTable.at(I).create(session, type);
}

// Expands to one recording factory per index in the sequence.
template <int... I>
QVector<Tcp_MessagePush_Session::HandlerFactory> recordingFactories(std::integer_sequence<int, I...>)
{
    return {&recordingCreate<I>...};
}

}  // namespace

class TestHostHandlerTable : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    Client* m_tableClient = nullptr;

private slots:
    void initTestCase()
    {
        // The third value is the terminal's mask; the user name given here is the one the log rows
        // carry.
        QVERIFY(m_host.start({{kTerminal, QStringLiteral("展台二"), kMask}}, QStringLiteral("值班员甲")));
    }

    void cleanupTestCase() { delete m_tableClient; }

    // Every line of the table makes one handler of its own type on each connection.
    void eachConnectionGetsOneHandlerPerType()
    {
        // An unregistered address still gets a full set of handlers, so creating them does not
        // depend on registration.
        Client client(kStranger);
        QVERIFY(client.connected());
        Tcp_MessagePush_Session* session = nullptr;
        // Waits for the host side of the connection to appear.
        QTRY_VERIFY((session = client.session()));
        const auto& table = HostHandlerTable::entries();
        // Equal sizes together with the per-type lookups below mean no type appears twice in the
        // table.
        QCOMPARE(session->handlers().size(), table.size());
        for (const Tcp_MessagePush_Session::HandlerEntry& entry : table) {
            BaseMessage* handler = session->handlers().value(entry.type);
            QVERIFY(handler);
            QCOMPARE(quint32(handler->type()), entry.type);
            QCOMPARE(handler->session(), session);
        }
    }

    // The table's order is the order of creation on each connection.
    void handlersAreCreatedInTableOrder()
    {
        // Table order, not sorted: for instance 0x50040004 comes before 0x50040003, and the 0x4001
        // types come last.
        const QVector<quint32> expected = {
            0x30010001, 0x30010002, 0x30010003, 0x30010004, 0x30010005, 0x30010006, 0x30010007, 0x30010008,
            0x30010009, 0x3001000a, 0x3001000b, 0x3001000c, 0x3001000d, 0x3001000e, 0x3001000f, 0x30020001,
            0x30020002, 0x30020003, 0x30020004, 0x30020005, 0x30020006, 0x30030001, 0x30030002, 0x30030003,
            0x30030004, 0x30030005, 0x30030006, 0x50010001, 0x50040001, 0x50040004, 0x50041004, 0x50040003,
            0x50041003, 0x50040002, 0x50041002, 0x50050005, 0x50050006, 0x4001000d, 0x4001000e, 0x4001000f,
            0x4001000a, 0x4001000b, 0x4001000c, 0x40010031, 0x40010032,
        };
        g_realTable = HostHandlerTable::entries();
        // 64 factories are generated, so the table may have at most 64 lines.
        const auto factories = recordingFactories(std::make_integer_sequence<int, 64>());
        QVERIFY(g_realTable.size() <= factories.size());
        QVector<Tcp_MessagePush_Session::HandlerEntry> recording;
        for (int i = 0; i < g_realTable.size(); ++i)
            recording.append({g_realTable.at(i).type, factories.at(i)});
        // Installs the recording table for the one session created below.
        QVERIFY(Tcp_MessagePush_Session::setHandlerTable(recording));
        g_created.clear();
        {
            QTcpSocket socket;
            // Constructing the session is enough to run every factory once; the socket goes out of
            // scope at the brace.
            new Tcp_MessagePush_Session(&socket);
        }
        // Restored before the comparison, so a failing QCOMPARE, which returns early, does not
        // leave the recording table installed.
        QVERIFY(Tcp_MessagePush_Session::setHandlerTable(g_realTable));
        QCOMPARE(g_created, expected);
    }

    void everyTypeHasARow()
    {
        // Types are collected from the expectation rows; each type in the host's table must appear
        // among them.
        QSet<quint32> covered;
        for (const TableRow& r : tableRows())
            covered.insert(r.type);
        for (const Tcp_MessagePush_Session::HandlerEntry& entry : HostHandlerTable::entries())
            QVERIFY2(covered.contains(entry.type), qPrintable(QString::number(entry.type, 16)));
    }

    void wholeTable_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<quint16>("status");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("rows");
        // Each row is named by its type as eight hex digits followed by its description.
        for (const TableRow& r : tableRows())
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(r.type, 8, 16, QLatin1Char('0')).arg(QLatin1String(r.name))))
                << r.type << r.answered << r.status << r.payload << r.rows;
    }
    // All rows share one connection from a registered terminal, as a terminal's link would.
    void wholeTable()
    {
        QFETCH(quint32, type);
        QFETCH(bool, answered);
        QFETCH(quint16, status);
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, rows);

        // Created on the first row and reused by every later one, so all rows share one
        // connection.
        if (!m_tableClient)
            m_tableClient = new Client(kTerminal);
        QVERIFY(m_tableClient->connected());
        // The heartbeat is answered 200 with the terminal's mask in its word.
        const Reply beat = m_tableClient->heartbeat();
        QCOMPARE(beat.status, quint16(200));
        QCOMPARE(beat.word, quint32(kMask));

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // Every type is sent the same one-byte body.
        const QList<Reply> got = m_tableClient->exchange(type, hex("ff"));
        QCOMPARE(got.size(), answered ? 1 : 0);
        if (answered) {
            QCOMPARE(got.first().type, type);
            QCOMPARE(got.first().status, status);
            QCOMPARE(got.first().payload.toHex(' '), payload.toHex(' '));
            QCOMPARE(got.first().word, quint32(kMask));
        }
        QCOMPARE(Host::briefLogsAfter(mark, since), rows);
        // Neither mask may change as a result of the request.
        QCOMPARE(m_host.recordMask(kTerminal), kMask);
        QCOMPARE(m_host.rowMask(kTerminal), kMask);
    }

    // The frame byte for byte on a fresh connection: nothing has set its word yet.
    void rejectedStatusListExactly()
    {
        // A new connection from kStranger; the header comment explains why the expected frame is
        // fixed.
        Client client(kStranger);
        QVERIFY(client.connected());
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        client.send(0x50050005, hex("ff"), 1);
        const QByteArray expected = hex("05 00 05 50 01 00 00 00 00 00 00 00 92 01 00 00 00 00 01 00 00 00 00 00 "
                                        "00 00 05 00 05 50");
        QByteArray received;
        // Reads accumulate until at least the expected length has arrived.
        QTRY_VERIFY((received += client.socket().readAll()).size() >= expected.size());
        QCOMPARE(received.toHex(' '), expected.toHex(' '));

        const QList<LogRow> logs = Host::logsAfter(mark);
        QCOMPARE(logs.size(), 1);
        QCOMPARE(logs.first().brief(), logRow("Msg_Status_Terminal", 402, k402));
        // Log rows carry the user name the host was started with.
        QCOMPARE(logs.first().user, QStringLiteral("值班员甲"));
        QVERIFY(logs.first().time >= since && logs.first().time <= QDateTime::currentSecsSinceEpoch());
    }
};

QTEST_GUILESS_MAIN(TestHostHandlerTable)
#include "tst_hosthandlertable.moc"
