/*
 * Tests how CataloguePlan::build turns settings, files on disk and forward, keyboard and mouse
 * rows into a numbered list of entries, a map of linked forwards and a mask. Each data row builds
 * a Fixture: makeFixture creates the files under a fresh application directory, fills
 * CataloguePlan::Inputs and owns the row objects. describe flattens each entry into a
 * "number|type|code|label|path|argument|record" line, with the application directory shown as
 * "<app>", so expected lines do not depend on the temporary path. Further slots cover the tool's
 * listing mode, the hex keys of codes, indices past four hex digits and folder resolution.
 */
#include "catalogueplan.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include <QtTest>

#include <memory>
#include <vector>

// The catalogue plan over fixture folders: each row lays out files under a fresh application
// directory, gives settings and table rows, and states the entries (as
// "number|type|code|label|path|argument|record") and the mask the build must give.
class TstCataloguePlan : public QObject
{
    Q_OBJECT

private slots:
    // Each data row is self-contained: numbers, expected lines, linked codes and the mask all come
    // from the row, and catalogue checks them together.
    void catalogue_data();
    void catalogue();
    // Reuses every catalogue row so that the tool and host modes are compared on the same
    // fixtures.
    void listedLikeTheTool_data() { catalogue_data(); }
    void listedLikeTheTool();
    void interactionRowsListed();
    void keys_data();
    void keys();
    void indexPastFourDigits();
    void folderResolution_data();
    void folderResolution();

private:
    // Owns everything a single data row needs, and all of it is released when the test function
    // returns.
    struct Fixture
    {
        // The temporary directory is removed together with the fixture, so no data row sees files
        // left behind by another.
        QTemporaryDir dir;
        // Inputs holds plain pointers into rows, so the objects in rows must outlive every build
        // call made on these inputs.
        CataloguePlan::Inputs inputs;
        std::vector<std::unique_ptr<QObject>> rows;
        // The application directory is a subfolder of the temporary directory, so a relative
        // setting always resolves inside the fixture.
        QString app() const { return dir.path() + QStringLiteral("/app"); }
    };
    // Builds the fixture of the current data row; false when its files cannot be made.
    static bool makeFixture(Fixture& fixture);
    // The record field lists F, K and M followed by the entry's index in the matching input list,
    // or is left empty when the entry points to no row.
    static QString describe(const CataloguePlan::Entry& entry, const CataloguePlan::Inputs& inputs);
    static QStringList describeAll(const CataloguePlan::Result& result, const CataloguePlan::Inputs& inputs);
};

namespace {

// The path is shared by the first three fixed entries, which differ only in their type, code and
// label.
const QString kShutdown = QStringLiteral("C:\\WINDOWS\\system32\\shutdown.exe");

// These are the six entries every build starts with, numbered 1 to 6 with types 0 to 5; all
// further entries are numbered from 7.
QStringList fixedLines()
{
    return {
        QStringLiteral("1|0|OPOF0101##|系统关机|%1|NULL|").arg(kShutdown),
        QStringLiteral("2|1|OPRE0202##|系统重启|%1|NULL|").arg(kShutdown),
        QStringLiteral("3|2|OPLO0303##|系统注销|%1|NULL|").arg(kShutdown),
        QStringLiteral("4|3|SOAD0104##|音量增加|NULL|NULL|"),
        QStringLiteral("5|4|SOSU0205##|音量减少|NULL|NULL|"),
        QStringLiteral("6|5|SOMU0306##|静音|NULL|NULL|"),
    };
}

// Empty PPT, Video and Picture settings name the application directory, which exists.
constexpr int kAppDirFolders = 0x20 | 0x40 | 0x80;

}  // namespace

