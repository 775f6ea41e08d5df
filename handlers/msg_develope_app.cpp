/*
 * Answers a request to generate the mobile control app's pages and buttons. After the screen size,
 * user mobile, password ciphertext and software identifier are checked, it rebuilds the page and
 * button tables inside one settings transaction. A Generation copies the terminals out of the
 * shared map first. Its run() stores the home page with four fixed buttons, then the device and
 * content pages with their titles and one page per switch area and per terminal, queuing the grid
 * buttons of every page but the home page. storeQueuedButtons() stores those last, laid out on a
 * grid chosen by each page's button count and scaled from a 768 x 1024 reference screen.
 */
#include "msg_develope_app.h"

#include "function_message.h"
#include "helper_sql.h"
#include "message_io.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "sysenvironment.h"

#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"

#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>

#include <climits>
#include <map>
#include <vector>

namespace {

// Base sizes of a grid button on the reference screen of 768 x 1024.
constexpr double kReferenceWidth = 768.0;
constexpr double kReferenceHeight = 1024.0;
// A grid button's base size; gridShape's ratio shrinks it further as a page fills up.
constexpr double kButtonWidth = 80.0;
constexpr double kButtonHeight = 100.0;
constexpr double kButtonFont = 17.0;

// The command port used for the host and the terminals; only switch buttons with feature bit 2 or
// 3 use the switch's own port instead.
constexpr quint32 kCommandPort = Function_Message::kCommandPort;
// Bit of the host's function number that gives the open-hall button the relay type and no TCP
// switch command.
constexpr int kHallSwitchesByRelayBit = 0x100;

// What a button does, for the client.
constexpr quint32 kTitle = 32768;
constexpr quint32 kNavigation = 65;
constexpr quint32 kOpenHall = 31;
constexpr quint32 kOpenHallByRelay = 19;
constexpr quint32 kCloseHall = 273;
constexpr quint32 kWakeHost = 3;
constexpr quint32 kUdpCommand = 17;
constexpr quint32 kTcpCommand = 13;
constexpr quint32 kSwitchCloseByCommand = 211;
// A switch with none of feature bits 0 to 3 keeps this type and carries no command.
constexpr quint32 kNoCommand = 0;

// No screen is larger; the layout's sums of larger sides would overflow.
constexpr quint32 kLargestScreenSide = 65535;

// Fixed ids of the three top pages; area and terminal pages pass 0 and take the id the database
// returns.
constexpr int kHomePage = 1;
constexpr int kDevicePage = 2;
constexpr int kContentPage = 3;
constexpr quint64 kPageFunction = 32;

// The target given to the buttons that also carry the host's MAC text.
const char* const kBroadcast = "255.255.255.255";

// A value formed in floating point, cut toward zero.
int cut(double value)
{
    // Truncates toward zero, e.g. 79.9 gives 79 and -0.5 gives 0.
    return int(value);
}

}  // namespace

// ---- grid ----

Msg_Develope_App::GridShape Msg_Develope_App::gridShape(int count)
{
    // Columns, rows and a size ratio by button count. Up to 16 buttons keep full size, and more
    // shrink them, e.g. 20 buttons give 6 x 4 at 0.9. Above 36 there are 8 columns and as many
    // rows as needed, e.g. 50 gives 8 x 7 at 0.6. A count of 0 falls into the 1 x 1 case.
    if (count <= 1)
        return {1, 1, 1.0};
    if (count == 2)
        return {2, 1, 1.0};
    if (count <= 4)
        return {2, 2, 1.0};
    if (count <= 8)
        return {4, 2, 1.0};
    if (count <= 12)
        return {4, 3, 1.0};
    if (count <= 16)
        return {4, 4, 1.0};
    if (count <= 18)
        return {6, 3, 0.91};
    if (count <= 24)
        return {6, 4, 0.9};
    if (count <= 30)
        return {6, 5, 0.8};
    if (count <= 36)
        return {6, 6, 0.7};
    return {8, (count + 7) / 8, 0.6};
}

