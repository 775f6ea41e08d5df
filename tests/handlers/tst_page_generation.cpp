// The mobile client's pages and buttons generated from the hall's switches and terminals. The
// grid is checked against worked numbers; whole generations are compared row by row, every
// column of T_Page and T_Button, with the rows this test builds from the hall's data.
#include "handler_fixture.h"
#include "local_card.h"

#include "m_switch.h"
#include "msg_develope_app.h"

#include "manager_mediashow.pb.h"

#include <QScopeGuard>

#include <algorithm>
#include <map>
#include <memory>

using namespace handlerfixture;

namespace {

// Source address the test Client is built with in initTestCase; every request in this file goes
// out from this one client.
const QString kClient = QStringLiteral("127.0.0.8");
// Software identifier set on the environment in initTestCase and sent by default in request(). The
// refusal rows show the match is exact: a different identifier, or the same one in another letter
// case, is refused with 706.
const char* const kHostId = "主机-G";
// Mobile number registered in initTestCase; a request carrying any other number is refused with
// 600.
const char* const kMobile = "13800000001";
// DES password bytes registered in initTestCase; a different value, or this one cut to seven
// bytes, is refused with 601.
const QByteArray kPassword = QByteArray::fromHex("0011223344556677");
// Message type under which every generation request is sent through Client::ask.
constexpr quint32 kGenerate = 0x50040001;
// Log text the host must write, once, for each successful generation; generateAndCompare checks
// it.
const QString kDone = QStringLiteral("成功生成移动端控制页面与按钮数据！");

// Builds a Page_Button_Build payload whose defaults pass every check, so a test overrides only the
// field it means to break. The password goes in as the raw bytes of the QByteArray rather than as
// text.
QByteArray request(quint32 x, quint32 y, const char* id = kHostId, const char* mobile = kMobile,
                   const QByteArray& password = kPassword)
{
    protobuf_Data::Page_Button_Build build;
    build.set_software_id(id);
    build.set_screenx(x);
    build.set_screeny(y);
    build.set_user_mobile(mobile);
    build.set_password_des(password.toStdString());
    return bytes(build);
}

// The reply payload every generation returns, success or refusal, except the unparsable case in
// refusals_data: only the software identifier echoed back.
QByteArray answer(const char* id)
{
    protobuf_Data::Page_Button_Build2 reply;
    reply.set_software_id(id);
    return bytes(reply);
}

// What a test chooses for one switch; storeSwitches derives the commands, address and port from
// the switch's position in the list.
struct SwitchSeed
{
    QString area;
    QString name;
    // Function number. build() tests bits 1, 2, 4 and 8 in that order and the first one set
    // decides, so 0x6 acts as 2 and 0xc acts as 4.
    qint64 features;
};

// Stores the switches in list order (numbered 1, 2, 3...), each with its own commands.
void storeSwitches(const QList<SwitchSeed>& seeds)
{
    // records owns every M_Switch and deletes them all when the function returns; list only lends
    // the same pointers to replaceSwitches for the call.
    std::vector<std::unique_ptr<M_Switch>> records;
    QList<M_Switch*> list;
    for (int i = 0; i < seeds.size(); ++i) {
        records.emplace_back(new M_Switch());
        M_Switch* s = records.back().get();
        s->setSwitchName(seeds.at(i).name);
        s->setAreaName(seeds.at(i).area);
        s->setFunctionNumber(seeds.at(i).features);
        // Commands and port come from the index, so every switch differs. For example the third
        // seed (i = 2) gets open "0A2", close "0B2" and port 7002, and any buttons mixed up
        // between switches show in the row comparison.
        s->setCmdOpen(QStringLiteral("0A%1").arg(i));
        s->setCmdClose(QStringLiteral("0B%1").arg(i));
        s->setIpComAddress(QStringLiteral("192.168.2.%1").arg(i + 1));
        s->setPortBaudrate(7000 + i);
        list << s;
    }
    // QVERIFY inside a helper returns only from the helper; the failure is recorded, but the
    // calling test runs on.
    QVERIFY(Helper_Sql::instance()->replaceSwitches(list));
}

// A terminal's greeting as the generation reads it back from the terminal table: an address plus
// one command per label. contentButtons turns each command into one button.
QByteArray hello(const char* address, const QStringList& labels)
{
    protobuf_Data::Request_sn request;
    request.set_ip_address(address);
    for (int i = 0; i < labels.size(); ++i) {
        protobuf_Data::Multimedia_Control* command = request.add_cmd_array();
        command->set_medianame(labels.at(i).toStdString());
        // Index padded to four digits, so the label at index 1 gets "PROG0001##" and the label at
        // index 12 gets "PROG0012##".
        command->set_media_cmd_ascii(QStringLiteral("PROG%1##").arg(i, 4, 10, QLatin1Char('0')).toStdString());
    }
    return bytes(request);
}

// One terminal row. hello is stored verbatim as the multimedia control field, so a test can store
// an empty or unparsable greeting.
struct StoredTerminal
{
    QString address;
    QString name;
    QByteArray hello;
};

// The terminal table and map as a client's terminal backup leaves them.
void storeTerminals(const QList<StoredTerminal>& seeds)
{
    // The address is written both as text and as the number ipv4() makes of it; the terminals test
    // relies on the map ordering terminals by that number.
    protobuf_Data::Terminal_Config1 list;
    for (const StoredTerminal& seed : seeds) {
        protobuf_Data::Terminal_Config* t = list.add_terminal_array();
        t->set_terminal_name(seed.name.toStdString());
        t->set_ipv4_adress(seed.address.toStdString());
        t->set_ipv4(ipv4(seed.address));
        t->set_proto_multimedia_control(seed.hello.toStdString());
    }
    // The table is replaced first and the map reloaded after, so the reload sees the rows just
    // written.
    QVERIFY(Helper_Sql::instance()->replaceTerminalTable(list));
    SysEnvironment::instance()->reloadTerminalMap();
}

// ---- the rows a generation must write ----

class Expected
{
public:
    // Fixes the screen size, the update time shared by every row and the layout that scales sizes,
    // then reads the host's address and MAC. Construction happens after the generation has run, so
    // these values are the ones current when the pages were made.
    Expected(quint32 x, quint32 y, quint64 time) : m_x(x), m_y(y), m_time(time), m_layout(x, y, int(x), int(y))
    {
        // Ties count as portrait: 640 x 640 and 0 x 0 take "backupground.jpg", while 1024 x 768
        // takes "backupground2.jpg".
        m_background = y >= x ? QStringLiteral("backupground.jpg") : QStringLiteral("backupground2.jpg");
        m_host = SysEnvironment::localIpv4();
        // Colons are stripped from the MAC and a fixed label is put in front; the hostMac tests
        // compare the wake-up button against this same form.
        m_mac = QStringLiteral("中控主机:") + SysEnvironment::instance()->hostMac().remove(QLatin1Char(':'));
    }

