// The internet link's ten reply handlers, its status answers, remote commands and the backup
// and restore round trip, against a fake internet server on loopback.

#include "fake_internet_server.h"
#include "function_message.h"
#include "helper_message_push.h"
#include "helper_sql.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"

#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include "frame_bytes.h"

#include <algorithm>
#include <memory>

namespace {

using framebytes::le32;
using framebytes::le64;
using framebytes::adler32Reference;

// Session id that sessionId() reports while no login reply has been applied. The tests compare
// against it to show a handler left the session alone, and it leads every frame the link sends
// before a login.
constexpr quint64 kNoSession = Q_UINT64_C(0x1a2b3c4d5e6f0d0a);

// Serialises any protobuf message through std::string into the bytes that the handlers take as
// payloads. The byte-for-byte checks also use it as their reference.
template <class Message>
QByteArray bytesOf(const Message& message)
{
    return QByteArray::fromStdString(message.SerializeAsString());
}

// Protobuf base-128 varint: seven bits at a time, low bits first, with the high bit set on every
// byte but the last. For 300: 300 & 0x7f = 0x2C and 2 remains, so 0xAC is written, then 0x02. The
// do-while still writes one 0x00 byte for zero.
QByteArray varint(quint64 value)
{
    QByteArray out;
    do {
        quint8 byte = value & 0x7f;
        value >>= 7;
        if (value)
            byte |= 0x80;
        out.append(char(byte));
    } while (value);
    return out;
}

// One length-delimited protobuf field: the tag number << 3 | 2, then the byte count as a varint,
// then the bytes. field(2, "ab") gives 0x12 0x02 'a' 'b'.
QByteArray field(int number, const QByteArray& bytes)
{
    return varint(quint64(number) << 3 | 2) + varint(quint64(bytes.size())) + bytes;
}

// The four columns of one T_Log row. The defaults (sn 0, empty strings) are what lastLogRow
// returns when the table is empty.
struct LogRow
{
    int sn = 0;
    QString operatorName;
    QString tip;
    QString code;
};

// The highest sn counts as the newest row, so each check reads whatever the last handler call
// wrote.
LogRow lastLogRow()
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.exec(QStringLiteral("select sn, operator_name, tip_message, message_code from T_Log order by sn desc limit 1"));
    if (!query.next())
        return {};
    return {query.value(0).toInt(), query.value(1).toString(), query.value(2).toString(), query.value(3).toString()};
}

// Gives -1 when the query yields no row, so a failed count never equals a real one.
int logCount()
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.exec(QStringLiteral("select count(*) from T_Log"));
    return query.next() ? query.value(0).toInt() : -1;
}

// Linear search of the handler table by message type. It returns nullptr for an unknown type,
// which call() turns into a test failure.
Function_Message::Handler handlerFor(quint32 type)
{
    for (const Function_Message::Entry& entry : Function_Message::handlerTable())
        if (entry.type == type)
            return entry.handler;
    return nullptr;
}

// A login reply whose centre-control list names SW-1, the software id init() sets, with session
// 77. successWritesItsRow expects sessionId() to become 77 after it.
QByteArray adminLoginReply()
{
    protobuf_Data::LoginSystem2 reply;
    reply.add_center_control_id_array("SW-1");
    reply.set_session_id(77);
    reply.set_user_id("U-1");
    reply.set_user_name("operator");
    return bytesOf(reply);
}

// Builds a remote-command message. from_session_id is fixed at 5, and the four arguments are the
// fields the handler checks before it acts.
QByteArray remoteCommand(const char* softwareId, const char* userId, const char* ipv4, const char* command)
{
    protobuf_Data::cmd_internet message;
    message.set_to_software_id(softwareId);
    message.set_user_id(userId);
    message.set_ipv4(ipv4);
    message.set_hex_cmd(command);
    message.set_from_session_id(5);
    return bytesOf(message);
}