void TstCataloguePlan::catalogue_data()
{
    // Each name that ends in '/' is created as a folder and every other name as an empty file;
    // this is how the rows test files that look like media but are really folders.
    QTest::addColumn<QStringList>("files");       // under the application directory; "/" at the end: a folder
    QTest::addColumn<QStringList>("settings");    // name=value, "<app>" for the application directory
    QTest::addColumn<QStringList>("forwards");    // function_number|receive_ascii_cmd|forward_name
    QTest::addColumn<QStringList>("keyboads");    // remarks
    QTest::addColumn<QStringList>("mouses");      // remarks
    // This is the mask from the previous run; the rows show that an empty program path keeps its
    // bit as it was, while a missing path clears it.
    QTest::addColumn<int>("previousMask");
    QTest::addColumn<int>("count");
    // Only the listed lines are checked one by one, and any other entry is checked only through
    // count and the numbering from 1.
    QTest::addColumn<QStringList>("expected");    // entries that must be there, exactly
    QTest::addColumn<QStringList>("linked");      // receive_ascii_cmd=F<row>
    QTest::addColumn<int>("mask");

    const QStringList none;

    QTest::newRow("all empty: the six fixed entries")
        << none << none << none << none << none << 0 << 6 << fixedLines() << none << kAppDirFolders;

    // With argument2 given, the start entry carries it. The close entry always has NULL; the mask
    // gains 0x8 because bin/two.exe exists.
    QTest::newRow("program 2 alone keeps its codes and takes numbers 7 and 8")
        << QStringList{"bin/two.exe"}
        << QStringList{"program2=<app>/bin/two.exe", "argument2=--full"} << none << none << none << 0 << 8
        << QStringList{"7|6|PRST0309##|启动程序二|<app>/bin/two.exe|--full|",
                       "8|16|PRCL040A##|关闭程序二|<app>/bin/two.exe|NULL|"}
        << none << (kAppDirFolders | 0x8);

    // An argument of "0" turns into an empty argument field, unlike "NULL" in the row below.
    QTest::newRow("argument 0 becomes empty")
        << QStringList{"one.exe"} << QStringList{"program1=<app>/one.exe", "argument1=0"} << none << none << none
        << 0 << 8
        << QStringList{"7|6|PRST0107##|启动程序一|<app>/one.exe||", "8|16|PRCL0208##|关闭程序一|<app>/one.exe|NULL|"}
        << none << (kAppDirFolders | 0x4);

    QTest::newRow("argument NULL is kept")
        << QStringList{"one.exe"} << QStringList{"program1=<app>/one.exe", "argument1=NULL"} << none << none << none
        << 0 << 8 << QStringList{"7|6|PRST0107##|启动程序一|<app>/one.exe|NULL|"} << none << (kAppDirFolders | 0x4);

    // The previous mask has 0x10 set, and because three.exe is a folder the bit comes out cleared.
    QTest::newRow("a program that is a folder adds nothing")
        << QStringList{"three.exe/"} << QStringList{"program3=<app>/three.exe"} << none << none << none << 0x10 << 6
        << fixedLines() << none << kAppDirFolders;

    // This row and the next show that without a program1 setting the 0x4 bit simply copies
    // previousMask.
    QTest::newRow("empty program 1 path leaves its bit set")
        << none << none << none << none << none << 0x4 << 6 << fixedLines() << none << (kAppDirFolders | 0x4);

    QTest::newRow("empty program 1 path leaves its bit clear")
        << none << none << none << none << none << 0 << 6 << fixedLines() << none << kAppDirFolders;

    // gone.exe is never created, so the bit in previousMask is cleared.
    QTest::newRow("missing program 1 clears its bit")
        << none << QStringList{"program1=<app>/gone.exe"} << none << none << none << 0x4 << 6 << fixedLines() << none
        << kAppDirFolders;

    // album.png is a folder and readme.txt is not an image, so neither counts, and the mask gains
    // no picture bit.
    QTest::newRow("picture folder without images: bit, no entries")
        << QStringList{"pic/readme.txt", "pic/album.png/"} << QStringList{"picture=<app>/pic"} << none << none << none
        << 0 << 6 << fixedLines() << none << kAppDirFolders;

    // Count 10 = 6 fixed + 4 picture entries; each picture entry passes the folder with a trailing
    // '/' as its argument and has a NULL path.
    QTest::newRow("one image gives the four picture entries")
        << QStringList{"pic/a.JPG"} << QStringList{"picture=<app>/pic"} << none << none << none << 0 << 10
        << QStringList{"7|9|PIOP010F##|播放图片|NULL|<app>/pic/|", "8|10|PINE0210##|下一张图|NULL|<app>/pic/|",
                       "9|11|PIPR0311##|上一张图|NULL|<app>/pic/|", "10|12|PICL0412##|关闭图片|NULL|<app>/pic/|"}
        << none << kAppDirFolders;

    // Only 0x80 disappears from the mask, so 0x80 is the bit of the picture folder.
    QTest::newRow("missing picture folder clears its bit")
        << QStringList{"a.png"} << QStringList{"picture=<app>/nowhere"} << none << none << none << 0x80 << 6
        << fixedLines() << none << (0x20 | 0x40);

    // Eleven files named p00 to p10: the zero padding makes name order match number order, so p10
    // comes last.
    QStringList eleven;
    for (int i = 0; i <= 10; ++i)
        eleven << QStringLiteral("ppt/p%1.ppt").arg(i, 2, 10, QLatin1Char('0'));
    // Count 17 = 6 + 11; pp.exe is never created, so no close entry appears and 0x1 stays clear.
    // Index 10 is written as the four lowercase hex digits 000a.
    QTest::newRow("eleventh presentation is PPOP000a##")
        << eleven << QStringList{"ppt=<app>/ppt", "powerpoint=<app>/office/pp.exe"} << none << none << none << 0 << 17
        << QStringList{"7|8|PPOP0000##|播放PPT|<app>/office/pp.exe|<app>/ppt/p00.ppt|",
                       "17|8|PPOP000a##|播放PPT|<app>/office/pp.exe|<app>/ppt/p10.ppt|"}
        << none << kAppDirFolders;

    // Count 11 = 6 + 1 close + 4 opens (A.PPS, b.ppt, c.pptx, d.ppsx; e.txt does not match). The
    // close entry takes number 7, and the opens follow sorted without regard to case.
    QTest::newRow("presentations: patterns and order ignore case, the program comes first")
        << QStringList{"ppt/b.ppt", "ppt/A.PPS", "ppt/c.pptx", "ppt/d.ppsx", "ppt/e.txt", "office/pp.exe"}
        << QStringList{"ppt=<app>/ppt", "powerpoint=<app>/office/pp.exe"} << none << none << none << 0 << 11
        << QStringList{"7|16|PPCL020D##|关闭PPT软件|<app>/office/pp.exe|NULL|",
                       "8|8|PPOP0000##|播放PPT|<app>/office/pp.exe|<app>/ppt/A.PPS|",
                       "9|8|PPOP0001##|播放PPT|<app>/office/pp.exe|<app>/ppt/b.ppt|",
                       "11|8|PPOP0003##|播放PPT|<app>/office/pp.exe|<app>/ppt/d.ppsx|"}
        << none << (kAppDirFolders | 0x1);

    // "video" is relative and resolves under <app>. Count 9 = 6 + close + 2; b.aac sorts before
    // Clip.MP4 when case is ignored. The close code has 11 characters.
    QTest::newRow("videos: Clip.MP4 and b.aac match, a folder x.mp4 does not")
        << QStringList{"video/Clip.MP4", "video/b.aac", "video/x.mp4/", "video/notes.txt", "player/play.exe"}
        << QStringList{"video=video", "player=<app>/player/play.exe"} << none << none << none << 0 << 9
        << QStringList{"7|16|VICL020DE##|关闭播放器|<app>/player/play.exe|NULL|",
                       "8|7|VIOP0000##|播放视频|<app>/player/play.exe|<app>/video/b.aac|",
                       "9|7|VIOP0001##|播放视频|<app>/player/play.exe|<app>/video/Clip.MP4|"}
        << none << (kAppDirFolders | 0x2);

    // Count 12 = 6 + 1 PPT + 1 video + 4 picture. No program paths are set, so the PPT and video
    // opens have an empty path while the picture entries keep NULL.
    QTest::newRow("empty folder settings name the application directory")
        << QStringList{"a.ppt", "b.mp4", "c.gif"} << none << none << none << none << 0 << 12
        << QStringList{"7|8|PPOP0000##|播放PPT||<app>/a.ppt|", "8|7|VIOP0000##|播放视频||<app>/b.mp4|",
                       "9|9|PIOP010F##|播放图片|NULL|<app>/|"}
        << none << kAppDirFolders;

    // A winrar setting that names an existing folder is enough to set 0x200.
    QTest::newRow("an existing folder as the archiver sets 0x200")
        << QStringList{"rar-tool/"} << QStringList{"winrar=<app>/rar-tool"} << none << none << none << 0 << 6
        << fixedLines() << none << (kAppDirFolders | 0x200);

    // "a\\b" is a single folder name on disk, and its backslash comes out as '/' in the arguments.
    // WinRAR.exe is never created, so 0x200 from previousMask is cleared. Count 8 shows that y.7z
    // is not listed.
    QTest::newRow("archives: separators made forward, label carries the name")
        << QStringList{"a\\b/show.zip", "a\\b/x.RAR", "a\\b/y.7z"}
        << QStringList{"rar=<app>/a\\b", "winrar=<app>/WinRAR.exe"} << none << none << none << 0x200 << 8
        << QStringList{"7|17|RARZ0000##|解压缩show.zip|<app>/WinRAR.exe|<app>/a/b/show.zip|",
                       "8|17|RARZ0001##|解压缩x.RAR|<app>/WinRAR.exe|<app>/a/b/x.RAR|"}
        << none << (kAppDirFolders | 0x100);

    // An empty rar setting adds no entries and clears the 0x100 bit taken from previousMask.
    QTest::newRow("empty archive folder setting adds nothing")
        << QStringList{"a.zip"} << none << none << none << none << 0x100 << 6 << fixedLines() << none
        << kAppDirFolders;

    // The row with function number 2 and a fixed entry's code is linked rather than listed. The
    // listed row's code uses its index in forwards (1), not its position among listed rows.
    QTest::newRow("forward row 0 linked, row 1 listed as FORW0001##")
        << none << none << QStringList{"2|SOAD0104##|linked", "8||second"} << none << none << 0 << 7
        << QStringList{"7|13|FORW0001##|second|NULL|NULL|F1"} << QStringList{"SOAD0104##=F0"} << kAppDirFolders;

    // All three rows are linked and none is listed. Two rows share OPOF0101##, and the map keeps
    // the later one, F1.
    QTest::newRow("a later interaction row replaces an earlier one")
        << none << none << QStringList{"2|OPOF0101##|a", "34|OPOF0101##|b", "42|SOAD0104##|c"} << none << none << 0
        << 6 << fixedLines() << QStringList{"OPOF0101##=F1", "SOAD0104##=F2"} << kAppDirFolders;

    // Count 12 = 6 + 1 forward + 1 keyboard + 4 mouse entries, listed in that order with types 13,
    // 15 and 14.
    QTest::newRow("keyboard then mouse rows; mouse codes have no end mark")
        << none << none << QStringList{"16||fwd"} << QStringList{"k0"} << QStringList{"m0", "m1", "m2", "m3"} << 0
        << 12
        << QStringList{"7|13|FORW0000##|fwd|NULL|NULL|F0", "8|15|KEYB0000##|k0|NULL|NULL|K0",
                       "9|14|MOUS0000|m0|NULL|NULL|M0", "12|14|MOUS0003|m3|NULL|NULL|M3"}
        << none << kAppDirFolders;
}