    // Rebuilds the generation's rows in the order the host numbers them. The four home buttons are
    // stored first (ids 1 to 4), then the titles as each page is made. Grid buttons wait in
    // per-page queues and are placed and stored last, in ascending page id. buttons therefore
    // matches the stored buttons sorted by buttonId, and pages matches the stored pages sorted by
    // pageId.
    void build()
    {
        SysEnvironment* env = SysEnvironment::instance();
        Helper_Sql* sql = Helper_Sql::instance();
        // At 768 x 1024 sx and sy are both 1, which is what portraitHomePage's numbers assume.
        const float sx = m_layout.sx();

        // Home page: two rows of two, placed by hand.
        page(1, QStringLiteral("首页"), 0);
        const float w = 200.0f * sx;
        const float h = 250.0f * sx;
        // Worked at 768 x 1024: w = 200 and h = 250, x0 = 134, y0 = 200, x1 = 134 + 300 = 434, y1
        // = 200 + 375 - 40 = 535. The home buttons therefore sit at (134,220), (434,220),
        // (134,535) and (434,535).
        const int x0 = Msg_Develope_App::columnStart(2, int(m_x), int(w));
        const int y0 = Msg_Develope_App::rowStart(2, int(m_y), int(h));
        const int x1 = int(float(x0) + 1.5f * w);
        const int y1 = int(float(y0) + 1.5f * h - 40.0f);
        // Bit 0x100 of the environment's function number picks how the hall is opened. When it is
        // set the button has type 19 and no TCP fields; when it is clear it has type 31 and also
        // sends the switch module's all-open command over TCP. hallOpeningThroughTheRelay checks
        // both.
        const bool relay = env->getFunction_Number() & 0x100;
        Button open = button(relay ? 19 : 31, "一键开馆", 1, "首页");
        open.set_image01_name("Power_On_01.png");
        open.set_image02_name("Power_On_02.png");
        udp(open, m_host, 6123, "OPKG0101##");
        // Only the open and wake buttons carry a broadcast address and the host's MAC; close,
        // device and content do not.
        open.set_broadcastip("255.255.255.255");
        open.set_macarray(m_mac.toStdString());
        if (!relay) {
            open.set_tcp_ip(env->getSwitch_Ipv4().toStdString());
            open.set_tcp_port(6123);
            open.set_tcp_cmd(env->getAll_Switch_Open().toStdString());
        }
        Button close = button(273, "一键闭馆", 1, "首页");
        close.set_image01_name("Power_Off_01.png");
        close.set_image02_name("Power_Off_02.png");
        udp(close, m_host, 6123, "OPBG0101##");
        Button devices = button(65, "设备控制", 1, "首页");
        devices.set_image01_name("Navigation_Device01.png");
        devices.set_image02_name("Navigation_Device02.png");
        devices.set_navigationpageid(2);
        devices.set_navigationpagename("设备控制");
        Button content = button(65, "内容控制", 1, "首页");
        content.set_image01_name("Navigation_Context01.png");
        content.set_image02_name("Navigation_Context02.png");
        content.set_navigationpageid(3);
        content.set_navigationpagename("内容控制");
        // Order matches the loop below: open and close share the upper row at y0 + 20, devices and
        // content the lower row at y1.
        const QList<QPair<int, int>> at{{x0, y0 + 20}, {x1, y0 + 20}, {x0, y1}, {x1, y1}};
        int i = 0;
        for (Button* b : {&open, &close, &devices, &content}) {
            b->set_positionx(at.at(i).first);
            b->set_positiony(at.at(i).second);
            ++i;
            // Size goes through int before quint32, so a fractional scaled size is truncated
            // rather than rounded.
            b->set_sizew(quint32(int(w)));
            b->set_sizeh(quint32(int(h)));
            // The font is computed in double from the float scale and then truncated: 30 at scale
            // 1.
            b->set_fontsize(quint32(int(30.0 * double(sx))));
            store(*b);
        }

        // Pages 2 and 3 have fixed ids and function 32 (the home page has 0). Their titles are
        // stored at once and take button ids 5 and 6.
        page(2, QStringLiteral("设备控制"), 32);
        title(QStringLiteral("设备控制"), 2, 100);
        page(3, QStringLiteral("内容控制"), 32);
        title(QStringLiteral("内容控制"), 3, 100);
        // operator[] creates the entries. An empty queue stores nothing in the final loop, so
        // whatever is stored on a page comes only from what was queued for it.
        m_queues[2];
        m_queues[3];

        // The wake button has type 3 and carries only the broadcast address and MAC, with no UDP
        // command. Together with the off button it makes the page-2 grid of 2 that
        // portraitHomePage counts when there are no switches.
        Button wake = button(3, "开中控主机", 2, "设备控制");
        wake.set_image01_name("Computer_Open.png");
        wake.set_broadcastip("255.255.255.255");
        wake.set_macarray(m_mac.toStdString());
        m_queues[2] << wake;
        Button off = button(17, "关中控主机", 2, "设备控制");
        off.set_image01_name("Computer_Close.png");
        udp(off, m_host, 6123, "OPOF0101##");
        m_queues[2] << off;

        // One page per area, in the order switchAreas returns them, with ids taken from 4 upward.
        // Each area also gets a navigation button queued on page 2 and a title 80 high rather than
        // 100.
        for (const QString& area : sql->switchAreas()) {
            const QList<M_Switch*> switches = sql->selectSwitchesInArea(area);
            const int id = page(0, area, 32);
            m_queues[id];
            Button nav = button(65, area, 2, QStringLiteral("设备控制"));
            // A label found in the environment's icon table overrides the default image;
            // areasOfEverySize adds an area under such a label.
            nav.set_image01_name(icon(area, QStringLiteral("Navigation_Null.png")));
            nav.set_navigationpageid(quint32(id));
            nav.set_navigationpagename(area.toStdString());
            m_queues[2] << nav;
            title(area, id, 80);
            for (const M_Switch* s : switches) {
                // Both switch buttons start with type 0. A switch with none of bits 1, 2, 4 and 8
                // (0 or 0x10) keeps type 0 and carries no command at all.
                Button on = button(0, s->switchName() + QStringLiteral("开"), id, area);
                on.set_image01_name(icon(s->switchName() + QStringLiteral("开"), QStringLiteral("SW_Blue.png")));
                Button down = button(0, s->switchName() + QStringLiteral("关"), id, area);
                down.set_image01_name(icon(s->switchName() + QStringLiteral("关"), QStringLiteral("SW_Orange.png")));
                const qint64 f = s->functionNumber();
                const quint32 port = quint32(s->portBaudrate());
                // Bit 1: both commands go to the host over UDP. Open has type 17 and close has
                // type 211, the only place the two types differ.
                if (f & 1) {
                    on.set_bytetype(17);
                    udp(on, m_host, 6123, s->cmdOpen());
                    down.set_bytetype(211);
                    udp(down, m_host, 6123, s->cmdClose());
                } else if (f & 2) {
                    on.set_bytetype(17);
                    udp(on, m_host, 6123, QStringLiteral("fens##%1").arg(s->sn()));
                    down.set_bytetype(17);
                    udp(down, m_host, 6123, QStringLiteral("fenx##%1").arg(s->sn()));
                } else if (f & 4) {
                    for (Button* b : {&on, &down}) {
                        b->set_bytetype(13);
                        b->set_tcp_ip(s->ipComAddress().toStdString());
                        b->set_tcp_port(port);
                    }
                    on.set_tcp_cmd(s->cmdOpen().toStdString());
                    down.set_tcp_cmd(s->cmdClose().toStdString());
                } else if (f & 8) {
                    on.set_bytetype(17);
                    udp(on, s->ipComAddress(), port, s->cmdOpen());
                    down.set_bytetype(17);
                    udp(down, s->ipComAddress(), port, s->cmdClose());
                }
                // Open always comes before close, so a switch's pair takes neighbouring grid
                // cells.
                m_queues[id] << on << down;
            }
            // The switches returned for the area are deleted here, after their values have been
            // copied into the buttons.
            qDeleteAll(switches);
        }

        // With exactly one terminal its commands go straight onto page 3 and it gets no page of
        // its own. With more than one, each terminal gets a page, a title 100 high and a
        // navigation button on page 3. With none, page 3 keeps only its title.
        const TerminalRecords terminals = env->terminalsSnapshot();
        if (terminals.size() == 1) {
            contentButtons(terminals.first()->protoMultimediaControl(), 3, QStringLiteral("内容控制"));
        } else if (terminals.size() > 1) {
            for (const QSharedPointer<M_Terminal>& t : terminals) {
                const int id = page(0, t->terminalName(), 32);
                m_queues[id];
                Button nav = button(65, t->terminalName(), 3, QStringLiteral("内容控制"));
                // Terminal navigation buttons use a fixed image; no icon lookup is made.
                nav.set_image01_name("Navigation_Multimedia_1.png");
                nav.set_navigationpageid(quint32(id));
                nav.set_navigationpagename(t->terminalName().toStdString());
                m_queues[3] << nav;
                title(t->terminalName(), id, 100);
                // A greeting that does not parse adds no buttons, but the terminal's page, title
                // and navigation button stay, so the four-terminal test still counts four pages.
                contentButtons(t->protoMultimediaControl(), id, t->terminalName());
            }
        }

        // std::map visits page ids in ascending order, so grid buttons are numbered page by page.
        // gridPosition and sizeGridButton both take the page's count n, so every button on a page
        // has the same size and each position depends on k (1-based) and n.
        for (auto& entry : m_queues) {
            const int n = entry.second.size();
            for (int k = 1; k <= n; ++k) {
                Button& b = entry.second[k - 1];
                int x = 0;
                int y = 0;
                m_layout.gridPosition(n, k, x, y);
                b.set_positionx(x);
                b.set_positiony(y);
                m_layout.sizeGridButton(n, b);
                store(b);
            }
        }
    }