// Left edge that centres the columns with half-button gaps, never less than 60. E.g. 4 columns of
// width 80 on 768: gap 40, span 440, x = 384 - 220 = 164.
int Msg_Develope_App::columnStart(int columns, int screenWidth, int buttonWidth)
{
    const int gap = buttonWidth / 2;
    // Column counts outside 1 to 7 are measured as 8, gridShape's widest.
    const int n = (columns >= 1 && columns <= 7) ? columns : 8;
    const int span = n * buttonWidth + (n - 1) * gap;
    const int x = screenWidth / 2 - span / 2;
    return x < 60 ? 60 : x;
}

// Top edge that centres the rows below a band of 60/1024 of the height, never above 160. E.g. 2
// rows of height 100 on 1024: band 60, base 482, gap 50, span 250, y = 482 - 125 + 30 = 387.
int Msg_Develope_App::rowStart(int rows, int screenHeight, int buttonHeight)
{
    const int band = (screenHeight * 60) / 1024;
    const int base = (screenHeight - band) / 2;
    const int gap = buttonHeight / 2;
    // Row counts above 8, which come from more than 64 buttons, are measured as 8 rows.
    const int n = (rows >= 1 && rows <= 8) ? rows : 8;
    const int span = n * buttonHeight + (n - 1) * gap;
    // Six rows take the whole band below them, every other count half of it.
    const int y = base - span / 2 + (rows == 6 ? band : band / 2);
    return y < 160 ? 160 : y;
}

// sx and sy scale against the reference screen and do not depend on orientation, e.g. both 1080 x
// 1920 and 1920 x 1080 give sx 1.40625 and sy 1.875. The centre size is what the grid is centred
// on.
Msg_Develope_App::Layout::Layout(quint32 screenX, quint32 screenY, int centreWidth, int centreHeight)
    : m_centreWidth(centreWidth), m_centreHeight(centreHeight)
{
    // The shorter side scales widths, the longer one the titles' heights.
    const bool portrait = screenY >= screenX;
    m_sx = float(double(portrait ? screenX : screenY) / kReferenceWidth);
    m_sy = float(double(portrait ? screenY : screenX) / kReferenceHeight);
}

// Position of the k-th of count buttons, with k from 1. Calling with k 1 sets the origin that
// later positions step from, so calls must go k = 1, 2, … in order. Each step is 1.5 button sizes,
// a button plus a half-button gap.
void Msg_Develope_App::Layout::gridPosition(int count, int k, int& x, int& y)
{
    const GridShape grid = gridShape(count);
    // E.g. count 10 gives 4 columns, so k 6 lands in column (5 % 4) + 1 = 2 and row (6 + 3) / 4 =
    // 2.
    const int column = (k - 1) % grid.columns + 1;
    const int row = (k + grid.columns - 1) / grid.columns;
    const double w = double(m_sx) * kButtonWidth * grid.ratio;
    const double h = double(m_sx) * kButtonHeight * grid.ratio;
    if (k == 1) {
        m_x0 = columnStart(grid.columns, m_centreWidth, cut(w));
        m_y0 = rowStart(grid.rows, m_centreHeight, cut(h));
        x = m_x0;
        y = m_y0;
        return;
    }
    // The step is summed in doubles and cut once, so rounding does not build up along a row.
    x = cut(m_x0 + (column - 1) * 1.5 * w);
    y = cut(m_y0 + (row - 1) * 1.5 * h);
}

// Uses the same scaled width and height that gridPosition steps by, so button sizes and spacing
// agree.
void Msg_Develope_App::Layout::sizeGridButton(int count, protobuf_Data::Button_Config& button) const
{
    const double ratio = gridShape(count).ratio;
    button.set_sizew(quint32(cut(double(m_sx) * kButtonWidth * ratio)));
    button.set_sizeh(quint32(cut(double(m_sx) * kButtonHeight * ratio)));
    button.set_fontsize(quint32(cut(double(m_sx) * kButtonFont * ratio)));
}