bool TstCataloguePlan::makeFixture(Fixture& fixture)
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, settings);
    QFETCH(QStringList, forwards);
    QFETCH(QStringList, keyboads);
    QFETCH(QStringList, mouses);
    QFETCH(int, previousMask);

    const QString app = fixture.app();
    // Returns false before anything is written when the temporary directory could not be made, so
    // catalogue fails through its QVERIFY rather than running on no files.
    if (!fixture.dir.isValid() || !QDir().mkpath(app))
        return false;
    for (const QString& name : qAsConst(files)) {
        const QString path = app + QLatin1Char('/') + name;
        if (name.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        // Parent folders are made first because a file such as "pic/a.JPG" may be the first name
        // under its folder.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // Opening for writing and letting the QFile close is what creates the empty file.
        if (!file.open(QIODevice::WriteOnly))
            return false;
    }

    CataloguePlan::Inputs& in = fixture.inputs;
    in.appDir = app;
    in.previousMask = previousMask;
    for (const QString& setting : qAsConst(settings)) {
        const int eq = setting.indexOf(QLatin1Char('='));
        const QString name = setting.left(eq);
        // Settings are split at the first '=' only, so a value may itself contain '='.
        const QString value = setting.mid(eq + 1).replace(QStringLiteral("<app>"), app);
        // Any unknown setting name makes the fixture fail, so a typo in a data row shows up
        // instead of being ignored.
        if (name == QLatin1String("ppt"))
            in.pptFolder = value;
        else if (name == QLatin1String("video"))
            in.videoFolder = value;
        else if (name == QLatin1String("picture"))
            in.pictureFolder = value;
        else if (name == QLatin1String("rar"))
            in.rarFolder = value;
        else if (name == QLatin1String("powerpoint"))
            in.powerpointPath = value;
        else if (name == QLatin1String("player"))
            in.videoPlayerPath = value;
        else if (name == QLatin1String("winrar"))
            in.winRarPath = value;
        else if (name.startsWith(QLatin1String("program")))
            in.programPaths[static_cast<size_t>(name.rightRef(1).toInt() - 1)] = value;
        else if (name.startsWith(QLatin1String("argument")))
            in.programArguments[static_cast<size_t>(name.rightRef(1).toInt() - 1)] = value;
        else
            return false;
    }
    for (const QString& forward : qAsConst(forwards)) {
        // Each forward line must have three '|' fields, and an empty middle field gives an empty
        // code.
        const QStringList fields = forward.split(QLatin1Char('|'));
        auto* row = new M_Forward();
        row->setFunctionNumber(fields.at(0).toInt());
        row->setReceiveAsciiCmd(fields.at(1));
        row->setForwardName(fields.at(2));
        // The unique_ptr takes ownership, and inputs receives only the raw pointer.
        fixture.rows.emplace_back(row);
        in.forwards << row;
    }
    for (const QString& remarks : qAsConst(keyboads)) {
        auto* row = new M_Keyboad();
        row->setRemarks(remarks);
        fixture.rows.emplace_back(row);
        in.keyboads << row;
    }
    for (const QString& remarks : qAsConst(mouses)) {
        auto* row = new M_Mouse();
        row->setRemarks(remarks);
        fixture.rows.emplace_back(row);
        in.mouses << row;
    }
    return true;
}

