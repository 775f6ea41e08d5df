/*
 * Builds the operation catalogue, a numbered list of entries each carrying a type, code, label,
 * path and argument, along with a bit mask recording which configured programs and folders were
 * found. build hands the Inputs to a one-shot Builder, whose run adds groups in a fixed order: the
 * system and sound rows, three program slots, the presentation and video players with one entry
 * per media file, picture controls, archives, and finally the forward, keyboad and mouse rows. An
 * entry's number is its 1-based position, so that order decides every number. The mask starts from
 * the previous one, and only the bits a step checks change.
 */
#include "catalogueplan.h"

#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace CataloguePlan {

namespace {

// The literal "NULL" stands where an operation takes no path or no argument; the hello reports it.
const QString kNone = QStringLiteral("NULL");
// Path given to the three fixed rows whose shutdownProgram flag is set; the sound rows get kNone
// instead.
const QString kShutdownProgram = QStringLiteral("C:\\WINDOWS\\system32\\shutdown.exe");

// Generated codes carry a 16-bit position; past it the index simply grows longer.
constexpr int kFourDigitPositions = 0x10000;

// A catalogue row whose code and label never depend on the inputs; shutdownProgram chooses
// kShutdownProgram over kNone as its path.
struct FixedRow
{
    const char* code;
    OperationType type;
    const char* label;  // UTF-8
    bool shutdownProgram;
};

// Added first and unconditionally, so these six rows hold the lowest entry numbers on every build.
const FixedRow kFixedRows[] = {
    {"OPOF0101##", SystemClose, "系统关机", true},
    {"OPRE0202##", SystemRestart, "系统重启", true},
    {"OPLO0303##", SystemLogOff, "系统注销", true},
    {"SOAD0104##", VolumeUp, "音量增加", false},
    {"SOSU0205##", VolumeDown, "音量减少", false},
    {"SOMU0306##", Mute, "静音", false},
};

struct ProgramRow
{
    const char* startCode;
    const char* startLabel;
    const char* stopCode;
    const char* stopLabel;
    MaskBit bit;
};

// Indexed by slot k in addPrograms, so row k pairs with programPaths[k] and programArguments[k];
// the loop there runs over exactly three slots.
const ProgramRow kProgramRows[] = {
    {"PRST0107##", "启动程序一", "PRCL0208##", "关闭程序一", Program1Exists},
    {"PRST0309##", "启动程序二", "PRCL040A##", "关闭程序二", Program2Exists},
    {"PRST050B##", "启动程序三", "PRCL060C##", "关闭程序三", Program3Exists},
};

struct PictureRow
{
    const char* code;
    OperationType type;
    const char* label;
};

// All four are added together or not at all, each with the picture folder as argument and no
// program path.
const PictureRow kPictureRows[] = {
    {"PIOP010F##", Picture, "播放图片"},
    {"PINE0210##", PictureNext, "下一张图"},
    {"PIPR0311##", PicturePrevious, "上一张图"},
    {"PICL0412##", PictureClose, "关闭图片"},
};

// Matching ignores case, so *.AAC also picks up a.aac; mediaPatterns hands out these same lists.
const QStringList kPresentationPatterns = {QStringLiteral("*.pps"), QStringLiteral("*.ppt"), QStringLiteral("*.pptx"),
                                           QStringLiteral("*.ppsx")};
const QStringList kVideoPatterns = {QStringLiteral("*.ogg"), QStringLiteral("*.wav"), QStringLiteral("*.AAC"),
                                    QStringLiteral("*.mp3"), QStringLiteral("*.avi"), QStringLiteral("*.wmv"),
                                    QStringLiteral("*.mpg"), QStringLiteral("*.mp4")};
const QStringList kPicturePatterns = {QStringLiteral("*.gif"), QStringLiteral("*.png"), QStringLiteral("*.jpg")};
const QStringList kArchivePatterns = {QStringLiteral("*.zip"), QStringLiteral("*.rar")};

// One player-plus-folder family; the two member pointers let addMediaFamily read whichever Inputs
// fields the row names.
struct MediaRow
{
    QString Inputs::*program;
    MaskBit programBit;
    const char* closeCode;
    const char* closeLabel;  // UTF-8
    QString Inputs::*folder;
    MaskBit folderBit;
    const QStringList* patterns;
    const char* family;
    OperationType type;
    const char* label;    // UTF-8
    bool forwardSlashes;  // the argument's folder part written with "/" only
};

// Processed in this order, so presentation entries are numbered before video entries.
const MediaRow kMediaRows[] = {
    {&Inputs::powerpointPath, PowerpointExists, "PPCL020D##", "关闭PPT软件", &Inputs::pptFolder, PptFolderExists,
     &kPresentationPatterns, "PPOP", Ppt, "播放PPT", false},
    {&Inputs::videoPlayerPath, VideoPlayerExists, "VICL020DE##", "关闭播放器", &Inputs::videoFolder, VideoFolderExists,
     &kVideoPatterns, "VIOP", Video, "播放视频", true},
};

class Builder
{
public:
    // The mask begins as previousMask, so a bit no step touches on this run, such as program 1's
    // when its path is empty, keeps its earlier value.
    explicit Builder(const Inputs& inputs)
        : m_inputs(inputs)
    {
        m_result.mask = inputs.previousMask;
    }