// A terminal row with every column filled. The length argument is needed because the config_base
// literal starts with a zero byte, and a plain const char* constructor would stop there.
protobuf_Data::Terminal_Config terminalRow(quint32 sn, const char* name, const char* address)
{
    protobuf_Data::Terminal_Config row;
    row.set_sn(sn);
    row.set_terminal_name(name);
    row.set_ipv4_adress(address);
    row.set_mac("aa:bb");
    row.set_config_base(std::string("\x00\x01\x02", 3));
    row.set_serial_port_array("COM1");
    return row;
}

} // namespace

// Drives the link's reply handlers, either straight through call() or through the fake server's
// socket. It checks the T_Log rows, the shared environment and the frames the server records.
class TestInternetLinkHandlers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void handlerTableHoldsTheTenTypes();
    void parseFailureDoesNothing_data();
    void parseFailureDoesNothing();
    void serverFailureStatusIsLogged_data();
    void serverFailureStatusIsLogged();
    void successWritesItsRow_data();
    void successWritesItsRow();

    void terminalStatusAnswerByteForByte();
    void switchStatusAnswerByteForByte();
    void remoteCommandReachesItsListener();
    void remoteCommandRefused_data();
    void remoteCommandRefused();
    void hostConfigurationRestoreWithoutConfigStoresNothing();
    void terminalRestoreKeepsOldTableWhenARowFails();
    void backupThenRestoreKeepsEverything();

private:
    void call(quint32 type, quint16 status, const QByteArray& payload);
    void connectLink();

    // Holds the database and environment files for the whole test case. Every test shares them, so
    // tests that change shared state put it back.
    QTemporaryDir m_dir;
    // Process-wide singleton, not owned here.
    SysEnvironment* m_env = nullptr;
    // Created again for every test in init() and destroyed in cleanup(), so each test starts with
    // no session and no recorded traffic.
    std::unique_ptr<Helper_Message_Push> m_link;
    std::unique_ptr<FakeInternetServer> m_server;
};

// The IS_SLAVE_MODEL row is written before m_env->init() reads the database.
void TestInternetLinkHandlers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Host mode, so the shared state has a terminal map.
    Helper_Sql::setAppDir(m_dir.path());
    QVERIFY(Helper_Sql::instance()->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0));
    m_env = SysEnvironment::instance();
    m_env->init(m_dir.path());
    QVERIFY(m_env->terminals());
}

// The identities are reset on every run because remoteCommandRefused and the backup test change
// them. The long heartbeat interval keeps heartbeat frames out of the server's request list, which
// later checks count exactly.
void TestInternetLinkHandlers::init()
{
    m_env->setSoftware_ID(QStringLiteral("SW-1"));
    m_env->setUser_ID(QStringLiteral("U-1"));
    m_server.reset(new FakeInternetServer());
    QVERIFY(m_server->listen());
    m_link.reset(new Helper_Message_Push());
    Helper_Message_Push::Timings timings;
    timings.heartbeatInterval = 60000;
    m_link->setTimings(timings);
}

// The link is released before the server it talks to.
void TestInternetLinkHandlers::cleanup()
{
    m_link.reset();
    m_server.reset();
}

// After this returns, the login is m_server->requests[0]. The later checks for size 2 count one
// frame on top of it.
void TestInternetLinkHandlers::connectLink()
{
    m_link->startLink();
    QTRY_VERIFY(m_link->isServerConnected());
    QTRY_COMPARE(m_server->requests.size(), 1);  // the log-in
}

// Calls a handler directly with no socket in between. The result code is set first, and the
// handler then treats it as the status the server returned.
void TestInternetLinkHandlers::call(quint32 type, quint16 status, const QByteArray& payload)
{
    const Function_Message::Handler handler = handlerFor(type);
    QVERIFY(handler);
    m_link->setResultCode(status);
    (m_link->functionMessage()->*handler)(payload);
}

// Sorting makes the check independent of the table's order. Ten distinct types must be present, no
// more and no fewer.
void TestInternetLinkHandlers::handlerTableHoldsTheTenTypes()
{
    QList<quint32> types;
    for (const Function_Message::Entry& entry : Function_Message::handlerTable())
        types.append(entry.type);
    std::sort(types.begin(), types.end());
    const QList<quint32> expected = {0x50010001, 0x50030001, 0x50030002, 0x50030003, 0x50031001,
                                     0x50031002, 0x50031003, 0x50050001, 0x50050003, 0x50060001};
    QCOMPARE(types, expected);
}