QString TstCataloguePlan::describe(const CataloguePlan::Entry& entry, const CataloguePlan::Inputs& inputs)
{
    QString record;
    if (entry.forward)
        record = QStringLiteral("F%1").arg(inputs.forwards.indexOf(entry.forward));
    if (entry.keyboad)
        record += QStringLiteral("K%1").arg(inputs.keyboads.indexOf(entry.keyboad));
    if (entry.mouse)
        record += QStringLiteral("M%1").arg(inputs.mouses.indexOf(entry.mouse));
    // Joining first and then replacing appDir turns every absolute path in the line into "<app>",
    // including the one inside argument.
    return QStringList{QString::number(entry.number), QString::number(entry.type), entry.code, entry.label,
                       entry.path, entry.argument, record}
        .join(QLatin1Char('|'))
        .replace(inputs.appDir, QStringLiteral("<app>"));
}

QStringList TstCataloguePlan::describeAll(const CataloguePlan::Result& result, const CataloguePlan::Inputs& inputs)
{
    QStringList lines;
    for (const CataloguePlan::Entry& entry : result.entries)
        lines << describe(entry, inputs);
    return lines;
}

void TstCataloguePlan::catalogue()
{
    QFETCH(int, count);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, linked);
    QFETCH(int, mask);

    Fixture fixture;
    QVERIFY(makeFixture(fixture));
    const CataloguePlan::Result result = CataloguePlan::build(fixture.inputs);
    const QStringList lines = describeAll(result, fixture.inputs);

    // Entry numbers must be exactly 1, 2, 3, … in list order with no gaps.
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines.at(i).section(QLatin1Char('|'), 0, 0), QString::number(i + 1));
    for (const QString& line : qAsConst(expected)) {
        const QString code = line.section(QLatin1Char('|'), 2, 2);
        // Surrounding the code with '|' finds it only as a whole field, so PPOP0000## cannot match
        // PPOP00001##.
        const QStringList found = lines.filter(QLatin1Char('|') + code + QLatin1Char('|'));
        // Each expected code must occur exactly once, and the whole line must then be equal to it.
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first(), line);
    }
    QCOMPARE(lines.size(), count);

    QStringList linkedLines;
    // Turns each linked code back into its row index, and the lines are compared in the map's
    // iteration order.
    for (auto it = result.linkedForwards.cbegin(); it != result.linkedForwards.cend(); ++it)
        linkedLines << it.key() + QStringLiteral("=F") + QString::number(fixture.inputs.forwards.indexOf(it.value()));
    QCOMPARE(linkedLines, linked);
    QCOMPARE(result.mask, mask);
}