    // Meant to be called once per Builder; a second call would append a second copy of every
    // entry, numbered on from the first.
    Result run()
    {
        addFixedEntries();
        addPrograms();
        for (const MediaRow& row : kMediaRows)
            addMediaFamily(row);
        addPictures();
        addArchives();
        addForwards();
        addKeyboads();
        addMouses();
        return m_result;
    }

private:
    // Numbers come from entries.size() + 1, so they run 1, 2, 3 without gaps; the returned
    // reference lets callers set forward, keyboad or mouse on the entry just appended, and they
    // use it at once.
    Entry& add(OperationType type, const QString& code, const QString& label, const QString& path,
               const QString& argument)
    {
        Entry entry;
        entry.number = m_result.entries.size() + 1;
        entry.type = type;
        entry.label = label;
        entry.path = path;
        entry.argument = argument;
        entry.code = code;
        m_result.entries.append(entry);
        return m_result.entries.last();
    }

    void setBit(MaskBit bit, bool on)
    {
        if (on)
            m_result.mask |= bit;
        else
            m_result.mask &= ~bit;
    }

    // Lowercase hex padded to four digits: position 10 gives 000a and 255 gives 00ff. At 0x10000
    // the result has five digits, and the warning fires only at that exact position, not for later
    // ones.
    static QString index(int position, const char* family)
    {
        if (position == kFourDigitPositions)
            qWarning().noquote() << QStringLiteral("========================%1 超过65536项，指令编号超过四位===========================")
                                        .arg(QLatin1String(family));
        return QString::number(position, 16).rightJustified(4, QLatin1Char('0'));
    }

    // Family, index and optional end mark: generatedCode("FORW", 10) yields FORW000a## and
    // generatedCode("MOUS", 3, false) yields MOUS0003.
    static QString generatedCode(const char* family, int position, bool endMark = true)
    {
        return QLatin1String(family) + index(position, family) + (endMark ? QStringLiteral("##") : QString());
    }

    // An empty path is rejected without touching the file system; any other must name an existing
    // regular file here, or folder in isFolder.
    static bool isFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }
    static bool isFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

    // Regular files matching any pattern, without regard to case, by name ignoring case.
    static QStringList filesOf(const QString& folder, const QStringList& patterns)
    {
        return QDir(folder).entryList(patterns, QDir::Files, QDir::Name | QDir::IgnoreCase);
    }

    // Works on its own copy, so the caller's string is untouched: C:\media\video/ becomes
    // C:/media/video/.
    static QString slashed(QString folder)
    {
        return folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }

    void addFixedEntries()
    {
        for (const FixedRow& row : kFixedRows)
            add(row.type, QLatin1String(row.code), QString::fromUtf8(row.label),
                row.shutdownProgram ? kShutdownProgram : kNone, kNone);
    }

    void addPrograms()
    {
        for (int k = 0; k < 3; ++k) {
            const ProgramRow& row = kProgramRows[k];
            const QString& path = m_inputs.programPaths[static_cast<size_t>(k)];
            // An empty first program path says nothing about the program: its bit stays.
            if (k == 0 && path.isEmpty())
                continue;
            // For slots 2 and 3 an empty path reaches this point, and its failed isFile test
            // clears the bit, unlike slot 1.
            const bool exists = isFile(path);
            setBit(row.bit, exists);
            if (!exists)
                continue;
            const QString& argumentSetting = m_inputs.programArguments[static_cast<size_t>(k)];
            // A setting of exactly "0" means no argument and becomes an empty string, not kNone;
            // any other value, empty included, is passed on unchanged.
            const QString argument = argumentSetting == QLatin1String("0") ? QString() : argumentSetting;
            add(ExeProgram, QLatin1String(row.startCode), QString::fromUtf8(row.startLabel), path, argument);
            add(CloseProgram, QLatin1String(row.stopCode), QString::fromUtf8(row.stopLabel), path, kNone);
        }
    }

    // A media player and its folder: the player's close entry, then one entry per file.
    void addMediaFamily(const MediaRow& row)
    {
        const QString& program = m_inputs.*row.program;
        const bool programExists = isFile(program);
        setBit(row.programBit, programExists);
        // The close entry needs the player, but the per-file entries below do not: they are added
        // whenever the folder exists, carrying the player path as given.
        if (programExists)
            add(CloseProgram, QLatin1String(row.closeCode), QString::fromUtf8(row.closeLabel), program, kNone);

        const QString folder = resolveFolder(m_inputs.appDir, m_inputs.*row.folder);
        const bool folderExists = isFolder(folder);
        setBit(row.folderBit, folderExists);
        if (!folderExists)
            return;
        // Only the video row converts backslashes; the presentation prefix keeps the resolved
        // folder and just appends a slash.
        const QString prefix = row.forwardSlashes ? slashed(folder + QLatin1Char('/')) : folder + QLatin1Char('/');
        const QStringList files = filesOf(folder, *row.patterns);
        // Positions start at 0 in the name-sorted list, so the third video file gets VIOP0002##.
        for (int i = 0; i < files.size(); ++i)
            add(row.type, generatedCode(row.family, i), QString::fromUtf8(row.label), program, prefix + files.at(i));
    }