    // Creation order gives ascending ids: 1, 2, 3, then the areas, then the terminals, because
    // m_nextPageId only grows.
    QList<protobuf_Data::Page_Config> pages;
    QList<protobuf_Data::Button_Config> buttons;  // buttonId 1, 2, 3... in this order

private:
    using Button = protobuf_Data::Button_Config;

    // An id of 0 means take the next free id. The returned id is the one to queue buttons under.
    int page(int id, const QString& name, quint64 function)
    {
        const int actual = id ? id : m_nextPageId++;
        protobuf_Data::Page_Config p;
        p.set_pageid(quint32(actual));
        p.set_pagename(name.toStdString());
        p.set_imagename(m_background.toStdString());
        p.set_function_number(function);
        p.set_updatetime(m_time);
        pages << p;
        return actual;
    }

    // Every button starts white and opaque with the page and time set. Fields never set stay
    // unset, and DebugString leaves them out, so a stored row carrying an extra field fails the
    // comparison.
    Button button(quint32 type, const QString& name, int pageId, const QString& pageName) const
    {
        Button b;
        b.set_bytetype(type);
        b.set_buttonname(name.toStdString());
        b.set_colorb(255);
        b.set_colorg(255);
        b.set_colorr(255);
        b.set_alphav(255);
        b.set_pageid(quint32(pageId));
        b.set_pagename(pageName.toStdString());
        b.set_updatetime(m_time);
        return b;
    }
    // Overload for UTF-8 literals, so source strings can be passed without wrapping.
    Button button(quint32 type, const char* name, int pageId, const char* pageName) const
    {
        return button(type, QString::fromUtf8(name), pageId, QString::fromUtf8(pageName));
    }

    // Title rows have type 32768 and name their own page as pageName. At 768 x 1024 a title is 150
    // x 100 at (60,90) with font 30; area titles are 80 high.
    void title(const QString& name, int pageId, int height)
    {
        const double sx = double(m_layout.sx());
        const double sy = double(m_layout.sy());
        Button b = button(32768, name, pageId, name);
        b.set_sizew(quint32(int(150 * sx)));
        b.set_sizeh(quint32(int(height * sy)));
        b.set_positionx(int(60 * sx));
        b.set_positiony(int(90 * sy));
        b.set_fontsize(quint32(int(30 * sx)));
        store(b);
    }