// Shared data for the two failure tests. The name column is the method name a handler logs after
// the Function_Message:: prefix.
static void addTypeRows()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("login") << 0x50010001u << "Login_system";
    QTest::newRow("backup config") << 0x50030001u << "Backup_Center_Control_Config";
    QTest::newRow("backup terminals") << 0x50030002u << "Backup_Lumivar_Config";
    QTest::newRow("backup switches") << 0x50030003u << "Backup_AI_Switch_Config";
    QTest::newRow("restore config") << 0x50031001u << "Restore_Center_Control_Config";
    QTest::newRow("restore terminals") << 0x50031002u << "Restore_Lumivar_Config";
    QTest::newRow("restore switches") << 0x50031003u << "Restore_AI_Switch_Config";
    QTest::newRow("terminal status") << 0x50050001u << "Request_Terminal_Status_Array";
    QTest::newRow("switch status") << 0x50050003u << "Request_Switch_Status_Array";
    QTest::newRow("remote command") << 0x50060001u << "Handle_Remote_CMD";
}

void TestInternetLinkHandlers::parseFailureDoesNothing_data()
{
    addTypeRows();
}

// Status 200 is passed so that only the broken payload can stop the handler. Nothing may be
// logged, no identity may change, and no session may be set.
void TestInternetLinkHandlers::parseFailureDoesNothing()
{
    QFETCH(quint32, type);
    const int rows = logCount();
    const QString softwareId = m_env->getSoftware_ID();
    // A length-delimited field that runs past the end fails every message.
    call(type, 200, QByteArray::fromHex("0a05") + "ab");
    QCOMPARE(logCount(), rows);
    QCOMPARE(m_env->getSoftware_ID(), softwareId);
    QCOMPARE(m_link->sessionId(), kNoSession);
}

void TestInternetLinkHandlers::serverFailureStatusIsLogged_data()
{
    addTypeRows();
}

// Every type gets a server error status. Each must log it under its own name and apply or answer
// nothing.
void TestInternetLinkHandlers::serverFailureStatusIsLogged()
{
    QFETCH(quint32, type);
    QFETCH(QString, name);
    connectLink();
    protobuf_Data::CenterControl_Config1 wipe;
    wipe.mutable_cc_config();
    // The restore-config row gets a config with an empty cc_config, and the login row gets a real
    // login reply. A handler that applied its payload despite the error would then change state
    // that is checked below.
    const QByteArray payload = type == 0x50031001 ? bytesOf(wipe) : type == 0x50010001 ? adminLoginReply() : QByteArray();

    call(type, 601, payload);
    LogRow row = lastLogRow();
    QCOMPARE(row.operatorName, QStringLiteral("Function_Message::") + name);
    QCOMPARE(row.code, QStringLiteral("601"));
    // The tip for 601 is the text the link keeps for that status code.
    QCOMPARE(row.tip, QStringLiteral("服务器端密码错误！"));
    // A code without a text logs an empty tip.
    call(type, 999, payload);
    row = lastLogRow();
    QCOMPARE(row.code, QStringLiteral("999"));
    QCOMPARE(row.tip, QString());

    // Nothing was applied or answered.
    QCOMPARE(m_env->getSoftware_ID(), QStringLiteral("SW-1"));
    QCOMPARE(m_link->sessionId(), kNoSession);
    // Any answer a failing handler had sent would reach the server before this request, so a
    // second request of this type shows none was sent.
    m_link->Restore_Center_Control_Config();  // marker
    QTRY_COMPARE(m_server->requests.size(), 2);
    QCOMPARE(m_server->requests.last().type, 0x50031001u);
}