    void addPictures()
    {
        const QString folder = resolveFolder(m_inputs.appDir, m_inputs.pictureFolder);
        const bool folderExists = isFolder(folder);
        // The bit reflects the folder alone; a folder with no gif, png or jpg still sets it but
        // adds no picture entries.
        setBit(PictureFolderExists, folderExists);
        if (!folderExists || filesOf(folder, kPicturePatterns).isEmpty())
            return;
        for (const PictureRow& row : kPictureRows)
            add(row.type, QLatin1String(row.code), QString::fromUtf8(row.label), kNone, folder + QLatin1Char('/'));
    }

    void addArchives()
    {
        const QString& winRar = m_inputs.winRarPath;
        // QFileInfo::exists accepts any existing path, a folder included, which is looser than the
        // isFile test used for the other programs.
        setBit(WinRarExists, !winRar.isEmpty() && QFileInfo::exists(winRar));

        // Unlike the other folders, an empty archive folder setting offers nothing.
        const QString folder = resolveFolder(m_inputs.appDir, m_inputs.rarFolder);
        const bool folderExists = !m_inputs.rarFolder.isEmpty() && isFolder(folder);
        setBit(RarFolderExists, folderExists);
        if (!folderExists)
            return;
        const QString prefix = slashed(folder + QLatin1Char('/'));
        const QStringList files = filesOf(folder, kArchivePatterns);
        for (int i = 0; i < files.size(); ++i)
            add(WinRarX, generatedCode("RARZ", i), QStringLiteral("解压缩") + files.at(i), winRar, prefix + files.at(i));
    }

    void addForwards()
    {
        const bool link = m_inputs.interactionRows == InteractionRows::Linked;
        for (int i = 0; i < m_inputs.forwards.size(); ++i) {
            M_Forward* row = m_inputs.forwards.at(i);
            // Interaction rows in Linked mode go into linkedForwards, keyed by their receive
            // command, rather than the entry list, yet still use up index i, so codes skip: rows 0
            // and 2 around one such row get FORW0000## and FORW0002##.
            if (link && (row->functionNumber() & M_Forward::Interaction)) {
                m_result.linkedForwards.insert(row->receiveAsciiCmd(), row);
                continue;
            }
            add(ForwardCmd, generatedCode("FORW", i), row->forwardName(), kNone, kNone).forward = row;
        }
    }

    void addKeyboads()
    {
        for (int i = 0; i < m_inputs.keyboads.size(); ++i) {
            M_Keyboad* row = m_inputs.keyboads.at(i);
            // Position is the row's index in inputs.keyboads, and the label is taken from its
            // remarks.
            add(VirtualKeyboad, generatedCode("KEYB", i), row->remarks(), kNone, kNone).keyboad = row;
        }
    }

    // Mouse codes have no end mark.
    void addMouses()
    {
        for (int i = 0; i < m_inputs.mouses.size(); ++i) {
            M_Mouse* row = m_inputs.mouses.at(i);
            add(VirtualMouse, generatedCode("MOUS", i, false), row->remarks(), kNone, kNone).mouse = row;
        }
    }

    // Held by reference, so the Inputs must outlive the Builder; build keeps both within one call.
    const Inputs& m_inputs;
    Result m_result;
};

}  // namespace

// A fresh Builder per call, so nothing from earlier builds carries over except what the caller
// passes in as previousMask.
Result build(const Inputs& inputs)
{
    return Builder(inputs).run();
}

QString key(const QString& code, KeyCase keyCase)
{
    // Each character becomes its Latin-1 byte in two hex digits: OPOF0101## gives
    // 4f504f46303130312323, or 4F504F46303130312323 with KeyCase::Upper; characters outside
    // Latin-1 become '?' first.
    const QByteArray hex = code.toLatin1().toHex();
    return QString::fromLatin1(keyCase == KeyCase::Upper ? hex.toUpper() : hex);
}

QString resolveFolder(const QString& appDir, const QString& folder)
{
    // An absolute folder comes back unchanged; a relative one is joined to appDir, so appDir
    // D:/app with folder video gives D:/app/video.
    if (QDir::isAbsolutePath(folder))
        return folder;
    return QDir(appDir).filePath(folder);
}

const QStringList& mediaPatterns(MaskBit folderBit)
{
    // Returned for any other bit, so callers get an empty list to scan with; every list returned
    // is static and lasts for the whole program.
    static const QStringList none;
    switch (folderBit) {
    case PptFolderExists:
        return kPresentationPatterns;
    case VideoFolderExists:
        return kVideoPatterns;
    case PictureFolderExists:
        return kPicturePatterns;
    case RarFolderExists:
        return kArchivePatterns;
    default:
        return none;
    }
}

}  // namespace CataloguePlan