// The configuration tool lists what the host lists, with the same numbers; it differs only for
// interaction rows, which are covered below.
void TstCataloguePlan::listedLikeTheTool()
{
    Fixture fixture;
    QVERIFY(makeFixture(fixture));
    // Rows that link forwards are skipped (the test passes without comparing), because in those
    // rows the tool mode lists forwards the host mode links.
    if (!CataloguePlan::build(fixture.inputs).linkedForwards.isEmpty())
        return;
    const CataloguePlan::Result host = CataloguePlan::build(fixture.inputs);
    // Only interactionRows changes between the two builds; the inputs are otherwise the same.
    fixture.inputs.interactionRows = CataloguePlan::InteractionRows::Listed;
    const CataloguePlan::Result tool = CataloguePlan::build(fixture.inputs);
    QCOMPARE(describeAll(tool, fixture.inputs), describeAll(host, fixture.inputs));
    QCOMPARE(tool.mask, host.mask);
    QVERIFY(tool.linkedForwards.isEmpty());
}

void TstCataloguePlan::interactionRowsListed()
{
    CataloguePlan::Inputs in;
    QTemporaryDir dir;
    // No folder settings are given, so every folder resolves to this empty directory and only the
    // fixed and forward entries appear.
    in.appDir = dir.path();
    M_Forward linked;
    linked.setFunctionNumber(M_Forward::Interaction | M_Forward::AfterOpening | M_Forward::Tcp);
    linked.setReceiveAsciiCmd(QStringLiteral("SOAD0104##"));
    linked.setForwardName(QStringLiteral("linked"));
    M_Forward plain;
    plain.setFunctionNumber(M_Forward::Udp);
    plain.setForwardName(QStringLiteral("plain"));
    in.forwards = {&linked, &plain};
    in.interactionRows = CataloguePlan::InteractionRows::Listed;

    const CataloguePlan::Result result = CataloguePlan::build(in);
    // 8 = 6 fixed + both forwards: in Listed mode the interaction row is listed as well, so
    // linkedForwards stays empty.
    QCOMPARE(result.entries.size(), 8);
    QCOMPARE(describe(result.entries.at(6), in), QStringLiteral("7|13|FORW0000##|linked|NULL|NULL|F0"));
    QCOMPARE(describe(result.entries.at(7), in), QStringLiteral("8|13|FORW0001##|plain|NULL|NULL|F1"));
    QVERIFY(result.linkedForwards.isEmpty());
}