// ---- one generation ----

class Msg_Develope_App::Generation
{
public:
    // One stored terminal as the generator needs it, copied out of the map.
    struct TerminalEntry
    {
        QString name;
        // The terminal's stored hello bytes, parsed later as a Request_sn for its content buttons.
        QByteArray hello;
    };
    using Button = protobuf_Data::Button_Config;
    using ButtonQueue = std::vector<Button>;

    Generation(Helper_Sql& sql, SysEnvironment& env, quint32 screenX, quint32 screenY);

    // Writes everything; false at the first write that fails (the caller rolls back).
    bool run();

private:
    bool buildHomePage();
    // An area without switches gets no page.
    bool buildAreaPage(const QString& area, ButtonQueue& devicePage);
    void buildSwitchButtons(const QList<M_Switch*>& switches, ButtonQueue& page, int pageId,
                            const QString& pageName) const;
    void buildContentButtons(const protobuf_Data::Request_sn& hello, ButtonQueue& page, int pageId,
                             const QString& pageName) const;
    bool buildTerminalPages();
    bool storeQueuedButtons();

    // The page's id (the one asked for, or the database's for 0); -1 when it was not stored.
    int insertPage(int pageId, const QString& name, quint64 function);
    bool storeTitle(const QString& name, int pageId, int baseHeight);
    Button newButton(quint32 byteType, const QString& name, int pageId, const QString& pageName) const;
    void setUdp(Button& button, const QString& address, quint32 port, const QString& command) const;
    void setTcp(Button& button, const QString& address, quint32 port, const QString& command) const;
    // The icon file of a label, or the fallback when the icon table lacks it.
    QString icon(const QString& label, const QString& fallback = QString()) const;

    Helper_Sql& m_sql;
    SysEnvironment& m_env;
    const quint32 m_screenX;
    const quint32 m_screenY;
    // Stays a zero layout until run() rebuilds it from the screen size; no button is placed before
    // that.
    Layout m_layout{0, 0, 0, 0};
    // One timestamp shared by every page and button of a generation.
    const quint64 m_time;
    // A screen whose height is at least its width gets the first background, any other screen the
    // second.
    const QString m_background;
    const QString m_hostAddress;
    // The host's MAC with its colons removed, after a fixed label; carried by the wake and
    // open-hall buttons.
    const QString m_hostMacText;
    // Read before the transaction: the map's lock is never taken inside the database's.
    QList<TerminalEntry> m_terminals;
    // Queued buttons of every page but the home page, by ascending page id.
    std::map<int, ButtonQueue> m_queues;
};

Msg_Develope_App::Generation::Generation(Helper_Sql& sql, SysEnvironment& env, quint32 screenX, quint32 screenY)
    : m_sql(sql),
      m_env(env),
      m_screenX(screenX),
      m_screenY(screenY),
      m_time(quint64(QDateTime::currentSecsSinceEpoch())),
      m_background(screenY >= screenX ? QStringLiteral("backupground.jpg") : QStringLiteral("backupground2.jpg")),
      m_hostAddress(SysEnvironment::localIpv4()),
      m_hostMacText(QStringLiteral("中控主机:") + env.hostMac().remove(QLatin1Char(':')))
{
    // The map lock is held only while names and hello bytes are copied, before run() and its
    // transaction begin.
    QMutexLocker locker(&env.recordMapsLock());
    // A null terminal map leaves m_terminals empty, so content control then gets no terminal
    // buttons.
    if (const TerminalRecords* terminals = env.terminals()) {
        // Rows without an address first (as number 0), then ascending IPv4 number: the map's order.
        for (const QSharedPointer<M_Terminal>& terminal : env.unaddressedTerminals())
            m_terminals.append({terminal->terminalName(), terminal->protoMultimediaControl()});
        for (const QSharedPointer<M_Terminal>& terminal : *terminals)
            m_terminals.append({terminal->terminalName(), terminal->protoMultimediaControl()});
    }
}