// One valid payload per type, each paired with the success tip its handler logs. The restore and
// remote-command payloads carry SW-1 and U-1, the identities init() sets, so the handlers accept
// them.
void TestInternetLinkHandlers::successWritesItsRow_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("tip");

    protobuf_Data::status_Terminal1 terminalRequest;
    terminalRequest.set_from_session_id(12);
    protobuf_Data::status_Switch1 switchRequest;
    switchRequest.set_from_session_id(13);
    protobuf_Data::CenterControl_Config1 config;
    config.mutable_cc_config()->set_software_id("SW-1");
    config.mutable_cc_config()->set_user_id("U-1");
    protobuf_Data::Terminal_Config1 terminals;
    *terminals.add_terminal_array() = terminalRow(3, "t", "192.168.1.3");
    protobuf_Data::Switch_Config1 switches;
    switches.add_switch_array()->set_switch_name("s");

    QTest::newRow("login") << 0x50010001u << "Login_system" << adminLoginReply() << "本系统管理员登录成功!";
    QTest::newRow("backup config") << 0x50030001u << "Backup_Center_Control_Config" << QByteArray()
                                   << "成功备份中控主机配置到互联网!";
    QTest::newRow("backup terminals") << 0x50030002u << "Backup_Lumivar_Config" << QByteArray()
                                      << "成功备份智能终端配置到互联网!";
    QTest::newRow("backup switches") << 0x50030003u << "Backup_AI_Switch_Config" << QByteArray()
                                     << "成功备份智能开关配置到互联网!";
    QTest::newRow("restore config") << 0x50031001u << "Restore_Center_Control_Config" << bytesOf(config)
                                    << "成功从互联网恢复中控主机配置!";
    QTest::newRow("restore terminals") << 0x50031002u << "Restore_Lumivar_Config" << bytesOf(terminals)
                                       << "成功从互联网恢复智能终端配置!";
    QTest::newRow("restore switches") << 0x50031003u << "Restore_AI_Switch_Config" << bytesOf(switches)
                                      << "成功从互联网恢复智能开关配置!";
    QTest::newRow("terminal status") << 0x50050001u << "Request_Terminal_Status_Array" << bytesOf(terminalRequest)
                                     << "成功智能终端状态集合到互联网!";
    QTest::newRow("switch status") << 0x50050003u << "Request_Switch_Status_Array" << bytesOf(switchRequest)
                                   << "成功智能开关状态集合到互联网!";
    QTest::newRow("remote command") << 0x50060001u << "Handle_Remote_CMD"
                                    << remoteCommand("SW-1", "U-1", "127.0.0.1", "XXXX") << "成功接收到互联网远程控制指令!";
}

// Unlike call(), this goes through the link's reader with seq 40 and status 200, as a real server
// reply would.
void TestInternetLinkHandlers::successWritesItsRow()
{
    QFETCH(quint32, type);
    QFETCH(QString, name);
    QFETCH(QByteArray, payload);
    QFETCH(QString, tip);
    connectLink();
    // Through the link's reader, as the server would send it.
    m_server->reply(type, 40, 200, payload);
    // Waits until the newest log row belongs to this handler, since the reply is handled
    // asynchronously.
    QTRY_COMPARE(lastLogRow().operatorName, QStringLiteral("Function_Message::") + name);
    const LogRow row = lastLogRow();
    QCOMPARE(row.tip, tip);
    QCOMPARE(row.code, QStringLiteral("200"));
    // Each status request is answered with a frame of the next type up, which the server records
    // as a second request.
    if (type == 0x50050001 || type == 0x50050003) {
        QTRY_COMPARE(m_server->requests.size(), 2);
        QCOMPARE(m_server->requests.last().type, type + 1);
    }
    if (type == 0x50010001)
        QCOMPARE(m_link->sessionId(), quint64(77));
}

