#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>

class M_Forward;
class M_Keyboad;
class M_Mouse;

// The command catalogue as plain values: which operations a PC offers, under which codes, in
// which order, and the validity mask. Quorvane and Tessaline both build their catalogues from this
// one plan so that every code and running number agrees; each makes its own objects and keys.
namespace CataloguePlan {

// Operation types. Their display names stay with each program: type 2 is named differently.
enum OperationType {
    SystemClose = 0,
    SystemRestart = 1,
    SystemLogOff = 2,
    VolumeUp = 3,
    VolumeDown = 4,
    Mute = 5,
    ExeProgram = 6,
    Video = 7,
    Ppt = 8,
    Picture = 9,
    PictureNext = 10,
    PicturePrevious = 11,
    PictureClose = 12,
    ForwardCmd = 13,
    VirtualMouse = 14,
    VirtualKeyboad = 15,
    CloseProgram = 16,
    WinRarX = 17,
};

// Bits of the validity mask: one per configured program file or media folder that exists.
enum MaskBit {
    PowerpointExists = 0x1,
    VideoPlayerExists = 0x2,
    Program1Exists = 0x4,
    Program2Exists = 0x8,
    Program3Exists = 0x10,
    PptFolderExists = 0x20,
    VideoFolderExists = 0x40,
    PictureFolderExists = 0x80,
    RarFolderExists = 0x100,
    WinRarExists = 0x200,
};

// What to do with forward rows that are tied to another operation's code (bit 0x2): the host
// keeps them aside and sends them before that operation; the configuration tool lists them.
enum class InteractionRows { Linked, Listed };

enum class KeyCase { Upper, Lower };

struct Inputs
{
    QString appDir;
    QString powerpointPath;
    QString videoPlayerPath;
    QString winRarPath;
    std::array<QString, 3> programPaths;      // execute_file_path_01..03
    std::array<QString, 3> programArguments;  // Argument_file_path_01..03
    // Folder settings as stored; a relative or empty one lies under appDir.
    QString pptFolder;
    QString videoFolder;
    QString pictureFolder;
    QString rarFolder;
    // Rows in table order; the plan points at them and owns none.
    QList<M_Forward*> forwards;
    QList<M_Keyboad*> keyboads;
    QList<M_Mouse*> mouses;
    // An empty program 1 path leaves its bit as the previous build had it.
    int previousMask = 0;
    InteractionRows interactionRows = InteractionRows::Linked;
};

struct Entry
{
    int number = 0;  // running number, 1 for the first entry
    int type = 0;
    QString label;
    QString path;
    QString argument;
    QString code;
    // The row a generated entry stands for; at most one is set.
    M_Forward* forward = nullptr;
    M_Keyboad* keyboad = nullptr;
    M_Mouse* mouse = nullptr;
};

struct Result
{
    QVector<Entry> entries;  // in build order
    // Interaction rows under their receive_ascii_cmd, a later row replacing an earlier one;
    // empty when they are listed.
    QMap<QString, M_Forward*> linkedForwards;
    int mask = 0;
};

Result build(const Inputs& inputs);

// Hex text of the code's Latin-1 bytes, two digits per byte.
QString key(const QString& code, KeyCase keyCase);

// A relative or empty folder setting names a folder under the application directory.
QString resolveFolder(const QString& appDir, const QString& folder);

// The file names a media folder's entries are made from, by the folder's bit (PptFolderExists,
// VideoFolderExists, PictureFolderExists, RarFolderExists); none for other bits. Not for use
// during static initialisation.
const QStringList& mediaPatterns(MaskBit folderBit);

}  // namespace CataloguePlan