bool Msg_Develope_App::Generation::run()
{
    // The requested size is stored first. Scale factors come from the request, while the grid is
    // centred on the size the environment reads back.
    if (!m_env.setScreenX(int(m_screenX)) || !m_env.setScreenY(int(m_screenY)))
        return false;
    m_layout = Layout(m_screenX, m_screenY, m_env.getScreenX(), m_env.getScreenY());
    // Recreating both tables discards every earlier page and button; from here on, a false return
    // leaves undoing that to the caller's rollback.
    if (!m_sql.recreatePageTable() || !m_sql.recreateButtonTable())
        return false;

    qDebug().noquote() << QStringLiteral("============〇、生成首页=======================================");
    if (!buildHomePage())
        return false;

    qDebug().noquote() << QStringLiteral("============一、生成设备控制主页=======================================");
    const QString devicePageName = QStringLiteral("设备控制");
    // insertPage returns the id asked for, 2 here; only a negative result means the page was not
    // stored.
    if (insertPage(kDevicePage, devicePageName, kPageFunction) < 0 || !storeTitle(devicePageName, kDevicePage, 100))
        return false;
    // A reference into m_queues stays valid while area pages add queues, since std::map never
    // moves its elements.
    ButtonQueue& devicePage = m_queues[kDevicePage];
    qDebug().noquote() << QStringLiteral("============二、生成内容控制主页=======================================");
    const QString contentPageName = QStringLiteral("内容控制");
    if (insertPage(kContentPage, contentPageName, kPageFunction) < 0
        || !storeTitle(contentPageName, kContentPage, 100))
        return false;
    m_queues[kContentPage];

    qDebug().noquote()
        << QStringLiteral("============三、生成设备控制页按钮及三级页面=======================================");
    // The wake button carries the broadcast address and the MAC text but no UDP command.
    Button wake = newButton(kWakeHost, QStringLiteral("开中控主机"), kDevicePage, devicePageName);
    wake.set_image01_name("Computer_Open.png");
    wake.set_broadcastip(kBroadcast);
    wake.set_macarray(MessageIo::utf8(m_hostMacText));
    devicePage.push_back(wake);
    Button shutDown = newButton(kUdpCommand, QStringLiteral("关中控主机"), kDevicePage, devicePageName);
    shutDown.set_image01_name("Computer_Close.png");
    setUdp(shutDown, m_hostAddress, kCommandPort, QStringLiteral("OPOF0101##"));
    devicePage.push_back(shutDown);
    bool areasRead = false;
    // An area list that cannot be read fails the whole generation. An empty list leaves the device
    // page with just its two host buttons.
    const QStringList areas = m_sql.switchAreas(&areasRead);
    if (!areasRead)
        return false;
    for (const QString& area : areas) {
        if (!buildAreaPage(area, devicePage))
            return false;
    }

    qDebug().noquote()
        << QStringLiteral("============四、生成内容控制按钮及三级页面=======================================");
    // Terminal pages are built before the queues are stored, because they add to the content queue
    // and create queues of their own.
    return buildTerminalPages() && storeQueuedButtons();
}