// Saves the shared terminal map, fills it with two known terminals, and puts the original back at
// the end.
void TestInternetLinkHandlers::terminalStatusAnswerByteForByte()
{
    TerminalRecords* terminals = m_env->terminals();
    const TerminalRecords previous = *terminals;
    terminals->clear();
    const char* const addresses[] = {"192.168.1.10", "192.168.1.9"};
    int sn = 21;
    for (const char* address : addresses) {
        QSharedPointer<M_Terminal> terminal(new M_Terminal());
        terminal->setSn(sn++);
        // sn has already been incremented here, so the terminal with sn 21 is named 展台22 and sn 22
        // is named 展台23.
        terminal->setTerminalName(QStringLiteral("展台") + QString::number(sn));
        terminal->setStatusName(QStringLiteral("状态未知"));
        terminal->setIsActivate(true);
        // Keys are IPv4 numbers, so .9 sorts below .10 even though it is inserted second.
        terminals->insert(QHostAddress(QLatin1String(address)).toIPv4Address(), terminal);
    }
    connectLink();
    protobuf_Data::status_Terminal1 request;
    // The requester's session id goes back inside the payload as field 1, not in the frame header.
    // to_software_id is given a value only to show that it is not checked.
    request.set_from_session_id(Q_UINT64_C(0x0102030405060708));
    request.set_to_software_id("ignored");
    // Seq 0x33 must come back unchanged in the answer's header.
    m_server->reply(0x50050001, 0x33, 200, bytesOf(request));
    QTRY_COMPARE(m_server->requests.size(), 2);

    // Ascending IPv4 number: .9 (sn 22) before .10 (sn 21); is_active and is_online stay off.
    const QByteArray payload = QByteArray::fromHex("08") + varint(Q_UINT64_C(0x0102030405060708))
                               + field(2, QByteArray::fromHex("0816") + field(2, QString("状态未知").toUtf8())
                                              + field(3, QString("展台23").toUtf8()))
                               + field(2, QByteArray::fromHex("0815") + field(2, QString("状态未知").toUtf8())
                                              + field(3, QString("展台22").toUtf8()));
    // Frame layout: session (the link's own, still kNoSession), type, seq, payload length,
    // payload, a 64-bit Adler-32 and the type again. Integers are little-endian.
    const QByteArray expected = le64(kNoSession) + le32(0x50050002) + le32(0x33) + le32(quint32(payload.size()))
                                + payload + le64(adler32Reference(payload)) + le32(0x50050002);
    QCOMPARE(m_server->requests.last().raw.toHex(' '), expected.toHex(' '));

    *terminals = previous;
}

// Saves the switch map, inserts switches 7 and 2 (in that order), and puts the original back at
// the end.
void TestInternetLinkHandlers::switchStatusAnswerByteForByte()
{
    SwitchRecords* switches = m_env->switches();
    const SwitchRecords previous = *switches;
    switches->clear();
    for (int sn : {7, 2}) {
        QSharedPointer<M_Switch> aiSwitch(new M_Switch(sn));
        aiSwitch->setSwitchName(QStringLiteral("灯") + QString::number(sn));
        // Switch 2 gets an empty remark and stays closed, so its entry holds only field 3, the
        // name.
        aiSwitch->setRemark(sn == 7 ? QStringLiteral("r7") : QString());
        aiSwitch->setAreaName(QStringLiteral("area"));
        aiSwitch->setOpen(sn == 7);
        switches->insert(sn, aiSwitch);
    }
    connectLink();
    // The expected header below, 0x2222222211111111, shows the second argument going into the high
    // 32 bits of the session.
    m_link->setSessionId(0x11111111, 0x22222222);
    protobuf_Data::status_Switch1 request;  // no From_Session_ID: none goes back
    m_server->reply(0x50050003, 0x44, 200, bytesOf(request));
    QTRY_COMPARE(m_server->requests.size(), 2);

    // Ascending sn; the area does not travel on this road.
    const QByteArray payload = field(2, field(3, QString("灯2").toUtf8()))
                               + field(2, field(1, "r7") + QByteArray::fromHex("1001") + field(3, QString("灯7").toUtf8()));
    const QByteArray expected = le64(Q_UINT64_C(0x2222222211111111)) + le32(0x50050004) + le32(0x44)
                                + le32(quint32(payload.size())) + payload + le64(adler32Reference(payload))
                                + le32(0x50050004);
    QCOMPARE(m_server->requests.last().raw.toHex(' '), expected.toHex(' '));

    *switches = previous;
}

// The test expects the command text to go, unchanged, as one UDP datagram to the given IPv4
// address on port 6123.
void TestInternetLinkHandlers::remoteCommandReachesItsListener()
{
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress(QStringLiteral("127.0.0.3")), 6123));
    call(0x50060001, 200, remoteCommand("SW-1", "U-1", "127.0.0.3", "OPKG0101##"));
    QTRY_VERIFY(listener.hasPendingDatagrams());
    QCOMPARE(listener.receiveDatagram().data(), QByteArray("OPKG0101##"));
    QCOMPARE(lastLogRow().code, QStringLiteral("200"));
}