    // Buttons go to the address inside the greeting, which can differ from the terminal's stored
    // address. Each one targets port 6123, has type 17, and is labelled with the command's media
    // name.
    void contentButtons(const QByteArray& stored, int pageId, const QString& pageName)
    {
        protobuf_Data::Request_sn hello;
        if (!MessageIo::parse(hello, stored))
            return;
        for (const protobuf_Data::Multimedia_Control& c : hello.cmd_array()) {
            const QString label = QString::fromStdString(c.medianame());
            Button b = button(17, label, pageId, pageName);
            b.set_image01_name(icon(label, QStringLiteral("SW_Blue.png")));
            udp(b, QString::fromStdString(hello.ip_address()), 6123, QString::fromStdString(c.media_cmd_ascii()));
            m_queues[pageId] << b;
        }
    }

    static void udp(Button& b, const QString& address, quint32 port, const QString& command)
    {
        b.set_udp_ip(address.toStdString());
        b.set_udp_port(port);
        b.set_udp_cmd(command.toStdString());
    }
    static void udp(Button& b, const QString& address, quint32 port, const char* command)
    {
        udp(b, address, port, QString::fromUtf8(command));
    }

    // Looks the label up in the environment's icon table and uses the fallback when it is absent.
    static std::string icon(const QString& label, const QString& fallback)
    {
        return SysEnvironment::instance()->buttonIcons()->value(label, fallback).toStdString();
    }

    // Takes a copy, so the buttons left in the queues never receive ids. The id is the count
    // stored so far plus 1, so storing order alone decides ids.
    void store(Button b)
    {
        b.set_buttonid(quint32(buttons.size() + 1));
        buttons << b;
    }

    quint32 m_x;
    quint32 m_y;
    quint64 m_time;
    Msg_Develope_App::Layout m_layout;
    QString m_background;
    QString m_host;
    QString m_mac;
    // Ids 1 to 3 belong to the fixed pages, so generated pages start at 4.
    int m_nextPageId = 4;
    // Keyed by page id; the ordering of std::map is what makes the final placement ascend by page.
    std::map<int, QList<Button>> m_queues;
};

struct Screen
{
    quint32 x;
    quint32 y;
};

}  // namespace

class TestPageGeneration : public QObject
{
    Q_OBJECT
private:
    // Started in initTestCase before the client connects to it.
    Host m_host;
    // Created in initTestCase and deleted in cleanupTestCase.
    Client* m_client = nullptr;

    // Generates for the screen and compares every stored row with the expected ones.
    void generateAndCompare(quint32 x, quint32 y)
    {
        // The log mark and start time limit the log check to rows written by this one request.
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply done = m_client->ask(kGenerate, request(x, y));
        QCOMPARE(done.status, quint16(200));
        QCOMPARE(done.payload.toHex(' '), answer(kHostId).toHex(' '));
        // Exactly one log row per generation, with the success text.
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Develope_App", 200, kDone)});
        // The requested size must also reach the environment in memory, not only the database.
        QCOMPARE(SysEnvironment::instance()->getScreenX(), int(x));
        QCOMPARE(SysEnvironment::instance()->getScreenY(), int(y));

        Helper_Sql* sql = Helper_Sql::instance();
        protobuf_Data::Page_List storedPages = sql->selectPages();
        protobuf_Data::Button_List storedButtons = sql->selectButtons();
        // At least one page is needed, because the shared update time is read from the first one.
        QVERIFY(storedPages.page_array_size() > 0);
        // Sorting by id lines the stored rows up with the creation order of Expected, whatever
        // order the queries return them in.
        std::sort(storedPages.mutable_page_array()->begin(), storedPages.mutable_page_array()->end(),
                  [](const protobuf_Data::Page_Config& a, const protobuf_Data::Page_Config& b) {
                      return a.pageid() < b.pageid();
                  });
        std::sort(storedButtons.mutable_button_array()->begin(), storedButtons.mutable_button_array()->end(),
                  [](const protobuf_Data::Button_Config& a, const protobuf_Data::Button_Config& b) {
                      return a.buttonid() < b.buttonid();
                  });
        // Every expected row is built with this single time, so all stored pages and buttons must
        // carry the same second.
        const quint64 time = storedPages.page_array(0).updatetime();
        // The time must fall between the request and now, which rules out a stale row kept from an
        // earlier generation.
        QVERIFY(qint64(time) >= since && qint64(time) <= QDateTime::currentSecsSinceEpoch());

        Expected expected(x, y, time);
        expected.build();
        QCOMPARE(storedPages.page_array_size(), expected.pages.size());
        // Comparing DebugString covers every set field, and a failure prints both rows in full.
        for (int i = 0; i < expected.pages.size(); ++i)
            QCOMPARE(QString::fromStdString(storedPages.page_array(i).DebugString()),
                     QString::fromStdString(expected.pages.at(i).DebugString()));
        QCOMPARE(storedButtons.button_array_size(), expected.buttons.size());
        for (int i = 0; i < expected.buttons.size(); ++i)
            QCOMPARE(QString::fromStdString(storedButtons.button_array(i).DebugString()),
                     QString::fromStdString(expected.buttons.at(i).DebugString()));
    }

    // Snapshot of everything a generation may touch: both tables, the stored screen size and the
    // size held in memory. quote() prints text with quotes and numbers without, so a change of
    // stored type shows too.
    QStringList everythingStored() const
    {
        QStringList all = tableDump(QStringLiteral("T_Page")) + tableDump(QStringLiteral("T_Button"));
        QSqlQuery q = query(QStringLiteral("select Config_Name, quote(Config_Value0), Config_Value1, Config_Value2 "
                                           "from T_Config where Config_Name in ('ScreenX','ScreenY') order by sn"));
        while (q.next())
            all << QStringLiteral("%1 %2 %3 %4").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                                                     q.value(3).toString());
        all << QStringLiteral("memory %1x%2")
                   .arg(SysEnvironment::instance()->getScreenX())
                   .arg(SysEnvironment::instance()->getScreenY());
        return all;
    }