bool Msg_Develope_App::Generation::buildHomePage()
{
    const QString name = QStringLiteral("首页");
    if (insertPage(kHomePage, name, 0) < 0)
        return false;
    // Placed here, not on the grid: two rows of two large buttons.
    const float w = 200.0f * m_layout.sx();
    const float h = 250.0f * m_layout.sx();
    // Centred on the request's screen size, not on the environment's size that the grid uses.
    const int x0 = columnStart(2, int(m_screenX), int(w));
    const int y0 = rowStart(2, int(m_screenY), int(h));
    const int left = x0;
    // E.g. sx 1.0: w 200, h 250, x0 134, y0 200, so left 134, right 434, top 220, bottom 535.
    const int right = int(float(x0) + 1.5f * w);
    const int top = y0 + 20;
    const int bottom = int(float(y0) + 1.5f * h - 40.0f);

    // The relay bit chooses the open button's type and whether it also gets the switch
    // controller's TCP open-all command.
    const bool relayOpensHall = m_env.getFunction_Number() & kHallSwitchesByRelayBit;
    Button open = newButton(relayOpensHall ? kOpenHallByRelay : kOpenHall, QStringLiteral("一键开馆"), kHomePage, name);
    open.set_image01_name(MessageIo::utf8(icon(QStringLiteral("一键开馆01"))));
    open.set_image02_name(MessageIo::utf8(icon(QStringLiteral("一键开馆02"))));
    setUdp(open, m_hostAddress, kCommandPort, QStringLiteral("OPKG0101##"));
    open.set_broadcastip(kBroadcast);
    open.set_macarray(MessageIo::utf8(m_hostMacText));
    if (!relayOpensHall)
        setTcp(open, m_env.getSwitch_Ipv4(), kCommandPort, m_env.getAll_Switch_Open());
    open.set_positionx(left);
    open.set_positiony(top);

    Button close = newButton(kCloseHall, QStringLiteral("一键闭馆"), kHomePage, name);
    close.set_image01_name(MessageIo::utf8(icon(QStringLiteral("一键闭馆01"))));
    close.set_image02_name(MessageIo::utf8(icon(QStringLiteral("一键闭馆02"))));
    setUdp(close, m_hostAddress, kCommandPort, QStringLiteral("OPBG0101##"));
    close.set_positionx(right);
    close.set_positiony(top);

    Button devices = newButton(kNavigation, QStringLiteral("设备控制"), kHomePage, name);
    devices.set_image01_name(MessageIo::utf8(icon(QStringLiteral("设备控制01"))));
    devices.set_image02_name(MessageIo::utf8(icon(QStringLiteral("设备控制02"))));
    devices.set_navigationpageid(kDevicePage);
    devices.set_navigationpagename("设备控制");
    devices.set_positionx(left);
    devices.set_positiony(bottom);

    Button content = newButton(kNavigation, QStringLiteral("内容控制"), kHomePage, name);
    content.set_image01_name(MessageIo::utf8(icon(QStringLiteral("内容控制01"))));
    content.set_image02_name(MessageIo::utf8(icon(QStringLiteral("内容控制02"))));
    content.set_navigationpageid(kContentPage);
    content.set_navigationpagename("内容控制");
    content.set_positionx(right);
    content.set_positiony(bottom);

    // The four home buttons are stored here at a fixed size and never queued, so the grid never
    // moves them.
    for (Button* button : {&open, &close, &devices, &content}) {
        button->set_sizew(quint32(int(w)));
        button->set_sizeh(quint32(int(h)));
        // 30 scaled by sx, e.g. 42 at sx 1.40625.
        button->set_fontsize(quint32(cut(30.0 * double(m_layout.sx()))));
        if (!m_sql.insertButton(*button))
            return false;
    }
    return true;
}

bool Msg_Develope_App::Generation::buildAreaPage(const QString& area, ButtonQueue& devicePage)
{
    // The switches returned are owned here and deleted on every path out.
    bool read = false;
    const QList<M_Switch*> switches = m_sql.selectSwitchesInArea(area, &read);
    if (!read) {
        qDeleteAll(switches);
        return false;
    }
    // An area without switches gets no page and no navigation button, and this does not count as a
    // failure.
    if (switches.isEmpty())
        return true;
    // Page id 0 lets the database choose, and the navigation button points at whatever id comes
    // back.
    const int pageId = insertPage(0, area, kPageFunction);
    bool stored = pageId >= 0;
    if (stored) {
        ButtonQueue& page = m_queues[pageId];
        Button navigation = newButton(kNavigation, area, kDevicePage, QStringLiteral("设备控制"));
        navigation.set_image01_name(MessageIo::utf8(icon(area, QStringLiteral("Navigation_Null.png"))));
        navigation.set_navigationpageid(quint32(pageId));
        navigation.set_navigationpagename(MessageIo::utf8(area));
        // The navigation button is queued before the title is stored, so it stays queued if the
        // title fails; run() then returns false.
        devicePage.push_back(navigation);
        stored = storeTitle(area, pageId, 80);
        if (stored)
            buildSwitchButtons(switches, page, pageId, area);
    }
    qDeleteAll(switches);
    return stored;
}

