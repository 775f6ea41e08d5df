/*
 * Holds two constant lookup tables as arrays of plain rows and turns each into a QMap on request.
 * statusTexts maps a numeric reply status code to its message text, and buttonIcons maps a button
 * label to the bare file name of its icon. Each function walks its array in order and inserts
 * every row, so each call builds and returns a new map; nothing is cached here and the two
 * functions share no state. Several labels point at the same icon file, which a map allows because
 * only keys must differ. The rows sit in an anonymous namespace, so these two functions are the
 * only way to reach them from outside the file.
 */
#include "texttables.h"

namespace {

// One row of the status table; statusRows is aggregate-initialised, so the field order here must
// match the order of the two values in each brace pair there.
struct StatusRow {
    // Numeric status code, used as the map key; the rows list codes in the 400, 500, 600 and 700
    // ranges, and the map sorts them by key whatever order they are listed in.
    int code;
    // Message text for the code; a code with no row, such as 200, gets no entry at all, so
    // QMap::value on the result yields an empty QString for it rather than failing.
    QString text;
};

// Reply status codes of the host and of the internet server; 200, 400 and 800 have no text.
const StatusRow statusRows[] = {
    {402, QStringLiteral("服务器端消息格式服务器解释出错！")},
    {500, QStringLiteral("服务器端新增数据存储失败！")},
    {501, QStringLiteral("服务器端数据库查询出错！")},
    {502, QStringLiteral("服务器端数据库修改存储失败！")},
    {503, QStringLiteral("服务器端数据库删除数据失败！")},
    {504, QStringLiteral("服务器端请求中没有需要修改的数据！")},
    {600, QStringLiteral("服务器端用户不存在！")},
    {601, QStringLiteral("服务器端密码错误！")},
    {602, QStringLiteral("服务器端手机号或密码不能正确匹配！")},
    {603, QStringLiteral("服务器端该用户已经被禁止使用！")},
    {604, QStringLiteral("服务器端该用户无此权限！")},
    {605, QStringLiteral("服务器端用户重复登录！")},
    {606, QStringLiteral("服务器端用户手机号重复注册！")},
    {700, QStringLiteral("服务器端软件标识为空！")},
    {702, QStringLiteral("服务器端对方系统离线！")},
    {703, QStringLiteral("服务器端不具备互联网功能！")},
    {704, QStringLiteral("服务器端文件不存在！")},
    {706, QStringLiteral("中控主机软件标识不匹配！")},
};

// One row of the icon table, matched field by field to the brace pairs of iconRows in the same way
// as StatusRow.
struct IconRow {
    // Exact label text that becomes the map key; lookup is whole-string, case-sensitive equality,
    // so a label differing by one character, a digit suffix or a space finds no icon.
    QString label;
    // Icon file name only, with no folder part, so turning it into a file path is left to whoever
    // reads the map; the same name may sit under several labels, as Computer_Close.png does.
    QString icon;
};

// Mobile-client button label -> icon file.
const IconRow iconRows[] = {
    {QStringLiteral("电脑电源关"), QStringLiteral("Computer_Close.png")},
    {QStringLiteral("设备开关关"), QStringLiteral("Computer_Close.png")},
    {QStringLiteral("电脑电源开"), QStringLiteral("Computer_Open.png")},
    {QStringLiteral("设备开关开"), QStringLiteral("Computer_Open.png")},
    {QStringLiteral("筒灯关"), QStringLiteral("Downlight_Close.png")},
    {QStringLiteral("筒灯开"), QStringLiteral("Downlight_Open.png")},
    {QStringLiteral("照明灯关"), QStringLiteral("Floodlight_Close.png")},
    {QStringLiteral("照明灯开"), QStringLiteral("Floodlight_Open.png")},
    {QStringLiteral("地光灯关"), QStringLiteral("GroundLight_Close.png")},
    {QStringLiteral("地光灯开"), QStringLiteral("GroundLight_Open.png")},
    {QStringLiteral("LED屏关"), QStringLiteral("LEDScreen_Close.png")},
    {QStringLiteral("LED屏开"), QStringLiteral("LEDScreen_Open.png")},
    {QStringLiteral("灯带关"), QStringLiteral("LightBelt_Close.png")},
    {QStringLiteral("轮廓灯带关"), QStringLiteral("LightBelt_Close.png")},
    {QStringLiteral("展柜灯带关"), QStringLiteral("LightBelt_Close.png")},
    {QStringLiteral("灯带开"), QStringLiteral("LightBelt_Open.png")},
    {QStringLiteral("轮廓灯带开"), QStringLiteral("LightBelt_Open.png")},
    {QStringLiteral("展柜灯带开"), QStringLiteral("LightBelt_Open.png")},
    {QStringLiteral("灯箱关"), QStringLiteral("LightBox_Close.png")},
    {QStringLiteral("顶灯关"), QStringLiteral("LightBox_Close.png")},
    {QStringLiteral("灯箱开"), QStringLiteral("LightBox_Open.png")},
    {QStringLiteral("顶灯开"), QStringLiteral("LightBox_Open.png")},
    {QStringLiteral("吊灯关"), QStringLiteral("Pendand_Close.png")},
    {QStringLiteral("吊灯开"), QStringLiteral("Pendand_Open.png")},
    {QStringLiteral("投影仪关"), QStringLiteral("Project_Close.png")},
    {QStringLiteral("投影灯关"), QStringLiteral("Project_Close.png")},
    {QStringLiteral("投影灯开"), QStringLiteral("Project_Open.png")},
    {QStringLiteral("投影仪开"), QStringLiteral("Project_Open.png")},
    {QStringLiteral("屏幕关"), QStringLiteral("Screen_Close.png")},
    {QStringLiteral("屏幕开"), QStringLiteral("Screen_Open.png")},
    {QStringLiteral("拼接屏关"), QStringLiteral("SplicingScreen_Close.png")},
    {QStringLiteral("拼接屏开"), QStringLiteral("SplicingScreen_Open.png")},
    {QStringLiteral("射灯关"), QStringLiteral("Spotlight_Close.png")},
    {QStringLiteral("展柜灯关"), QStringLiteral("Spotlight_Close.png")},
    {QStringLiteral("展板射灯关"), QStringLiteral("Spotlight_Close.png")},
    {QStringLiteral("射灯开"), QStringLiteral("Spotlight_Open.png")},
    {QStringLiteral("展柜灯开"), QStringLiteral("Spotlight_Open.png")},
    {QStringLiteral("展板射灯开"), QStringLiteral("Spotlight_Open.png")},
    {QStringLiteral("开关蓝"), QStringLiteral("SW_Blue.png")},
    {QStringLiteral("开关橙"), QStringLiteral("SW_Orange.png")},
    {QStringLiteral("回到主页"), QStringLiteral("Navigation_Backhome.png")},
    {QStringLiteral("一键开馆01"), QStringLiteral("Power_On_01.png")},
    {QStringLiteral("一键开馆02"), QStringLiteral("Power_On_02.png")},
    {QStringLiteral("一键闭馆01"), QStringLiteral("Power_Off_01.png")},
    {QStringLiteral("一键闭馆02"), QStringLiteral("Power_Off_02.png")},
    {QStringLiteral("空按钮"), QStringLiteral("Navigation_Null.png")},
    {QStringLiteral("空按钮01"), QStringLiteral("Navigation_Null01.png")},
    {QStringLiteral("空按钮02"), QStringLiteral("Navigation_Null02.png")},
    {QStringLiteral("绿色导航"), QStringLiteral("Navigation_Green.png")},
    {QStringLiteral("红色导航"), QStringLiteral("Navigation_Red.png")},
    {QStringLiteral("多媒体1"), QStringLiteral("Navigation_Multimedia_1.png")},
    {QStringLiteral("多媒体2"), QStringLiteral("Navigation_Multimedia_2.png")},
    {QStringLiteral("多媒体3"), QStringLiteral("Navigation_Multimedia_3.png")},
    {QStringLiteral("球幕01"), QStringLiteral("Navigation_Ball01.png")},
    {QStringLiteral("球幕02"), QStringLiteral("Navigation_Ball02.png")},
    {QStringLiteral("球型展台01"), QStringLiteral("Navigation_Booth_Ball01.png")},
    {QStringLiteral("球型展台02"), QStringLiteral("Navigation_Booth_Ball02.png")},
    {QStringLiteral("电脑电源"), QStringLiteral("Navigation_Computer.png")},
    {QStringLiteral("设备开关"), QStringLiteral("Navigation_Computer.png")},
    {QStringLiteral("内容控制01"), QStringLiteral("Navigation_Context01.png")},
    {QStringLiteral("内容控制02"), QStringLiteral("Navigation_Context02.png")},
    {QStringLiteral("设备控制01"), QStringLiteral("Navigation_Device01.png")},
    {QStringLiteral("设备控制02"), QStringLiteral("Navigation_Device02.png")},
    {QStringLiteral("筒灯"), QStringLiteral("Navigation_Downlight.png")},
    {QStringLiteral("照明灯"), QStringLiteral("Navigation_Floodlight.png")},
    {QStringLiteral("地光灯"), QStringLiteral("Navigation_Ground_Light.png")},
    {QStringLiteral("LED屏"), QStringLiteral("Navigation_LED_Screen.png")},
    {QStringLiteral("灯带"), QStringLiteral("Navigation_Light_Belt.png")},
    {QStringLiteral("轮廓灯带"), QStringLiteral("Navigation_Light_Belt.png")},
    {QStringLiteral("灯箱"), QStringLiteral("Navigation_Light_Box.png")},
    {QStringLiteral("顶灯"), QStringLiteral("Navigation_Light_Box.png")},
    {QStringLiteral("吊灯"), QStringLiteral("Navigation_Pendand.png")},
    {QStringLiteral("投影仪"), QStringLiteral("Navigation_Project.png")},
    {QStringLiteral("投影灯"), QStringLiteral("Navigation_Project.png")},
    {QStringLiteral("屏幕"), QStringLiteral("Navigation_Screen.png")},
    {QStringLiteral("环幕01"), QStringLiteral("Navigation_Screen_Ring01.png")},
    {QStringLiteral("环幕02"), QStringLiteral("Navigation_Screen_Ring02.png")},
    {QStringLiteral("拼接屏"), QStringLiteral("Navigation_Screen_Splicing_Group.png")},
    {QStringLiteral("拼接屏01"), QStringLiteral("Navigation_Screen_Splicing01.png")},
    {QStringLiteral("拼接屏02"), QStringLiteral("Navigation_Screen_Splicing02.png")},
    {QStringLiteral("射灯"), QStringLiteral("Navigation_Spotlight.png")},
    {QStringLiteral("展板射灯"), QStringLiteral("Navigation_Spotlight.png")},
    {QStringLiteral("展柜灯"), QStringLiteral("Navigation_Spotlight.png")},
    {QStringLiteral("打开文档"), QStringLiteral("Document_Open.png")},
    {QStringLiteral("关闭文档"), QStringLiteral("Document_Close.png")},
    {QStringLiteral("打开程序"), QStringLiteral("Excute.png")},
    {QStringLiteral("关闭程序"), QStringLiteral("Excute_Close.png")},
    {QStringLiteral("打开音乐"), QStringLiteral("Music_Open.png")},
    {QStringLiteral("关闭音乐"), QStringLiteral("Music_Close.png")},
    {QStringLiteral("打开图片"), QStringLiteral("Picture_Open.png")},
    {QStringLiteral("播放图片"), QStringLiteral("Picture_Open.png")},
    {QStringLiteral("关闭图片"), QStringLiteral("Picture_Close.png")},
    {QStringLiteral("打开PPT"), QStringLiteral("PPT_Open.png")},
    {QStringLiteral("播放PPT"), QStringLiteral("PPT_Open.png")},
    {QStringLiteral("关闭PPT"), QStringLiteral("PPT_Close.png")},
    {QStringLiteral("关闭PPT程序"), QStringLiteral("PPT_Close.png")},
    {QStringLiteral("打开视频"), QStringLiteral("Video_Open.png")},
    {QStringLiteral("播放视频"), QStringLiteral("Video_Open.png")},
    {QStringLiteral("关闭视频"), QStringLiteral("Video_Close.png")},
    {QStringLiteral("关闭视频播放器程序"), QStringLiteral("Video_Close.png")},
    {QStringLiteral("播放"), QStringLiteral("Play.png")},
    {QStringLiteral("暂停"), QStringLiteral("Pause.png")},
    {QStringLiteral("下一页"), QStringLiteral("Next.png")},
    {QStringLiteral("下一首"), QStringLiteral("Next.png")},
    {QStringLiteral("下一曲"), QStringLiteral("Next.png")},
    {QStringLiteral("下一张图"), QStringLiteral("Next.png")},
    {QStringLiteral("上一页"), QStringLiteral("Previous.png")},
    {QStringLiteral("上一首"), QStringLiteral("Previous.png")},
    {QStringLiteral("上一曲"), QStringLiteral("Previous.png")},
    {QStringLiteral("上一张图"), QStringLiteral("Previous.png")},
    {QStringLiteral("全屏"), QStringLiteral("Screen_Full.png")},
    {QStringLiteral("屏幕保护"), QStringLiteral("Screen_Protect.png")},
    {QStringLiteral("注销系统"), QStringLiteral("Logout.png")},
    {QStringLiteral("注销"), QStringLiteral("Logout.png")},
    {QStringLiteral("关闭系统"), QStringLiteral("Power_Off.png")},
    {QStringLiteral("系统关机"), QStringLiteral("Power_Off.png")},
    {QStringLiteral("开启系统"), QStringLiteral("Power_On.png")},
    {QStringLiteral("系统开机"), QStringLiteral("Power_On.png")},
    {QStringLiteral("系统重启"), QStringLiteral("Restart.png")},
    {QStringLiteral("重启系统"), QStringLiteral("Restart.png")},
    {QStringLiteral("静音"), QStringLiteral("Mute.png")},
    {QStringLiteral("音量"), QStringLiteral("Volume.png")},
    {QStringLiteral("音量减"), QStringLiteral("Volume-.png")},
    {QStringLiteral("音量减少"), QStringLiteral("Volume-.png")},
    {QStringLiteral("音量加"), QStringLiteral("Volume+.png")},
    {QStringLiteral("音量增加"), QStringLiteral("Volume+.png")},
};

}  // namespace

// Each call walks statusRows afresh and returns a new map, so the cost of building it is paid
// again on every call.
QMap<int, QString> TextTables::statusTexts()
{
    // Starts empty and receives one entry per distinct code; with the 18 distinct codes listed,
    // the result holds 18 entries.
    QMap<int, QString> map;
    // Rows go in in table order; QMap::insert replaces the value of a key already present, so a
    // code listed twice would keep the text of its later row.
    for (const StatusRow& row : statusRows)
        map.insert(row.code, row.text);
    // Returned by value; QMap is implicitly shared, so handing it back does not duplicate its
    // nodes.
    return map;
}

// Same pattern as statusTexts applied to iconRows: a fresh map per call, keyed by label, with the
// icon file name as value.
QMap<QString, QString> TextTables::buttonIcons()
{
    // Ordered by QString comparison of the labels, not by table order, so iterating the result
    // does not follow the listing in iconRows.
    QMap<QString, QString> map;
    // A repeated label would keep only its later icon, since insert overwrites; many rows share
    // one icon value, which is allowed.
    for (const IconRow& row : iconRows)
        map.insert(row.label, row.icon);
    // Returned by value like statusTexts, with the same implicit sharing.
    return map;
}