void TstCataloguePlan::keys_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("upper");
    // The expected upper key has two hex digits for each character of the code: ten characters
    // give twenty digits, with 'O' as 4F.
    QTest::newRow("fixed") << "OPOF0101##" << "4F504F46303130312323";
    QTest::newRow("eleventh presentation") << "PPOP000a##" << "50504F50303030612323";
    QTest::newRow("mouse row 3, no end mark") << "MOUS0003" << "4D4F555330303033";
    QTest::newRow("player close, eleven characters") << "VICL020DE##" << "5649434C30323044452323";
}

void TstCataloguePlan::keys()
{
    QFETCH(QString, code);
    QFETCH(QString, upper);
    QCOMPARE(CataloguePlan::key(code, CataloguePlan::KeyCase::Upper), upper);
    // The lower key must be exactly the upper key lowercased.
    QCOMPARE(CataloguePlan::key(code, CataloguePlan::KeyCase::Lower), upper.toLower());
}

void TstCataloguePlan::indexPastFourDigits()
{
    // 0x10001 = 65537 rows, one more than four hex digits can number.
    constexpr int kRows = 0x10001;
    std::vector<M_Mouse> rows(kRows);
    CataloguePlan::Inputs in;
    QTemporaryDir dir;
    in.appDir = dir.path();
    for (M_Mouse& row : rows)
        in.mouses << &row;

    // The ignoreMessage call also makes the test fail unless a warning matching MOUS and 65536 is
    // printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("MOUS.*65536")));
    const CataloguePlan::Result result = CataloguePlan::build(in);
    QCOMPARE(result.entries.size(), 6 + kRows);
    // The six fixed entries come first, so mouse index 0xffff is entry 6 + 0xffff.
    QCOMPARE(result.entries.at(6 + 0xffff).code, QStringLiteral("MOUSffff"));
    // Index 0x10000 is written with five digits, and the last number is 6 + 65537 = 65543.
    QCOMPARE(result.entries.last().code, QStringLiteral("MOUS10000"));
    QCOMPARE(result.entries.last().number, 6 + kRows);
}

void TstCataloguePlan::folderResolution_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("resolved");
    QTest::newRow("absolute") << "/srv/media" << "/srv/media";
    // A relative folder is appended to the application directory with '/'.
    QTest::newRow("relative") << "media/ppt" << "/opt/hall/media/ppt";
    // An empty folder resolves to the application directory itself.
    QTest::newRow("empty") << "" << "/opt/hall";
}

void TstCataloguePlan::folderResolution()
{
    QFETCH(QString, folder);
    QFETCH(QString, resolved);
    QCOMPARE(CataloguePlan::resolveFolder(QStringLiteral("/opt/hall"), folder), resolved);
}

QTEST_GUILESS_MAIN(TstCataloguePlan)
#include "tst_catalogue_plan.moc"