void Msg_Develope_App::Generation::buildSwitchButtons(const QList<M_Switch*>& switches, ButtonQueue& page,
                                                        int pageId, const QString& pageName) const
{
    for (const M_Switch* item : switches) {
        const QString openName = item->switchName() + QStringLiteral("开");
        const QString closeName = item->switchName() + QStringLiteral("关");
        Button open = newButton(kNoCommand, openName, pageId, pageName);
        open.set_image01_name(MessageIo::utf8(icon(openName, QStringLiteral("SW_Blue.png"))));
        Button close = newButton(kNoCommand, closeName, pageId, pageName);
        close.set_image01_name(MessageIo::utf8(icon(closeName, QStringLiteral("SW_Orange.png"))));

        // The first of the switch's feature bits 0 to 3 that is set says how it is switched.
        const qint64 features = item->functionNumber();
        // portBaudrate is cast to quint32 as the device's port; only bits 2 and 3 use it.
        const quint32 devicePort = quint32(item->portBaudrate());
        // Bit 0: the host receives the switch's own open and close texts, and the close button
        // takes the kSwitchCloseByCommand type.
        if (features & 0x1) {
            open.set_bytetype(kUdpCommand);
            setUdp(open, m_hostAddress, kCommandPort, item->cmdOpen());
            close.set_bytetype(kSwitchCloseByCommand);
            setUdp(close, m_hostAddress, kCommandPort, item->cmdClose());
        } else if (features & 0x2) {
            open.set_bytetype(kUdpCommand);
            setUdp(open, m_hostAddress, kCommandPort, QStringLiteral("fens##") + QString::number(item->sn()));
            close.set_bytetype(kUdpCommand);
            setUdp(close, m_hostAddress, kCommandPort, QStringLiteral("fenx##") + QString::number(item->sn()));
        } else if (features & 0x4) {
            open.set_bytetype(kTcpCommand);
            setTcp(open, item->ipComAddress(), devicePort, item->cmdOpen());
            close.set_bytetype(kTcpCommand);
            setTcp(close, item->ipComAddress(), devicePort, item->cmdClose());
        } else if (features & 0x8) {
            open.set_bytetype(kUdpCommand);
            setUdp(open, item->ipComAddress(), devicePort, item->cmdOpen());
            close.set_bytetype(kUdpCommand);
            setUdp(close, item->ipComAddress(), devicePort, item->cmdClose());
        }
        // Every grid shape for two or more buttons has an even column count, so each open and
        // close pair shares a row.
        page.push_back(open);
        page.push_back(close);
    }
}

void Msg_Develope_App::Generation::buildContentButtons(const protobuf_Data::Request_sn& hello, ButtonQueue& page,
                                                         int pageId, const QString& pageName) const
{
    // The terminal is reached at the address it reported in its hello.
    const QString address = QString::fromStdString(hello.ip_address());
    // One UDP button per command the terminal listed, carrying its ASCII text to the command port.
    for (const protobuf_Data::Multimedia_Control& command : hello.cmd_array()) {
        const QString label = QString::fromStdString(command.medianame());
        Button button = newButton(kUdpCommand, label, pageId, pageName);
        button.set_image01_name(MessageIo::utf8(icon(label, QStringLiteral("SW_Blue.png"))));
        setUdp(button, address, kCommandPort, QString::fromStdString(command.media_cmd_ascii()));
        page.push_back(button);
    }
}