// Each row breaks one check and names the code it logs. The software and user ids are compared
// case-sensitively, since "sw-1" and "u-1" are refused, and an ipv4 that is not an address gives
// 402.
void TestInternetLinkHandlers::remoteCommandRefused_data()
{
    QTest::addColumn<QString>("softwareId");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("code");
    QTest::newRow("host without identity") << QString() << remoteCommand("", "U-1", "127.0.0.3", "OPBG0101##") << "700";
    QTest::newRow("other host") << "SW-1" << remoteCommand("sw-1", "U-1", "127.0.0.3", "OPBG0101##") << "706";
    QTest::newRow("other user") << "SW-1" << remoteCommand("SW-1", "u-1", "127.0.0.3", "OPBG0101##") << "604";
    QTest::newRow("no address") << "SW-1" << remoteCommand("SW-1", "U-1", "hall-pc", "OPBG0101##") << "402";
}

// The logged tip must be the text the status table holds for the code.
void TestInternetLinkHandlers::remoteCommandRefused()
{
    QFETCH(QString, softwareId);
    QFETCH(QByteArray, payload);
    QFETCH(QString, code);
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress(QStringLiteral("127.0.0.3")), 6123));
    m_env->setSoftware_ID(softwareId);
    call(0x50060001, 200, payload);
    const LogRow row = lastLogRow();
    QCOMPARE(row.operatorName, QStringLiteral("Function_Message::Handle_Remote_CMD"));
    QCOMPARE(row.code, code);
    QCOMPARE(row.tip, m_env->statusTexts()->value(code.toInt()));

    // Only the marker arrives.
    m_env->setSoftware_ID(QStringLiteral("SW-1"));
    // With valid ids restored, a marker is sent. If it is the only datagram, the refused command
    // sent nothing, because it would have arrived first.
    call(0x50060001, 200, remoteCommand("SW-1", "U-1", "127.0.0.3", "MARK"));
    QTRY_VERIFY(listener.hasPendingDatagrams());
    QCOMPARE(listener.receiveDatagram().data(), QByteArray("MARK"));
    QVERIFY(!listener.hasPendingDatagrams());
}

// software_id is set at the top level of the message, but cc_config is missing. The handler must
// log 402 and leave Function_Number unchanged in both the environment and its stored config row.
void TestInternetLinkHandlers::hostConfigurationRestoreWithoutConfigStoresNothing()
{
    m_env->setFunction_Number(0x109);
    protobuf_Data::CenterControl_Config1 message;
    message.set_software_id("SW-1");
    call(0x50031001, 200, bytesOf(message));
    const LogRow row = lastLogRow();
    QCOMPARE(row.code, QStringLiteral("402"));
    QCOMPARE(m_env->getSoftware_ID(), QStringLiteral("SW-1"));
    QCOMPARE(m_env->getFunction_Number(), 0x109);
    QCOMPARE(Helper_Sql::instance()->configNumber(QStringLiteral("Function_Number")), 0x109);
}

// A duplicate sn makes the table replace fail. The handler logs 500, and the previous table
// survives whole, because nothing of the new rows is kept.
void TestInternetLinkHandlers::terminalRestoreKeepsOldTableWhenARowFails()
{
    Helper_Sql* sql = Helper_Sql::instance();
    protobuf_Data::Terminal_Config1 old;
    *old.add_terminal_array() = terminalRow(1, "old", "192.168.1.1");
    QVERIFY(sql->replaceTerminalTable(old));

    protobuf_Data::Terminal_Config1 broken;
    *broken.add_terminal_array() = terminalRow(5, "a", "192.168.1.5");
    *broken.add_terminal_array() = terminalRow(5, "b", "192.168.1.6");  // same key: refused
    call(0x50031002, 200, bytesOf(broken));
    const LogRow row = lastLogRow();
    QCOMPARE(row.operatorName, QStringLiteral("Function_Message::Restore_Lumivar_Config"));
    QCOMPARE(row.code, QStringLiteral("500"));
    const protobuf_Data::Terminal_Config1 now = sql->selectTerminalConfigs(QString());
    QCOMPARE(now.terminal_array_size(), 1);
    QCOMPARE(QString::fromStdString(now.terminal_array(0).terminal_name()), QStringLiteral("old"));
}