private slots:
    // Credentials, the switch module's address and its all-open command are set before the client
    // connects; the relay test expects this address and command on the first button.
    void initTestCase()
    {
        QVERIFY(m_host.start({}));
        SysEnvironment* env = SysEnvironment::instance();
        env->setSoftware_ID(QString::fromUtf8(kHostId));
        env->setUser_Mobile(QString::fromUtf8(kMobile));
        env->setPassword_DES(kPassword);
        env->setSwitch_Ipv4(QStringLiteral("192.168.1.200"));
        env->setAll_Switch_Open(QStringLiteral("AA55"));
        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
    }

    void cleanupTestCase() { delete m_client; }

    // Each test starts with no switches, no terminals and function number 0, so the open button
    // takes its TCP form unless a test says otherwise.
    void init()
    {
        storeSwitches({});
        storeTerminals({});
        SysEnvironment::instance()->setFunction_Number(0);
    }

    // ---- the grid ----

    void gridStarts_data()
    {
        // columns chooses columnStart or rowStart; count is how many buttons lie along that axis.
        QTest::addColumn<bool>("columns");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("start");
        // The column rows fit centring a span of one button plus count - 1 steps of 1.5 buttons.
        // For example two columns of 80 on 768 span 80 + 120 = 200, so they start at (768 - 200) /
        // 2 = 284.
        QTest::newRow("one column") << true << 1 << 768 << 80 << 344;
        QTest::newRow("one row: half the band") << false << 1 << 1024 << 100 << 462;
        QTest::newRow("two columns") << true << 2 << 768 << 80 << 284;
        QTest::newRow("two rows") << false << 2 << 1024 << 100 << 387;
        QTest::newRow("six columns") << true << 6 << 720 << 52 << 139;
        QTest::newRow("six rows: the whole band") << false << 6 << 1280 << 65 << 402;
        // 48 + 7 × 72 = 552, and (768 - 552) / 2 = 108: nine columns take the span of eight.
        QTest::newRow("nine columns span as eight") << true << 9 << 768 << 48 << 108;
        QTest::newRow("nine rows span as eight") << false << 9 << 1024 << 60 << 167;
        // Eight columns of 80 do not fit on 100, so the start is held at 60.
        QTest::newRow("never left of 60") << true << 8 << 100 << 80 << 60;
        QTest::newRow("never above 160") << false << 1 << 200 << 100 << 160;
    }
    void gridStarts()
    {
        QFETCH(bool, columns);
        QFETCH(int, count);
        QFETCH(int, screen);
        QFETCH(int, button);
        QFETCH(int, start);
        QCOMPARE(columns ? Msg_Develope_App::columnStart(count, screen, button)
                         : Msg_Develope_App::rowStart(count, screen, button),
                 start);
    }

    void gridPlacement_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("count");
        QTest::addColumn<QVector<QPoint>>("positions");  // (k, 0) then its (x, y)
        QTest::addColumn<QVector<int>>("size");           // width, height, font
        QTest::newRow("one button") << 768 << 1024 << 1 << QVector<QPoint>{{1, 0}, {344, 462}}
                                    << QVector<int>{80, 100, 17};
        // Two by two with steps of 120 across and 150 down, which are 1.5 times the width and
        // height.
        QTest::newRow("four buttons") << 768 << 1024 << 4
                                      << QVector<QPoint>{{1, 0}, {284, 387}, {2, 0}, {404, 387},
                                                         {3, 0}, {284, 537}, {4, 0}, {404, 537}}
                                      << QVector<int>{80, 100, 17};
        // Six columns, so button 7 starts the second row; the row step is 98.
        QTest::newRow("31 buttons on 720 x 1280") << 720 << 1280 << 31
                                                  << QVector<QPoint>{{1, 0}, {139, 402}, {2, 0}, {217, 402},
                                                                     {7, 0}, {139, 500}}
                                                  << QVector<int>{52, 65, 11};
        // Eight per row, so button 9 opens row 2 and button 40 lands at column 8, row 5: 108 + 7 ×
        // 72 = 612 and 302 + 4 × 90 = 662.
        QTest::newRow("40 buttons: 8 by 5") << 768 << 1024 << 40
                                            << QVector<QPoint>{{1, 0}, {108, 302}, {9, 0}, {108, 392},
                                                               {40, 0}, {612, 662}}
                                            << QVector<int>{48, 60, 10};
        // Eight columns by nine rows: button 70 is in row 9 at column 6, giving 108 + 5 × 72 = 468
        // and 167 + 8 × 90 = 887.
        QTest::newRow("70 buttons: 9 rows from the 8-row start")
            << 768 << 1024 << 70 << QVector<QPoint>{{1, 0}, {108, 167}, {70, 0}, {468, 887}}
            << QVector<int>{48, 60, 10};
        // With no width every button lands on the same point and has size 0.
        QTest::newRow("width 0") << 0 << 1024 << 16
                                 << QVector<QPoint>{{1, 0}, {60, 512}, {2, 0}, {60, 512}, {16, 0}, {60, 512}}
                                 << QVector<int>{0, 0, 0};
        QTest::newRow("landscape") << 1024 << 768 << 1 << QVector<QPoint>{{1, 0}, {472, 333}}
                                   << QVector<int>{80, 100, 17};
    }
    // Places every button of a page of count and compares only the positions listed. The positions
    // come in pairs: button k, then its expected point.
    void gridPlacement()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, count);
        QFETCH(QVector<QPoint>, positions);
        QFETCH(QVector<int>, size);
        Msg_Develope_App::Layout layout(quint32(width), quint32(height), width, height);
        QMap<int, QPoint> placed;
        for (int k = 1; k <= count; ++k) {
            // Starting at -1 makes a gridPosition that never writes x or y fail the comparison.
            int x = -1;
            int y = -1;
            layout.gridPosition(count, k, x, y);
            placed.insert(k, QPoint(x, y));
        }
        for (int i = 0; i < positions.size(); i += 2)
            QCOMPARE(placed.value(positions.at(i).x()), positions.at(i + 1));
        protobuf_Data::Button_Config button;
        layout.sizeGridButton(count, button);
        QCOMPARE((QVector<int>{int(button.sizew()), int(button.sizeh()), int(button.fontsize())}), size);
    }

    // ---- whole generations ----

    void portraitHomePage()
    {
        // The numbers below are typed in rather than computed, so a shared mistake in Expected and
        // the host still fails here.
        generateAndCompare(768, 1024);
        // The worked numbers, independent of any formula.
        QStringList home;
        QSqlQuery q = query(QStringLiteral("select positionX, positionY, sizeW, sizeH, fontSize from T_Button "
                                           "where buttonId<=6 order by buttonId"));
        while (q.next())
            home << QStringLiteral("%1,%2 %3x%4 %5")
                        .arg(q.value(0).toInt())
                        .arg(q.value(1).toInt())
                        .arg(q.value(2).toInt())
                        .arg(q.value(3).toInt())
                        .arg(q.value(4).toInt());
        // Buttons 1 to 4 are the home page; 5 and 6 are the titles of pages 2 and 3, all at scale
        // 1.
        QCOMPARE(home, (QStringList{"134,220 200x250 30", "434,220 200x250 30", "134,535 200x250 30",
                                    "434,535 200x250 30", "60,90 150x100 30", "60,90 150x100 30"}));
        // No switches: the device page holds its two host buttons as a grid of 2.
        QCOMPARE(scalar(QStringLiteral("select count(*) from T_Button where pageId=2 and byteType<>32768")).toInt(), 2);
        // With no terminals, page 3 holds only its title.
        QCOMPARE(scalar(QStringLiteral("select count(*) from T_Button where pageId=3")).toInt(), 1);
    }

    // A second generation must replace the first entirely. The distinct image names leave a single
    // value only if no landscape page survives.
    void landscapeThenPortrait()
    {
        storeSwitches({{QStringLiteral("一号厅"), QStringLiteral("射灯"), 1}});
        generateAndCompare(1024, 768);
        QCOMPARE(scalar(QStringLiteral("select group_concat(distinct imageName) from T_Page")).toString(),
                 QStringLiteral("backupground2.jpg"));
        generateAndCompare(768, 1024);
        QCOMPARE(scalar(QStringLiteral("select group_concat(distinct imageName) from T_Page")).toString(),
                 QStringLiteral("backupground.jpg"));
    }

    void screens_data()
    {
        QTest::addColumn<quint32>("width");
        QTest::addColumn<quint32>("height");
        QTest::newRow("720 x 1280") << 720u << 1280u;
        QTest::newRow("1920 x 1080") << 1920u << 1080u;
        QTest::newRow("0 x 1024") << 0u << 1024u;
        QTest::newRow("1536 x 2048") << 1536u << 2048u;
    }
    void screens()
    {
        QFETCH(quint32, width);
        QFETCH(quint32, height);
        // Three switches in two areas cover bits 1, 2 and 4. Two terminals mean each gets its own
        // page. The 0 x 1024 row gives a layout of width 0.
        storeSwitches({{QStringLiteral("一号厅"), QStringLiteral("射灯"), 1},
                       {QStringLiteral("二号厅"), QStringLiteral("吊灯"), 2},
                       {QStringLiteral("一号厅"), QStringLiteral("筒灯"), 4}});
        storeTerminals({{QStringLiteral("127.0.0.21"), QStringLiteral("展台甲"), hello("127.0.0.21", {"片头", "片尾"})},
                        {QStringLiteral("127.0.0.22"), QStringLiteral("展台乙"), hello("127.0.0.22", {"多媒体1"})}});
        generateAndCompare(width, height);
    }

    // Areas of 1 to 35 switches; the switches go through every feature bit and none, alone and
    // combined (the lowest bit decides).
    void areasOfEverySize()
    {
        // n runs across all areas, so the ten entries keep cycling through every area: 0x10 and
        // 0x0 have no decoding bit, and 0x3, 0x6, 0xc and 0xf test that the lowest bit wins.
        const qint64 features[] = {0x1, 0x2, 0x4, 0x8, 0x0, 0x3, 0x6, 0xc, 0x10, 0xf};
        QList<SwitchSeed> seeds;
        int n = 0;
        // The 35-switch area makes 70 buttons, the grid case of nine rows in gridPlacement.
        for (int size : {1, 2, 3, 5, 9, 17, 19, 25, 35}) {
            const QString area = QStringLiteral("%1号区").arg(size);
            for (int i = 0; i < size; ++i, ++n)
                seeds << SwitchSeed{area, n == 0 ? QStringLiteral("射灯") : QStringLiteral("开关%1").arg(n),
                                    features[n % 10]};
        }
        // One area under a label the icon table knows.
        seeds << SwitchSeed{QStringLiteral("筒灯"), QStringLiteral("投影仪"), 1};
        storeSwitches(seeds);
        generateAndCompare(768, 1024);
        // A switch with bit 1 set is switched through the host by its number.
        QCOMPARE(scalar(QStringLiteral("select udp_cmd from T_Button where buttonName='开关1开'")).toString(),
                 QStringLiteral("fens##2"));
        QCOMPARE(scalar(QStringLiteral("select udp_ip from T_Button where buttonName='开关1关'")).toString(),
                 SysEnvironment::localIpv4());
    }

    // The host's MAC on the wake-up buttons is looked up when the pages are made: a card that came
    // up after the start is on the next pages.
    void hostMacOfTheCardUpWhenMade()
    {
        // The first generation uses whatever card the host already had.
        const QString macOnButton = QStringLiteral("select macArray from T_Button where buttonName='开中控主机'");
        generateAndCompare(768, 1024);
        QCOMPARE(scalar(macOnButton).toString(), QStringLiteral("中控主机:aabbccddeeff"));
        QVERIFY(localcard::add(QStringLiteral("eth0"), QStringLiteral("198.51.100.3")));
        // The guard removes the card when the test returns, including on a failed check.
        const auto removeCard = qScopeGuard([] { localcard::remove(QStringLiteral("eth0")); });
        // The second generation must pick up the new card's MAC for the wake button and its
        // address as the target of the off button.
        generateAndCompare(768, 1024);
        QCOMPARE(scalar(macOnButton).toString(),
                 QStringLiteral("中控主机:") + localcard::mac(QStringLiteral("eth0")).remove(QLatin1Char(':')));
        QCOMPARE(scalar(QStringLiteral("select udp_ip from T_Button where buttonName='关中控主机'")).toString(),
                 QStringLiteral("198.51.100.3"));
    }

    // A host whose address is on a bridge over its card, with a MAC of its own: the wake-up
    // buttons carry the card's MAC, the bridge's port.
    void hostMacOfABridgesPort()
    {
        const QString macOnButton = QStringLiteral("select macArray from T_Button where buttonName='开中控主机'");
        // The bridge has its own MAC, which must not be the one put on the button.
        QVERIFY(localcard::addBridge(QStringLiteral("br0"), QStringLiteral("02:00:00:00:00:22"),
                                     QStringLiteral("198.51.100.4")));
        QVERIFY(localcard::add(QStringLiteral("eth1")));
        const auto removeCards = qScopeGuard([] {
            localcard::remove(QStringLiteral("eth1"));
            localcard::remove(QStringLiteral("br0"));
        });
        QVERIFY(localcard::setPortOf(QStringLiteral("eth1"), QStringLiteral("br0")));
        const QString portMac = localcard::mac(QStringLiteral("eth1"));
        // The kernel tells the port's link with a delay.
        QTRY_COMPARE_WITH_TIMEOUT(SysEnvironment::hostMac(), portMac, 20000);
        generateAndCompare(768, 1024);
        QCOMPARE(scalar(macOnButton).toString(), QStringLiteral("中控主机:") + QString(portMac).remove(QLatin1Char(':')));
    }

    void terminals_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one terminal alone") << 1;
        QTest::newRow("four terminals") << 4;
    }
    void terminals()
    {
        QFETCH(int, count);
        // One terminal adds no pages, four add four, whatever their greetings hold. The fourth has
        // a smaller last number and so comes first in the map.
        if (count == 1) {
            storeTerminals({{QStringLiteral("127.0.0.31"), QStringLiteral("独台"), hello("127.0.0.31", {"片头", "片尾"})}});
        } else {
            // Two with commands, one with an empty hello, one whose hello does not parse; the
            // map's order is by number, so .9 comes before .31.
            storeTerminals({{QStringLiteral("127.0.0.31"), QStringLiteral("甲"), hello("127.0.0.31", {"片头"})},
                            {QStringLiteral("127.0.0.32"), QStringLiteral("乙"), QByteArray()},
                            {QStringLiteral("127.0.0.33"), QStringLiteral("丙"), hex("ff ff")},
                            {QStringLiteral("127.0.0.9"), QStringLiteral("丁"), hello("10.1.1.9", {"多媒体2", "x"})}});
        }
        generateAndCompare(768, 1024);
        const int terminalPages = scalar(QStringLiteral("select count(*) from T_Page where pageId>3")).toInt();
        QCOMPARE(terminalPages, count == 1 ? 0 : 4);
    }

    void hallOpeningThroughTheRelay_data()
    {
        QTest::addColumn<int>("features");
        QTest::newRow("bit 8 clear: the switch module opens the hall too") << 0x0;
        QTest::newRow("bit 8 set") << 0x100;
    }
    void hallOpeningThroughTheRelay()
    {
        QFETCH(int, features);
        SysEnvironment::instance()->setFunction_Number(features);
        generateAndCompare(768, 1024);
        // SQLite's || gives NULL if any part is NULL, so "19  0 " needs empty text and 0 stored,
        // not NULL, when the relay bit is set.
        QCOMPARE(scalar(QStringLiteral("select byteType||' '||tcp_ip||' '||tcp_port||' '||tcp_cmd from T_Button "
                                       "where buttonId=1"))
                     .toString(),
                 features ? QStringLiteral("19  0 ") : QStringLiteral("31 192.168.1.200 6123 AA55"));
    }

    // Refused requests change nothing; the first failing check answers.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<quint16>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("text");
        const QByteArray wrong = QByteArray::fromHex("0102030405060708");
        // The rows fix the order of checks: mobile before password (600), password before
        // identifier (601), identifier last (706).
        QTest::newRow("wrong mobile and password") << request(768, 1024, kHostId, "139", wrong) << quint16(600)
                                                   << answer(kHostId) << QStringLiteral("服务器端用户不存在！");
        QTest::newRow("wrong password and identifier") << request(768, 1024, "别的", kMobile, wrong) << quint16(601)
                                                       << answer("别的") << QStringLiteral("服务器端密码错误！");
        QTest::newRow("password one byte short")
            << request(768, 1024, kHostId, kMobile, kPassword.left(7)) << quint16(601) << answer(kHostId)
            << QStringLiteral("服务器端密码错误！");
        QTest::newRow("wrong identifier") << request(768, 1024, "别的") << quint16(706) << answer("别的")
                                          << QStringLiteral("中控主机软件标识不匹配！");
        // Differs from the host's identifier only by letter case and is still refused.
        QTest::newRow("identifier of another case") << request(768, 1024, "主机-g") << quint16(706)
                                                    << answer("主机-g") << QStringLiteral("中控主机软件标识不匹配！");
        // An empty identifier is answered as the host's own, yet the wrong mobile is still
        // refused.
        QTest::newRow("empty identifier filled in before another refusal")
            << request(768, 1024, "", "139") << quint16(600) << answer(kHostId) << QStringLiteral("服务器端用户不存在！");
        // A payload that does not parse gets 402, and the reply echoes only the identifier bytes
        // read before parsing failed.
        QTest::newRow("unparsable, identifier as far as read")
            << hex("0a 02 61 62 ff") << quint16(402) << hex("0a 02 61 62")
            << QStringLiteral("服务器端消息格式服务器解释出错！");
    }
    void refusals()
    {
        QFETCH(QByteArray, payload);
        QFETCH(quint16, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, text);
        // A successful generation first leaves rows in place for a refusal to disturb.
        QCOMPARE(m_client->ask(kGenerate, request(768, 1024)).status, quint16(200));
        const QStringList before = everythingStored();
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = m_client->ask(kGenerate, payload);
        QCOMPARE(refused.status, status);
        QCOMPARE(refused.payload.toHex(' '), reply.toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Develope_App", status, text)});
        // A refused request must leave the tables, the stored size and the in-memory size exactly
        // as they were.
        QCOMPARE(everythingStored(), before);
    }

    void emptyIdentifierIsTheHosts()
    {
        // An empty identifier counts as the host's: the generation runs and the screen size is
        // updated.
        QCOMPARE(m_client->ask(kGenerate, request(720, 1280, "")).payload.toHex(' '), answer(kHostId).toHex(' '));
        QCOMPARE(SysEnvironment::instance()->getScreenX(), 720);
    }

    // Sides up to 65535 are generated (and computed without overflow); a larger side is
    // refused as a malformed request before anything is stored.
    void screenSizes_data()
    {
        QTest::addColumn<quint32>("width");
        QTest::addColumn<quint32>("height");
        QTest::addColumn<quint16>("status");
        // Sides up to 65535 generate normally; any side of 65536 or more is refused with 402.
        QTest::newRow("0 x 0") << 0u << 0u << quint16(200);
        QTest::newRow("640 x 640") << 640u << 640u << quint16(200);
        QTest::newRow("65535 x 65535") << 65535u << 65535u << quint16(200);
        QTest::newRow("65535 x 1") << 65535u << 1u << quint16(200);
        QTest::newRow("65536 x 65536") << 65536u << 65536u << quint16(402);
        QTest::newRow("65536 wide") << 65536u << 640u << quint16(402);
        QTest::newRow("65536 high") << 640u << 65536u << quint16(402);
        QTest::newRow("4294967295 x 4294967295") << 4294967295u << 4294967295u << quint16(402);
        QTest::newRow("4294967295 high") << 0u << 4294967295u << quint16(402);
    }
    void screenSizes()
    {
        QFETCH(quint32, width);
        QFETCH(quint32, height);
        QFETCH(quint16, status);
        storeSwitches({{QStringLiteral("一号厅"), QStringLiteral("射灯"), 1},
                       {QStringLiteral("二号厅"), QStringLiteral("吊灯"), 2}});
        storeTerminals({{QStringLiteral("127.0.0.21"), QStringLiteral("展台甲"), hello("127.0.0.21", {"片头", "片尾"})},
                        {QStringLiteral("127.0.0.22"), QStringLiteral("展台乙"), hello("127.0.0.22", {"多媒体1"})}});
        if (status == 200) {
            generateAndCompare(width, height);
            return;
        }
        // A successful generation first, so the refusal's lack of effect is checked against real
        // rows.
        QCOMPARE(m_client->ask(kGenerate, request(768, 1024)).status, quint16(200));
        const QStringList before = everythingStored();
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = m_client->ask(kGenerate, request(width, height));
        QCOMPARE(refused.status, status);
        QCOMPARE(refused.payload.toHex(' '), answer(kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Develope_App", 402, QStringLiteral("服务器端消息格式服务器解释出错！"))});
        QCOMPARE(everythingStored(), before);
    }

    // The switches are read inside the generation: a read that fails part-way (a row that
    // cannot be read, which no trigger can simulate) fails the generation, and nothing of it
    // is stored, nor the screen size.
    void switchReadFailureChangesNothing_data()
    {
        QTest::addColumn<QString>("failingColumn");
        QTest::newRow("the areas") << QStringLiteral("area_name");
        QTest::newRow("the switches of an area") << QStringLiteral("remark");
    }
    void switchReadFailureChangesNothing()
    {
        QFETCH(QString, failingColumn);
        storeSwitches({{QStringLiteral("一号厅"), QStringLiteral("射灯"), 1},
                       {QStringLiteral("一号厅"), QStringLiteral("吊灯"), 2},
                       {QStringLiteral("二号厅"), QStringLiteral("筒灯"), 4}});
        QCOMPARE(m_client->ask(kGenerate, request(768, 1024)).status, quint16(200));
        const QStringList before = everythingStored();

        // The table's rows behind a view whose second row fails to read in one column.
        QStringList columns{"sn", "switch_name", "switch_type", "cmd_open", "cmd_close", "ip_com_address",
                            "port_baudrate", "area_name", "function_number", "remark"};
        // The anchored pattern rewrites only the chosen column. For sn 2 that column computes abs
        // of the smallest 64-bit integer, which SQLite reports as an integer overflow when the row
        // is stepped.
        columns.replaceInStrings(QRegularExpression(QStringLiteral("^%1$").arg(failingColumn)),
                                 QStringLiteral("CASE WHEN sn=2 THEN abs(-9223372036854775808) ELSE %1 END AS %1")
                                     .arg(failingColumn));
        // The view takes the table's name, so the generation reads the failing view in its place.
        query(QStringLiteral("ALTER TABLE T_AI_Switch RENAME TO T_AI_Switch_rows"));
        query(QStringLiteral("CREATE VIEW T_AI_Switch AS SELECT %1 FROM T_AI_Switch_rows").arg(columns.join(',')));
        // The guard restores the table even when a check fails and returns early.
        auto putBack = qScopeGuard([] {
            query(QStringLiteral("DROP VIEW T_AI_Switch"));
            query(QStringLiteral("ALTER TABLE T_AI_Switch_rows RENAME TO T_AI_Switch"));
        });
        // Reading the column right through must end in an error, proving the view fails before the
        // generation is asked.
        QSqlQuery rows = query(QStringLiteral("select %1 from T_AI_Switch").arg(failingColumn));
        while (rows.next()) {
        }
        QVERIFY(rows.lastError().isValid());

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // A size different from the stored one, so a screen size written despite the failure would
        // show in the snapshot.
        const Reply refused = m_client->ask(kGenerate, request(1920, 1080));
        QCOMPARE(refused.status, quint16(500));
        QCOMPARE(refused.payload.toHex(' '), answer(kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Develope_App", 500, QStringLiteral("服务器端新增数据存储失败！"))});
        QCOMPARE(everythingStored(), before);
    }

    // A generation that cannot store every row stores none of them, nor the screen size.
    void outOfRoomChangesNothing()
    {
        QCOMPARE(m_client->ask(kGenerate, request(768, 1024)).status, quint16(200));
        QList<SwitchSeed> seeds;
        // 300 switches in 30 areas need many more rows than the database may grow to hold.
        for (int i = 0; i < 300; ++i)
            seeds << SwitchSeed{QStringLiteral("%1号区").arg(i % 30), QStringLiteral("开关%1").arg(i), 1};
        storeSwitches(seeds);
        const QStringList before = everythingStored();
        const int pages = scalar(QStringLiteral("PRAGMA page_count")).toInt();
        // Caps the database at its current page count, so rows can be written only into space
        // already there.
        query(QStringLiteral("PRAGMA max_page_count=%1").arg(pages));
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = m_client->ask(kGenerate, request(1536, 2048));
        // The limit is lifted before any check, because a failing QCOMPARE returns and would
        // otherwise leave the cap in place for later tests.
        query(QStringLiteral("PRAGMA max_page_count=1073741823"));
        QCOMPARE(refused.status, quint16(500));
        QCOMPARE(refused.payload.toHex(' '), answer(kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Develope_App", 500, QStringLiteral("服务器端新增数据存储失败！"))});
        QCOMPARE(everythingStored(), before);
    }
};

// Runs the tests under a core application without a GUI.
QTEST_GUILESS_MAIN(TestPageGeneration)
#include "tst_page_generation.moc"