bool Msg_Develope_App::Generation::buildTerminalPages()
{
    ButtonQueue& contentPage = m_queues[kContentPage];
    const QString contentPageName = QStringLiteral("内容控制");
    // A single terminal puts its commands straight on the content page. Two or more get a page
    // each behind a navigation button, and none adds nothing.
    if (m_terminals.size() == 1) {
        qDebug().noquote() << QStringLiteral("===单个多媒体智能终端==");
        protobuf_Data::Request_sn hello;
        // A hello that does not parse gives no buttons, but is not a failure.
        if (MessageIo::parse(hello, m_terminals.first().hello))
            buildContentButtons(hello, contentPage, kContentPage, contentPageName);
        return true;
    }
    if (m_terminals.size() < 2)
        return true;
    // Pages are created in m_terminals order: rows without an address first, then by IPv4 number.
    for (const TerminalEntry& terminal : qAsConst(m_terminals)) {
        const int pageId = insertPage(0, terminal.name, kPageFunction);
        if (pageId < 0)
            return false;
        ButtonQueue& page = m_queues[pageId];
        qDebug().noquote() << QStringLiteral("===多个智能终端01");
        Button navigation = newButton(kNavigation, terminal.name, kContentPage, contentPageName);
        navigation.set_image01_name(MessageIo::utf8(icon(QStringLiteral("多媒体1"))));
        navigation.set_navigationpageid(quint32(pageId));
        navigation.set_navigationpagename(MessageIo::utf8(terminal.name));
        contentPage.push_back(navigation);
        qDebug().noquote() << QStringLiteral("===多个智能终端02");
        if (!storeTitle(terminal.name, pageId, 100))
            return false;
        protobuf_Data::Request_sn hello;
        if (MessageIo::parse(hello, terminal.hello))
            buildContentButtons(hello, page, pageId, terminal.name);
    }
    return true;
}

bool Msg_Develope_App::Generation::storeQueuedButtons()
{
    // std::map iterates by ascending page id. Within a page, queue order decides grid position.
    for (auto& entry : m_queues) {
        ButtonQueue& queue = entry.second;
        const int count = int(queue.size());
        for (int k = 1; k <= count; ++k) {
            Button& button = queue[size_t(k - 1)];
            int x = 0;
            int y = 0;
            // k starts at 1 because gridPosition sets the page's origin there.
            m_layout.gridPosition(count, k, x, y);
            button.set_positionx(x);
            button.set_positiony(y);
            m_layout.sizeGridButton(count, button);
            if (!m_sql.insertButton(button))
                return false;
        }
    }
    m_queues.clear();
    return true;
}

int Msg_Develope_App::Generation::insertPage(int pageId, const QString& name, quint64 function)
{
    protobuf_Data::Page_Config page;
    page.set_pageid(quint32(pageId));
    page.set_pagename(MessageIo::utf8(name));
    page.set_imagename(MessageIo::utf8(m_background));
    page.set_function_number(function);
    page.set_updatetime(m_time);
    const qint64 id = m_sql.insertPage(page);
    // A negative id and one past INT_MAX both read as not stored, so callers need only test for a
    // negative value.
    return (id < 0 || id > INT_MAX) ? -1 : int(id);
}

bool Msg_Develope_App::Generation::storeTitle(const QString& name, int pageId, int baseHeight)
{
    const double sx = double(m_layout.sx());
    const double sy = double(m_layout.sy());
    // A title is named after its page and stored at once, not queued, so the grid leaves it out.
    Button title = newButton(kTitle, name, pageId, name);
    title.set_sizew(quint32(cut(150.0 * sx)));
    // baseHeight scales by sy, the longer side, e.g. 100 at sy 1.875 gives 187.
    title.set_sizeh(quint32(cut(baseHeight * sy)));
    title.set_positionx(cut(60.0 * sx));
    title.set_positiony(cut(90.0 * sy));
    title.set_fontsize(quint32(cut(30.0 * sx)));
    return m_sql.insertButton(title);
}