// Backs up the host config, terminals and switches to the fake server, overwrites all of them
// locally, restores, and checks every value and row came back.
void TestInternetLinkHandlers::backupThenRestoreKeepsEverything()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // The fake server keeps what is uploaded and hands it back on the matching download.
    QHash<quint32, QByteArray> stored;
    // Only types whose high half is 0x5003 are handled. The 0x1000 bit marks a restore, which gets
    // back what the upload without that bit stored; for example, 0x50031002 returns the payload
    // stored under 0x50030002.
    m_server->setResponder([&stored](FakeInternetServer& server, const LinkRequest& request) {
        if ((request.type & 0xffff0000u) != 0x50030000u)
            return;
        if (request.type & 0x1000u) {
            server.reply(request.type, request.seq, 200, stored.value(request.type & ~0x1000u));
        } else {
            stored.insert(request.type, request.payload);
            server.reply(request.type, request.seq, 200, QByteArray());
        }
    });

    // Every value differs from the one set after the backup, so each restore has to bring back its
    // own field.
    m_env->setSoftware_ID(QStringLiteral("SW-9"));
    m_env->setSwitch_Num(4);
    m_env->setSwitch_Ipv4(QStringLiteral("10.0.0.66"));
    m_env->setUser_ID(QStringLiteral("用户-9"));
    m_env->setMultimedia_Folder(QStringLiteral("/srv/media/"));
    m_env->setMulticast_Ip(QStringLiteral("224.0.0.9"));
    m_env->setMulticast_Port(9555);
    m_env->setMulticast_Terminal_IPs(QStringLiteral("10.0.0.2,10.0.0.3"));
    m_env->setFunction_Number(0x30b);
    m_env->setSerial_Port(QStringLiteral("ttyS1"));
    m_env->setNetModel_IP_Array(QStringLiteral("10.0.0.70"));
    m_env->setCOM_Array(QStringLiteral("ttyS0,ttyS1"));
    m_env->setSwitch_485(0x41424344);
    m_env->setDB_Update_Time(1700000000);

    protobuf_Data::Terminal_Config1 terminals;
    *terminals.add_terminal_array() = terminalRow(4, "展台4", "192.168.1.4");
    *terminals.add_terminal_array() = terminalRow(9, "展台9", "192.168.1.9");
    QVERIFY(sql->replaceTerminalTable(terminals));
    protobuf_Data::Switch_Config1 switches;
    for (int i = 1; i <= 2; ++i) {
        protobuf_Data::Switch_Config* row = switches.add_switch_array();
        row->set_switch_name(QString("开关%1").arg(i).toStdString());
        row->set_open_cmd("AA01");
        row->set_close_cmd("AA00");
        row->set_ip_com_adress("192.168.1.66");
        row->set_port_baudrate(4001);
        row->set_area_name("一楼");
        row->set_function_number(3);
        row->set_remark("r");
    }
    QVERIFY(sql->replaceSwitches(switches));
    // Serialised snapshots taken before the backup, compared with the restored tables at the end.
    const QByteArray terminalsBefore = bytesOf(sql->selectTerminalConfigs(QStringLiteral("SW-9")));
    const std::unique_ptr<protobuf_Data::Switch_Config1> switchesBefore(sql->selectSwitchConfigs(QStringLiteral("SW-9")));

    connectLink();
    m_link->Backup_Center_Control_Config();
    m_link->Backup_Lumivar_Config();
    m_link->Backup_AI_Switch_Config();
    // The three requests are answered in order, so the switch backup's tip being newest means all
    // three uploads are stored.
    QTRY_COMPARE(lastLogRow().tip, QStringLiteral("成功备份智能开关配置到互联网!"));
    QCOMPARE(stored.size(), 3);
    // The terminal upload is exactly the serialised table as selectTerminalConfigs returns it.
    QCOMPARE(stored.value(0x50030002), terminalsBefore);

    // Every field gets a different value and both tables are emptied, so a restore that did
    // nothing would fail the comparisons below.
    m_env->setSwitch_Num(1);
    m_env->setSwitch_Ipv4(QStringLiteral("192.168.1.66"));
    m_env->setUser_ID(QString());
    m_env->setMultimedia_Folder(QString());
    m_env->setMulticast_Ip(QStringLiteral("224.0.0.2"));
    m_env->setMulticast_Port(9123);
    m_env->setMulticast_Terminal_IPs(QString());
    m_env->setFunction_Number(0);
    m_env->setSerial_Port(QStringLiteral("COM3"));
    m_env->setNetModel_IP_Array(QString());
    m_env->setCOM_Array(QString());
    m_env->setSwitch_485(0x53656E64);
    m_env->setDB_Update_Time(5);
    QVERIFY(sql->replaceTerminalTable(protobuf_Data::Terminal_Config1()));
    QVERIFY(sql->replaceSwitches(protobuf_Data::Switch_Config1()));

    m_link->Restore_Center_Control_Config();
    m_link->Restore_Lumivar_Config();
    m_link->Restore_AI_Switch_Config();
    QTRY_COMPARE(lastLogRow().tip, QStringLiteral("成功从互联网恢复智能开关配置!"));

    QCOMPARE(m_env->getSoftware_ID(), QStringLiteral("SW-9"));
    QCOMPARE(m_env->getSwitch_Num(), 4);
    QCOMPARE(m_env->getSwitch_Ipv4(), QStringLiteral("10.0.0.66"));
    QCOMPARE(m_env->getUser_ID(), QStringLiteral("用户-9"));
    QCOMPARE(m_env->getMultimedia_Folder(), QStringLiteral("/srv/media/"));
    QCOMPARE(m_env->getMulticast_Ip(), QStringLiteral("224.0.0.9"));
    QCOMPARE(m_env->getMulticast_Port(), quint16(9555));
    QCOMPARE(m_env->getMulticast_Terminal_IPs(), QStringLiteral("10.0.0.2,10.0.0.3"));
    QCOMPARE(m_env->getFunction_Number(), 0x30b);
    QCOMPARE(m_env->getSerial_Port(), QStringLiteral("ttyS1"));
    QCOMPARE(m_env->getNetModel_IP_Array(), QStringLiteral("10.0.0.70"));
    QCOMPARE(m_env->getCOM_Array(), QStringLiteral("ttyS0,ttyS1"));
    QCOMPARE(m_env->getSwitch_485(), quint32(0x41424344));
    QCOMPARE(m_env->getDB_Update_Time(), 1700000000u);
    // The stored rows too, not only the members.
    QCOMPARE(sql->configText(QStringLiteral("Software_ID")), QStringLiteral("SW-9"));
    QCOMPARE(sql->configNumber(QStringLiteral("Function_Number")), 0x30b);
    QCOMPARE(sql->configText(QStringLiteral("Serial_Port")), QStringLiteral("ttyS1"));

    QCOMPARE(bytesOf(sql->selectTerminalConfigs(QStringLiteral("SW-9"))), terminalsBefore);
    // The terminal map follows the restored table.
    {
        // The record maps are shared, so they are read only while holding their lock.
        QMutexLocker locker(&m_env->recordMapsLock());
        QCOMPARE(m_env->terminals()->keys(), (QList<quint32>{0xC0A80104u, 0xC0A80109u}));
        QCOMPARE(m_env->terminals()->value(0xC0A80109u)->terminalName(), QStringLiteral("展台9"));
        QVERIFY(!m_env->terminals()->value(0xC0A80104u)->isOnline());
    }
    const std::unique_ptr<protobuf_Data::Switch_Config1> switchesAfter(sql->selectSwitchConfigs(QStringLiteral("SW-9")));
    QCOMPARE(bytesOf(*switchesAfter), bytesOf(*switchesBefore));
}

QTEST_MAIN(TestInternetLinkHandlers)
#include "tst_internet_link_handlers.moc"