Msg_Develope_App::Generation::Button Msg_Develope_App::Generation::newButton(quint32 byteType, const QString& name,
                                                                             int pageId,
                                                                             const QString& pageName) const
{
    Button button;
    button.set_bytetype(byteType);
    button.set_buttonname(MessageIo::utf8(name));
    // Each button starts white and fully opaque.
    button.set_colorb(255);
    button.set_colorg(255);
    button.set_colorr(255);
    button.set_alphav(255);
    button.set_pageid(quint32(pageId));
    button.set_pagename(MessageIo::utf8(pageName));
    button.set_updatetime(m_time);
    return button;
}

void Msg_Develope_App::Generation::setUdp(Button& button, const QString& address, quint32 port,
                                          const QString& command) const
{
    button.set_udp_ip(MessageIo::utf8(address));
    button.set_udp_port(port);
    button.set_udp_cmd(MessageIo::utf8(command));
}

void Msg_Develope_App::Generation::setTcp(Button& button, const QString& address, quint32 port,
                                          const QString& command) const
{
    button.set_tcp_ip(MessageIo::utf8(address));
    button.set_tcp_port(port);
    button.set_tcp_cmd(MessageIo::utf8(command));
}

QString Msg_Develope_App::Generation::icon(const QString& label, const QString& fallback) const
{
    // value() returns the fallback, empty unless given, for a label the icon table lacks.
    return m_env.buttonIcons()->value(label, fallback);
}

// ---- the request ----

Msg_Develope_App::Msg_Develope_App(Tcp_MessagePush_Session* session, int type)
    : RequestHandler(session, type, QStringLiteral("Msg_Develope_App"))
{
}

void Msg_Develope_App::handle(QByteArray& payload)
{
    qDebug().noquote() << QStringLiteral("==========接收到移动中控前端数据生成请求！============");
    protobuf_Data::Page_Button_Build request;
    protobuf_Data::Page_Button_Build2 answer;
    // When the payload does not parse, none of the checks below run, but the answer at the end is
    // still sent.
    if (parseOrReject(request, payload)) {
        // All three are judged before any is acted on; the first that fails answers.
        const bool mobileDiffers = QString::fromStdString(request.user_mobile()) != m_env->getUser_Mobile();
        // The stored ciphertext and the sent one must be the same bytes.
        const bool passwordSame = QByteArray::fromStdString(request.password_des()) == m_env->getPassword_DES();
        const std::string hostId = MessageIo::utf8(m_env->getSoftware_ID());
        // An empty identifier is taken to be the host's own, so it always passes the identity
        // check.
        if (request.software_id().empty())
            request.set_software_id(hostId);
        const bool identified = request.software_id() == hostId;

        // E.g. a screenx of 70000 gets 402 even when the password is wrong.
        if (request.screenx() > kLargestScreenSide || request.screeny() > kLargestScreenSide) {
            // A size no screen has is a malformed request, answered before the others.
            conclude(402);
        } else if (mobileDiffers) {
            conclude(600);
        } else if (!passwordSame) {
            conclude(601);
        } else if (!identified) {
            conclude(706);
        } else {
            // Constructing the Generation copies the terminal map before the transaction opens, so
            // the map lock is never taken inside the database's.
            Generation generation(*m_sql, *m_env, request.screenx(), request.screeny());
            // run() returning false makes the transaction fail, and the answer is then 500.
            if (m_env->runSettingsTransaction([&generation] { return generation.run(); }))
                conclude(200, QStringLiteral("成功生成移动端控制页面与按钮数据！"));
            else
                conclude(500);
        }
    }
    // The request's identifier, filled in when it came empty; on success it is the host's.
    answer.set_software_id(request.software_id());
    // Sent on every path, including a payload that did not parse.
    reply(answer);
}
