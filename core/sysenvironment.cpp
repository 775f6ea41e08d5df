/*
 * Holds the host's process-wide settings and records. init() points the database helper at the
 * program folder, tests the password cipher, fills the switch, terminal, forward-list and media
 * maps, copies every setting row into members, and wires the schedule timer to hall control.
 * Settings are read under m_settingsLock and written through m_store. Record maps are built
 * outside m_recordMapsLock and swapped in under it, and readers take copies holding shared
 * pointers. The PC's address and waking MAC are read from the cards on every call; a log line
 * appears only when the chosen card changes.
 */
#include "sysenvironment.h"

#include "cardlinks.h"
#include "cardnetworks.h"
#include "catalogueplan.h"
#include "helper_sql.h"
#include "hexdigit.h"
#include "ipv4text.h"
#include "m_forward.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"
#include "passwordcipher.h"
#include "texttables.h"

#include <QDebug>
#include <QDir>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QPair>
#include <QSettings>
#include <QTimer>

#include <sys/socket.h>

namespace {

// The MAC handed out by wakeMac when no card with a MAC can be found; noteCardTaken logs it.
const char* const kFallbackMac = "aa:bb:cc:dd:ee:ff";
// Initial value of m_Switch_485. loadConfig never reads Switch_485, so this value stays until a
// setter replaces it.
constexpr quint32 kSwitch485CodeWord = 0x53656E64;  // "Send", first byte in the top bits
// Bits of the Function_Number setting. For example, a word of 0x300 has both serial forwarding and
// shutdown after close-all on.
constexpr int kSerialForwardBit = 0x100;
constexpr int kShutdownAfterCloseAllBit = 0x200;

// The card that holds the address; else the first card that is up, running and not loopback;
// null when there is no such card with a MAC.
const CardLink* findHolder(const QVector<CardLink>& cards, const QHostAddress& address)
{
    // First pass: an exact holder of the asked address. A null or loopback address skips straight
    // to the fallback.
    if (!address.isNull() && !address.isLoopback()) {
        for (const CardLink& card : cards) {
            if (card.isLoopback() || card.mac.isEmpty())
                continue;
            for (const QNetworkAddressEntry& held : card.addresses) {
                // ConvertV4MappedToIPv4 lets ::ffff:a.b.c.d on a card match the asked a.b.c.d, and
                // the reverse.
                if (held.ip().isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
                    return &card;
            }
        }
    }
    // Fallback: the first live card with a MAC, in the order CardLinks::read returned the cards.
    for (const CardLink& card : cards) {
        if (card.isLive() && !card.mac.isEmpty())
            return &card;
    }
    return nullptr;
}

// One line when the card taken for the card an address sits on is another than the one taken for
// it before. The memory is by that card, not by the address asked for: the start's look-up, the
// first address's and a connection's name the same card and are logged once together.
void noteCardTaken(const QVector<CardLink>& cards, const CardLink* holder, const CardLink* taken)
{
    // Function statics shared by every caller. Look-ups come from several threads (connections,
    // the start), so the map is guarded.
    static QMutex lock;
    // Card index -> the card taken for it (index, MAC); 0 for no card at all.
    static QHash<int, QPair<int, QString>> lastTaken;
    // All look-ups that found no holder share key 0.
    const int key = holder ? holder->index : 0;
    const QPair<int, QString> card = taken ? qMakePair(taken->index, taken->mac) : qMakePair(0, QString());
    {
        QMutexLocker locker(&lock);
        const auto last = lastTaken.constFind(key);
        // Same card as last time for this holder: nothing to log. Only a change goes further.
        if (last != lastTaken.constEnd() && *last == card)
            return;
        // After a time without a card, the card found again is news; and a PC holds a few cards
        // in its life, so a long run of new ones starts the memory anew.
        if (!holder || lastTaken.size() >= 32)
            lastTaken.clear();
        else
            lastTaken.remove(0);
        lastTaken.insert(key, card);
    }
    // The log line is written outside the mutex; only the memory update needs it.
    if (!taken) {
        qDebug().noquote() << QStringLiteral("没有可用的网卡，MAC地址用%1").arg(QLatin1String(kFallbackMac));
        return;
    }
    // "eth0", "网桥br0的端口eth0", "mv0，建在eth0上", "mv0，建在网桥br0上，用它的端口eth0", ...
    const CardLink& lowest = CardLinks::lowestCard(cards, *holder);
    const QString base = lowest.isBridge() ? QStringLiteral("网桥") + lowest.name : lowest.name;
    // When the base is a bridge and wakeCard picked one of its ports, taken differs from lowest.
    const bool portTaken = taken != &lowest;
    QString port;
    if (lowest.isBridge())
        port = portTaken ? QStringLiteral("的端口") + taken->name : QStringLiteral("（没有可用的端口）");
    QString line = base + port;
    // The holder sits on top of another card, such as a macvlan, so the line names both the holder
    // and what it is built on.
    if (&lowest != holder) {
        if (portTaken)
            port = QStringLiteral("，用它的端口") + taken->name;
        line = QStringLiteral("%1，建在%2上%3").arg(holder->name, base, port);
    }
    qDebug().noquote() << QStringLiteral("本机网卡是%1，mac地址是：%2").arg(line, taken->mac);
}

// The MAC that wakes the card of `cards` that holds the address (see findHolder): that of the
// card beneath a macvlan or VLAN, a bridge's port (CardLinks::wakeCard). The placeholder when
// there is no card.
QString wakeMac(const QVector<CardLink>& cards, const QHostAddress& address)
{
    // Every call logs through noteCardTaken, but only a changed choice produces a line.
    const CardLink* holder = findHolder(cards, address);
    const CardLink* taken = holder ? &CardLinks::wakeCard(cards, *holder) : nullptr;
    noteCardTaken(cards, holder, taken);
    return taken ? taken->mac : QString::fromLatin1(kFallbackMac);
}

// The first IPv4 address of a card that is up (with its link), loopback only when there is no
// other; null when there is none. `cards` holds the IPv4 addresses.
QHostAddress firstIpv4(const QVector<CardLink>& cards)
{
    // Remembers the first loopback address seen and returns it only after every up card has been
    // checked without a non-loopback address.
    QHostAddress loopback;
    for (const CardLink& card : cards) {
        if (!card.isUp())
            continue;
        for (const QNetworkAddressEntry& entry : card.addresses) {
            const QHostAddress address = entry.ip();
            if (address.isLoopback()) {
                if (loopback.isNull())
                    loopback = address;
                continue;
            }
            return address;
        }
    }
    return loopback;
}

}  // namespace

SysEnvironment* SysEnvironment::instance()
{
    // Created on first use and never deleted, so it outlives every caller. Its constructor already
    // reads the cards and logs the first card.
    static SysEnvironment* self = new SysEnvironment();
    return self;
}

// Record containers are heap objects owned here. m_terminals stays null until loadTerminalMap
// creates it in host mode.
SysEnvironment::SysEnvironment(QObject* parent)
    : QObject(parent),
      m_version(QStringLiteral("2.0.10")),
      m_Switch_485(kSwitch485CodeWord),
      m_switches(new SwitchRecords()),
      m_commandCatalogue(new QMap<QString, Vesk_Button*>()),
      m_linkedForwards(new QMap<QString, M_Forward*>()),
      m_openAllForwards(new ForwardRecords()),
      m_closeAllForwards(new ForwardRecords()),
      m_scheduleTimers(new QList<Timer_Control*>()),
      m_timerPoints(new QList<Timer_Point*>()),
      m_statusTexts(TextTables::statusTexts()),
      m_buttonIcons(TextTables::buttonIcons())
{
    // The card of the PC's first address, logged at start.
    firstAddressCard();
}

// The process-wide object lives until exit; a scoped one (tests, tools) releases its records.
// The catalogue's operations and the schedule records belong to hall control.
SysEnvironment::~SysEnvironment()
{
    // m_terminals may still be null in slave mode; deleting a null pointer does nothing.
    delete m_switches;
    delete m_terminals;
    delete m_commandCatalogue;
    delete m_linkedForwards;
    delete m_openAllForwards;
    delete m_closeAllForwards;
    delete m_scheduleTimers;
    delete m_timerPoints;
}

// Order matters: the database needs the folder before its first use, records and settings need the
// database, and slave mode, read by loadConfig, decides whether a terminal map is built.
void SysEnvironment::init(const QString& appDir)
{
    {
        QMutexLocker locker(&m_settingsLock);
        m_appDir = appDir;
    }
    // The database's first use reads the directory.
    Helper_Sql::setAppDir(appDir);
    // m_store writes through the same helper the loaders read from.
    m_sql = Helper_Sql::instance();
    m_store.setSql(m_sql);

    // Done once at init. If the test fails, passwordsMatch returns false for every pair for the
    // rest of the run.
    m_cipherUsable = PasswordCipher::selfTest();
    if (!m_cipherUsable)
        qDebug().noquote() << "========================密码算法自检失败，密码校验全部拒绝！===========================";

    loadRecordMaps();
    // A restored switch table must not leave the map with the old rows.
    connect(m_sql, &Helper_Sql::switchTableReplaced, this, &SysEnvironment::loadRecordMaps, Qt::UniqueConnection);
    loadConfig();
    // In slave mode no terminal map is created, and later AfterReplace reloads leave it absent.
    if (!getIS_SLAVE_MODEL())
        loadTerminalMap(TerminalLoad::AtStart);

    // The command catalogue is built by hall control right after init, before any service starts.

    // Schedule points are due at set times after a load: a coarse timer could fire up to 5% early.
    m_scheduleTimer = new QTimer(this);
    // Hall control starts and stops this timer only through the start_timer and stop_timer
    // signals, so it is always driven on this object's thread.
    m_scheduleTimer->setTimerType(Qt::PreciseTimer);
    connect(this, &SysEnvironment::start_timer, m_scheduleTimer, QOverload<int>::of(&QTimer::start));
    connect(this, &SysEnvironment::stop_timer, m_scheduleTimer, &QTimer::stop);
    connect(m_scheduleTimer, &QTimer::timeout, this, &SysEnvironment::Execute_timer_control);
}

// ---- hall control ----

void SysEnvironment::setHallControl(HallControlHooks* hooks)
{
    // Not owned. Until hooks are set, the four forwarding methods below do nothing.
    m_hallControl = hooks;
}

void SysEnvironment::Refresh_button()
{
    if (m_hallControl)
        m_hallControl->refreshButtons();
}

void SysEnvironment::loadTimerSchedule()
{
    if (m_hallControl)
        m_hallControl->loadTimerSchedule();
}

void SysEnvironment::Exec_Command(const QString& cmd)
{
    if (m_hallControl)
        m_hallControl->execCommand(cmd);
}

void SysEnvironment::Execute_timer_control()
{
    if (m_hallControl)
        m_hallControl->executeTimerControl();
}

// ---- record maps ----

// Switch map: every T_AI_Switch row under its sn; a later row with the same sn wins.
void SysEnvironment::loadRecordMaps()
{
    // The fresh map is built without the lock, so readers wait only for the swap. With a repeated
    // sn, the later row replaces the earlier.
    SwitchRecords fresh;
    for (M_Switch* item : m_sql->selectSwitches())
        fresh.insert(item->sn(), QSharedPointer<M_Switch>(item));
    QMutexLocker locker(&m_recordMapsLock);
    m_switches->swap(fresh);
    // Unlocking before `fresh` goes out of scope keeps the old records' destruction outside the
    // lock.
    locker.unlock();
    // The replaced records go with `fresh`, outside the lock, unless a snapshot still holds them.
}

// Terminal map (host mode only): every T_Terminal row under the IPv4 number of its address text
// (read as four decimal parts, the one reading of row addresses), offline; a later row with the
// same number wins. A row whose text is no address (0.0.0.0 included) has no key: it is kept beside the map, where
// the lists of terminals still find it, and named in a warning. At start the map is created and
// each record's status is "状态未知"; after a client replaced the table the records are marked
// registered, and nothing happens when there is no map (slave mode).
void SysEnvironment::loadTerminalMap(TerminalLoad load)
{
    TerminalRecords fresh;
    TerminalList unaddressed;
    for (M_Terminal* row : m_sql->selectTerminals()) {
        QSharedPointer<M_Terminal> terminal(row);
        // Activation in the map is this run's: it counts from the terminal's own hello.
        terminal->setOnline(false);
        terminal->setIsActivate(false);
        if (load == TerminalLoad::AtStart)
            terminal->setStatusName(QStringLiteral("状态未知"));
        else
            terminal->setRegistered(true);
        quint32 address = 0;
        if (Ipv4Text::parseDecimal(terminal->ipv4Adress(), &address) && address != 0) {
            fresh.insert(address, terminal);
        } else {
            qWarning().noquote() << QStringLiteral("终端地址不是IPv4地址，不按地址登记：") << terminal->terminalName()
                                 << terminal->ipv4Adress();
            unaddressed.append(terminal);
        }
    }
    QMutexLocker locker(&m_recordMapsLock);
    // No map yet: a start creates it, while a reload after a replace leaves slave mode without
    // one.
    if (!m_terminals) {
        if (load == TerminalLoad::AfterReplace)
            return;
        m_terminals = new TerminalRecords();
    }
    // The map object itself stays: code that keeps its address keeps a valid one.
    m_terminals->swap(fresh);
    m_unaddressedTerminals.swap(unaddressed);
    // Counts every registered row, both keyed and unaddressed, taken under the lock so it matches
    // the published state.
    const int count = m_terminals->size() + m_unaddressedTerminals.size();
    locker.unlock();
    qDebug().noquote() << QStringLiteral("注册终端数是：") + QString::number(count);
}

void SysEnvironment::reloadTerminalMap()
{
    loadTerminalMap(TerminalLoad::AfterReplace);
}

namespace {

// Wraps each row in a shared pointer that owns it, in query order.
ForwardRecords sharedForwards(const QList<M_Forward*>& rows)
{
    ForwardRecords records;
    records.reserve(rows.size());
    for (M_Forward* row : rows)
        records.append(QSharedPointer<M_Forward>(row));
    return records;
}

}  // namespace

// Open-hall (bit 0x20) and close-hall (bit 0x40) forward lists, replaced whole.
void SysEnvironment::loadForwardLists()
{
    // Both lists are queried before the lock is taken, then both are published together, so a
    // reader never sees a new open list beside an old close list.
    ForwardRecords open = sharedForwards(m_sql->selectOpenHallForwards());
    ForwardRecords close = sharedForwards(m_sql->selectCloseHallForwards());
    QMutexLocker locker(&m_recordMapsLock);
    m_openAllForwards->swap(open);
    m_closeAllForwards->swap(close);
}

namespace {

// Adds the entries of a stored list to map; bytes that are empty or not a list change nothing.
template <typename List, typename Entries>
void addMediaEntries(const QByteArray& stored, Entries (List::*entries)() const, QMap<QString, QByteArray>& map)
{
    List list;
    if (stored.isEmpty() || !MessageIo::parse(list, stored))
        return;
    // Entries are read through a member-function pointer, so one template serves all four protobuf
    // list types.
    for (const protobuf_Data::FileName_Md5& entry : (list.*entries)()) {
        const std::string& name = entry.file_name();
        // A name is cut at its first NUL byte: "a.mp4\0x" is stored as "a.mp4". The MD5 bytes are
        // kept whole, with no cut.
        const size_t zero = name.find('\0');
        const std::string& md5 = entry.file_md5();
        map.insert(QString::fromUtf8(name.data(), static_cast<int>(zero == std::string::npos ? name.size() : zero)),
                   QByteArray(md5.data(), static_cast<int>(md5.size())));
    }
}

}  // namespace

// The four stored media lists decoded into name -> MD5 maps. The maps are only added to, so after
// a reload they hold the union of what they held and what the lists name now.
void SysEnvironment::loadMediaMaps()
{
    // The stored lists are read, each under the settings lock, before the record lock is taken, so
    // this method never holds both locks at once.
    const QByteArray picture = get_Picture_Array();
    const QByteArray video = get_Video_Array();
    const QByteArray ppt = get_PPT_Array();
    const QByteArray rar = get_RAR_Array();
    QMutexLocker locker(&m_recordMapsLock);
    // insert() replaces the MD5 of a name that is already present and never removes names.
    addMediaEntries(picture, &protobuf_Data::Picture_Update2::picture_name_arry, m_pictureMd5Map);
    addMediaEntries(video, &protobuf_Data::Video_Update2::video_name_arry, m_videoMd5Map);
    addMediaEntries(ppt, &protobuf_Data::PPT_Update2::ppt_name_arry, m_pptMd5Map);
    addMediaEntries(rar, &protobuf_Data::RAR_Update2::rar_name_arry, m_rarMd5Map);
}

// Returns a copy of the map. Its shared pointers keep every record alive even if a reload swaps
// the map meanwhile.
SwitchRecords SysEnvironment::switchesSnapshot() const
{
    QMutexLocker locker(&m_recordMapsLock);
    return *m_switches;
}

TerminalRecords SysEnvironment::terminalsSnapshot() const
{
    QMutexLocker locker(&m_recordMapsLock);
    // An empty map in slave mode, where no terminal map exists.
    return m_terminals ? *m_terminals : TerminalRecords();
}

TerminalList SysEnvironment::terminalListSnapshot() const
{
    QMutexLocker locker(&m_recordMapsLock);
    // Unaddressed terminals come first, then the keyed ones in ascending address order.
    TerminalList list = m_unaddressedTerminals;
    if (m_terminals) {
        list.reserve(list.size() + m_terminals->size());
        for (const QSharedPointer<M_Terminal>& terminal : *m_terminals)
            list.append(terminal);
    }
    return list;
}

ForwardRecords SysEnvironment::openAllForwardsSnapshot() const
{
    QMutexLocker locker(&m_recordMapsLock);
    return *m_openAllForwards;
}

ForwardRecords SysEnvironment::closeAllForwardsSnapshot() const
{
    QMutexLocker locker(&m_recordMapsLock);
    return *m_closeAllForwards;
}

bool SysEnvironment::hasTerminalMap() const
{
    QMutexLocker locker(&m_recordMapsLock);
    // Tells host mode from slave mode by whether a terminal map has been created.
    return m_terminals != nullptr;
}

// ---- identity ----

QString SysEnvironment::appDir() const
{
    QMutexLocker locker(&m_settingsLock);
    return m_appDir;
}

quint32 SysEnvironment::versionNumber() const
{
    // "2.0.10" becomes (2<<24) + (0<<16) + 10 = 33554442. A missing part counts as 0.
    const QStringList parts = m_version.split(QLatin1Char('.'));
    const quint32 major = parts.value(0).toUInt();
    const quint32 minor = parts.value(1).toUInt();
    const quint32 patch = parts.value(2).toUInt();
    // The patch part is added without a shift, so it shares the low 16 bits with nothing else.
    return (major << 24) + (minor << 16) + patch;
}

QString SysEnvironment::hostName()
{
    // Asked of the system on every call; nothing is cached.
    return QHostInfo::localHostName();
}

QString SysEnvironment::cardMac(const QHostAddress& address)
{
    // isIpv4 becomes true when the address has an IPv4 form. A null address also reads the IPv4
    // cards, so findHolder falls back to the first live card.
    bool isIpv4 = false;
    address.toIPv4Address(&isIpv4);
    return wakeMac(CardLinks::read(isIpv4 || address.isNull() ? AF_INET : AF_INET6), address);
}

SysEnvironment::ThisPcCard SysEnvironment::firstAddressCard(const QHostAddress& macFor)
{
    // Cards are read once and used both for the first address and for the MAC, so the two describe
    // the same moment.
    const QVector<CardLink> cards = CardLinks::read(AF_INET);
    const QHostAddress first = firstIpv4(cards);
    // An address of 0 means no IPv4 address at all. The MAC belongs to the card of macFor when it
    // is given, else to the card of the first address.
    return {first.isNull() ? 0 : first.toIPv4Address(), wakeMac(cards, macFor.isNull() ? first : macFor)};
}

SysEnvironment::ThisPcCard SysEnvironment::firstAddressCard()
{
    // The constructor calls this at start only for its log line about the chosen card.
    return firstAddressCard(QHostAddress());
}

QString SysEnvironment::hostMac()
{
    // Each call reads the cards again.
    return firstAddressCard().mac;
}

bool SysEnvironment::hasNetworkAddress()
{
    // A card that holds an address but has no link (its cable out) reaches nothing yet.
    return CardNetworks::current().hasLiveNetwork();
}

QString SysEnvironment::localIpv4()
{
    // An empty string when no up card has any IPv4 address; loopback is returned only when nothing
    // else exists.
    const QHostAddress address = firstIpv4(CardLinks::read(AF_INET));
    return address.isNull() ? QString() : address.toString();
}

quint32 SysEnvironment::localIpv4Number()
{
    const QHostAddress address = firstIpv4(CardLinks::read(AF_INET));
    // 0 when no address exists, as in firstAddressCard.
    return address.isNull() ? 0 : address.toIPv4Address();
}

QString SysEnvironment::resolveFolder(const QString& folder) const
{
    // Relative folders are resolved against the program folder read under the settings lock.
    return CataloguePlan::resolveFolder(appDir(), folder);
}

QString SysEnvironment::settingsFilePath() const
{
    // The INI file sits next to the program. It holds only the options read through QSettings
    // here, such as the password key.
    return appDir() + QStringLiteral("/quorvane.ini");
}

// ---- password cipher ----

std::string SysEnvironment::desDecrypt(const std::string& data, const std::string& key)
{
    // Thin wrappers; see PasswordCipher for padding and zero stripping.
    return PasswordCipher::decrypt(data, key);
}

std::string SysEnvironment::desEncrypt(const std::string& data, const std::string& key)
{
    return PasswordCipher::encrypt(data, key);
}

std::string SysEnvironment::passwordKey() const
{
    // The file is read on each call, so a changed key applies without a restart. Without the
    // entry, the default key is used.
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("security/password_key"), QString::fromLatin1(PasswordCipher::defaultKey))
        .toString()
        .toStdString();
}

bool SysEnvironment::passwordsMatch(const std::string& cipherA, const std::string& cipherB) const
{
    // After a failed self-test, every pair is refused, even two identical ciphertexts.
    if (!m_cipherUsable)
        return false;
    const std::string key = passwordKey();
    // Compares plaintexts, not ciphertexts, both decrypted with the same key.
    return desDecrypt(cipherA, key) == desDecrypt(cipherB, key);
}

// ---- hex helpers ----

QString SysEnvironment::nibbleAsciiHex(int v)
{
    // The ASCII code of the hex digit, as two hex characters: 5 gives "35" and 10 gives "41"
    // ('A'). Out of range gives "00".
    if (v >= 0 && v <= 9)
        return QStringLiteral("3") + QString::number(v);
    if (v >= 10 && v <= 15)
        return QStringLiteral("4") + QString::number(v - 9);
    return QStringLiteral("00");
}

QChar SysEnvironment::nibbleChar(int v)
{
    // 1 to 15 give '1' to 'F'. Zero and any value out of range fall through to '0'.
    if (v >= 1 && v <= 9)
        return QLatin1Char(static_cast<char>('0' + v));
    if (v >= 10 && v <= 15)
        return QLatin1Char(static_cast<char>('A' + v - 10));
    return QLatin1Char('0');
}

int SysEnvironment::hexDigitValue(QChar c)
{
    // The leading :: calls the free function, not this static member of the same name.
    return ::hexDigitValue(c);
}

// ---- member access ----
// Setters write through m_store (ConfigStore), which takes the settings lock inside the database
// lock, never around it.

template <typename T>
T SysEnvironment::read(const T& member) const
{
    // Returns a copy taken under the settings lock, so a reader never sees a value half written.
    QMutexLocker locker(&m_settingsLock);
    return member;
}

template <typename T>
void SysEnvironment::writeMemory(T& member, const T& value)
{
    // Used by the setters that change memory only and write no row: User_Type and
    // NetModel_IP_Array.
    QMutexLocker locker(&m_settingsLock);
    member = value;
}

// ---- loader ----

void SysEnvironment::loadConfig()
{
    // Falls back to the helper's instance when m_sql has not been set yet.
    Helper_Sql* sql = m_sql ? m_sql : Helper_Sql::instance();
    auto text = [sql](const char* key) { return sql->configText(QLatin1String(key)); };
    auto bytes = [sql](const char* key) { return sql->configBytes(QLatin1String(key)); };
    auto number = [sql](const char* key) { return sql->configNumber(QLatin1String(key)); };

    // Read outside the settings lock, then publish at once so another thread never sees half a
    // reload; the database lock keeps a setter from slipping between the read and the publish.
    QMutexLocker dbLock(&Helper_Sql::mutex());
    const QString userMobile = text("User_Mobile");
    const QByteArray passwordDes = bytes("Password_DES");
    const int switchNum = number("Switch_Num");
    const QString switchIpv4 = text("Switch_Ipv4");
    const QString softwareId = text("Software_ID");
    const int lastUpdateTime = number("Last_Update_Time");
    const QString multimediaFolder = text("Multimedia_Folder");
    const QString userId = text("User_ID");
    const int dbUpdateTime = number("DB_Update_Time");
    const QString managerName = text("Manager_Name");
    const QString userOrganization = text("User_Organization");
    const QString userName = text("User_Name");
    const QString weixinId = text("Weixin_Id");
    const int userStatus = number("User_Status");
    const QString exhibitionName = text("Exhibition_Name");
    const QString exhibitionArray = text("Exhibition_Array");
    const int userType = number("User_Type");
    const QString multicastIp = text("Multicast_Ip");
    const int multicastPort = number("Multicast_Port");
    const QString multicastTerminalIps = text("Multicast_Terminal_IPs");
    const QString serialPort = text("Serial_Port");
    const int functionNumber = number("Function_Number");
    const QString comArray = text("COM_Array");
    const QString netModelIpArray = text("NetModel_IP_Array");
    const int screenX = number("ScreenX");
    const int screenY = number("ScreenY");
    const QString allSwitchOpen = text("All_Switch_Open");
    const QString allSwitchClose = text("All_Switch_Close");
    const QString videoPlayerPath = text("video_player_path");
    const QString powerpointPath = text("powerpoint_path");
    const QString winRarPath = text("win_rar_path");
    const QString video = text("Video");
    const QString ppt = text("PPT");
    const QString picture = text("Picture");
    const QString rar = text("RAR");
    const QString execute01 = text("execute_file_path_01");
    const QString execute02 = text("execute_file_path_02");
    const QString argument01 = text("Argument_file_path_01");
    const QString argument02 = text("Argument_file_path_02");
    const QString execute03 = text("execute_file_path_03");
    const QString argument03 = text("Argument_file_path_03");
    const QString html5Url = text("HTML5_URL");
    const QString centerControlIpv4 = text("center_control_Ipv4");
    const QByteArray pictureArray = bytes("_Picture_Array");
    const QByteArray videoArray = bytes("_Video_Array");
    const QByteArray pptArray = bytes("_PPT_Array");
    const QByteArray rarArray = bytes("_RAR_Array");
    const QString mainMac = text("Main_Mac");
    const QString terminalName = text("Terminal_Name");
    const int isTcpCmd = number("IS_TCP_CMD");
    const int isSerialCmd = number("IS_SERIAL_CMD");
    const QString serialPortRecieve = text("serial_port_recieve");
    const int isSlaveModel = number("IS_SLAVE_MODEL");

    {
        // Every member is replaced in one block under the settings lock.
        QMutexLocker locker(&m_settingsLock);
        m_User_Mobile = userMobile;
        m_Password_DES = passwordDes;
        m_Switch_Num = switchNum;
        m_Switch_Ipv4 = switchIpv4;
        m_Software_ID = softwareId;
        // Database numbers come back as int. Casting to uint makes a negative value a large one,
        // for example -1 becomes 4294967295.
        m_Last_Update_Time = static_cast<uint>(lastUpdateTime);
        m_Multimedia_Folder = multimediaFolder;
        m_User_ID = userId;
        m_DB_Update_Time = static_cast<uint>(dbUpdateTime);
        m_Manager_Name = managerName;
        m_User_Organization = userOrganization;
        m_User_Name = userName;
        m_Weixin_Id = weixinId;
        m_User_Status = userStatus;
        m_Exhibition_Name = exhibitionName;
        m_Exhibition_Array = exhibitionArray;
        m_User_Type = static_cast<qint64>(userType);
        m_Multicast_Ip = multicastIp;
        // Truncated to 16 bits: 65537 would become 1.
        m_Multicast_Port = static_cast<quint16>(multicastPort);
        m_Multicast_Terminal_IPs = multicastTerminalIps;
        m_Serial_Port = serialPort;
        m_Function_Number = functionNumber;
        m_COM_Array = comArray;
        m_NetModel_IP_Array = netModelIpArray;
        m_ScreenX = screenX;
        m_ScreenY = screenY;
        m_All_Switch_Open = allSwitchOpen;
        m_All_Switch_Close = allSwitchClose;
        m_video_player_path = videoPlayerPath;
        m_powerpoint_path = powerpointPath;
        m_win_rar_path = winRarPath;
        m_Video = video;
        m_PPT = ppt;
        m_Picture = picture;
        m_RAR = rar;
        m_execute_file_path_01 = execute01;
        m_execute_file_path_02 = execute02;
        m_Argument_file_path_01 = argument01;
        m_Argument_file_path_02 = argument02;
        m_execute_file_path_03 = execute03;
        m_Argument_file_path_03 = argument03;
        m_HTML5_URL = html5Url;
        m_center_control_Ipv4 = centerControlIpv4;
        m_Picture_Array = pictureArray;
        m_Video_Array = videoArray;
        m_PPT_Array = pptArray;
        m_RAR_Array = rarArray;
        m_Main_Mac = mainMac;
        m_Terminal_Name = terminalName;
        // Any nonzero stored number counts as true.
        m_IS_TCP_CMD = isTcpCmd != 0;
        m_IS_SERIAL_CMD = isSerialCmd != 0;
        m_serial_port_recieve = serialPortRecieve;
        m_IS_SLAVE_MODEL = isSlaveModel != 0;
    }
    // Released before the follow-up loads, which query the database and take the settings and
    // record locks again.
    dbLock.unlock();

    // Each config load also rebuilds the forward lists and adds the current media lists' entries
    // to the maps.
    loadForwardLists();
    loadMediaMaps();
}

bool SysEnvironment::runSettingsTransaction(const std::function<bool()>& change)
{
    // The database lock keeps other threads' setters out between the snapshot and the repair.
    Helper_Sql::Lock dbLock;
    QString netModelIpArray;
    qint64 userType = 0;
    quint32 switch485 = 0;
    {
        QMutexLocker locker(&m_settingsLock);
        // The three memory-only values are saved first, because the reload below would otherwise
        // replace them.
        netModelIpArray = m_NetModel_IP_Array;
        userType = m_User_Type;
        switch485 = m_Switch_485;
    }
    // On success, the setters inside `change` have already updated memory and rows, so nothing is
    // reloaded.
    if (m_sql->runInTransaction(change))
        return true;
    // On failure, the reload brings every member back in line with the rolled-back rows.
    loadConfig();
    // loadConfig reads these two from rows their setters never write, and Switch_485 not at all.
    QMutexLocker locker(&m_settingsLock);
    m_NetModel_IP_Array = netModelIpArray;
    m_User_Type = userType;
    m_Switch_485 = switch485;
    return false;
}

// ---- settings accessors ----

QString SysEnvironment::getUser_Mobile() const { return read(m_User_Mobile); }
bool SysEnvironment::setUser_Mobile(const QString& v) { return m_store.textOnChange("User_Mobile", m_User_Mobile, v); }
QByteArray SysEnvironment::getPassword_DES() const { return read(m_Password_DES); }
bool SysEnvironment::setPassword_DES(const QByteArray& v)
{
    return m_store.bytesOnChange("Password_DES", m_Password_DES, v);
}
int SysEnvironment::getSwitch_Num() const { return read(m_Switch_Num); }
bool SysEnvironment::setSwitch_Num(int v) { return m_store.numberOnChange("Switch_Num", m_Switch_Num, v); }
QString SysEnvironment::getSwitch_Ipv4() const { return read(m_Switch_Ipv4); }
bool SysEnvironment::setSwitch_Ipv4(const QString& v) { return m_store.textOnChange("Switch_Ipv4", m_Switch_Ipv4, v); }
QString SysEnvironment::getSoftware_ID() const { return read(m_Software_ID); }
bool SysEnvironment::setSoftware_ID(const QString& v) { return m_store.textOnChange("Software_ID", m_Software_ID, v); }
uint SysEnvironment::getLast_Update_Time() const { return read(m_Last_Update_Time); }
bool SysEnvironment::setLast_Update_Time(uint v)
{
    return m_store.numberOnChange("Last_Update_Time", m_Last_Update_Time, v);
}
QString SysEnvironment::getMultimedia_Folder() const { return read(m_Multimedia_Folder); }
bool SysEnvironment::setMultimedia_Folder(const QString& v)
{
    return m_store.textOnChange("Multimedia_Folder", m_Multimedia_Folder, v);
}
QString SysEnvironment::getUser_ID() const { return read(m_User_ID); }
bool SysEnvironment::setUser_ID(const QString& v) { return m_store.textOnChange("User_ID", m_User_ID, v); }
uint SysEnvironment::getDB_Update_Time() const { return read(m_DB_Update_Time); }
bool SysEnvironment::setDB_Update_Time(uint v) { return m_store.numberOnChange("DB_Update_Time", m_DB_Update_Time, v); }
QString SysEnvironment::getManager_Name() const { return read(m_Manager_Name); }
bool SysEnvironment::setManager_Name(const QString& v)
{
    return m_store.textOnChange("Manager_Name", m_Manager_Name, v);
}
QString SysEnvironment::getUser_Organization() const { return read(m_User_Organization); }
bool SysEnvironment::setUser_Organization(const QString& v)
{
    return m_store.textOnChange("User_Organization", m_User_Organization, v);
}
QString SysEnvironment::getUser_Name() const { return read(m_User_Name); }
bool SysEnvironment::setUser_Name(const QString& v) { return m_store.textOnChange("User_Name", m_User_Name, v); }
QString SysEnvironment::getWeixin_Id() const { return read(m_Weixin_Id); }
bool SysEnvironment::setWeixin_Id(const QString& v) { return m_store.textOnChange("Weixin_Id", m_Weixin_Id, v); }
int SysEnvironment::getUser_Status() const { return read(m_User_Status); }
bool SysEnvironment::setUser_Status(int v) { return m_store.numberOnChange("User_Status", m_User_Status, v); }
QString SysEnvironment::getExhibition_Name() const { return read(m_Exhibition_Name); }
bool SysEnvironment::setExhibition_Name(const QString& v)
{
    return m_store.textOnChange("Exhibition_Name", m_Exhibition_Name, v);
}
QString SysEnvironment::getExhibition_Array() const { return read(m_Exhibition_Array); }
bool SysEnvironment::setExhibition_Array(const QString& v)
{
    return m_store.textOnChange("Exhibition_Array", m_Exhibition_Array, v);
}
qint64 SysEnvironment::getUser_Type() const { return read(m_User_Type); }
// Memory only: no row is written, so the setter always returns true.
bool SysEnvironment::setUser_Type(qint64 v)
{
    writeMemory(m_User_Type, v);
    return true;
}
QString SysEnvironment::getMulticast_Ip() const { return read(m_Multicast_Ip); }
bool SysEnvironment::setMulticast_Ip(const QString& v)
{
    // Besides the text, the store receives the address's number from Ipv4Text::number.
    return m_store.textOnChange("Multicast_Ip", m_Multicast_Ip, v, static_cast<qint64>(Ipv4Text::number(v)));
}
quint16 SysEnvironment::getMulticast_Port() const { return read(m_Multicast_Port); }
bool SysEnvironment::setMulticast_Port(quint16 v)
{
    return m_store.numberOnChange("Multicast_Port", m_Multicast_Port, v);
}
QString SysEnvironment::getMulticast_Terminal_IPs() const { return read(m_Multicast_Terminal_IPs); }
bool SysEnvironment::setMulticast_Terminal_IPs(const QString& v)
{
    return m_store.textOnChange("Multicast_Terminal_IPs", m_Multicast_Terminal_IPs, v);
}
QString SysEnvironment::getSerial_Port() const { return read(m_Serial_Port); }
bool SysEnvironment::setSerial_Port(const QString& v) { return m_store.textOnChange("Serial_Port", m_Serial_Port, v); }
QString SysEnvironment::getCOM_Array() const { return read(m_COM_Array); }
bool SysEnvironment::setCOM_Array(const QString& v) { return m_store.textOnChange("COM_Array", m_COM_Array, v); }
QString SysEnvironment::getNetModel_IP_Array() const { return read(m_NetModel_IP_Array); }
bool SysEnvironment::setNetModel_IP_Array(const QString& v)
{
    // Memory only, like setUser_Type: no row is written and the result is always true.
    writeMemory(m_NetModel_IP_Array, v);
    return true;
}
int SysEnvironment::getFunction_Number() const { return read(m_Function_Number); }
bool SysEnvironment::setFunction_Number(int v)
{
    return m_store.numberOnChange("Function_Number", m_Function_Number, v);
}
// Any nonzero result of the mask converts to true.
bool SysEnvironment::isSerialForward() const { return getFunction_Number() & kSerialForwardBit; }
bool SysEnvironment::setSerialForward(bool on) { return setFunctionBit(kSerialForwardBit, on); }
bool SysEnvironment::isShutdownAfterCloseAll() const { return getFunction_Number() & kShutdownAfterCloseAllBit; }
bool SysEnvironment::setShutdownAfterCloseAll(bool on) { return setFunctionBit(kShutdownAfterCloseAllBit, on); }
bool SysEnvironment::setFunctionBit(int bit, bool on)
{
    // Read and write under the database lock: two threads changing different bits both count.
    Helper_Sql::Lock dbLock;
    // For example, a word of 0x105 with bit 0x200 turned on becomes 0x305; turning 0x100 off
    // instead gives 0x005.
    const int word = getFunction_Number();
    return setFunction_Number(on ? (word | bit) : (word & ~bit));
}
quint32 SysEnvironment::getSwitch_485() const { return read(m_Switch_485); }
// Written to the store under its own key, though loadConfig never reads it back; memory keeps the
// constructor's value until this is called.
bool SysEnvironment::setSwitch_485(quint32 v) { return m_store.numberOnChange("Switch_485", m_Switch_485, v); }
int SysEnvironment::getScreenX() const { return read(m_ScreenX); }
bool SysEnvironment::setScreenX(int v) { return m_store.numberOnChange("ScreenX", m_ScreenX, v); }
int SysEnvironment::getScreenY() const { return read(m_ScreenY); }
bool SysEnvironment::setScreenY(int v) { return m_store.numberOnChange("ScreenY", m_ScreenY, v); }
QString SysEnvironment::getAll_Switch_Open() const { return read(m_All_Switch_Open); }
bool SysEnvironment::setAll_Switch_Open(const QString& v)
{
    return m_store.textOnChange("All_Switch_Open", m_All_Switch_Open, v);
}
QString SysEnvironment::getAll_Switch_Close() const { return read(m_All_Switch_Close); }
bool SysEnvironment::setAll_Switch_Close(const QString& v)
{
    return m_store.textOnChange("All_Switch_Close", m_All_Switch_Close, v);
}
QString SysEnvironment::getVideo_player_path() const { return read(m_video_player_path); }
bool SysEnvironment::setVideo_player_path(const QString& v)
{
    return m_store.textOnChange("video_player_path", m_video_player_path, v);
}
QString SysEnvironment::getPowerpoint_path() const { return read(m_powerpoint_path); }
bool SysEnvironment::setPowerpoint_path(const QString& v)
{
    return m_store.textOnChange("powerpoint_path", m_powerpoint_path, v);
}
QString SysEnvironment::getWin_rar_path() const { return read(m_win_rar_path); }
bool SysEnvironment::setWin_rar_path(const QString& v)
{
    return m_store.textOnChange("win_rar_path", m_win_rar_path, v);
}
QString SysEnvironment::getExecute_file_path_01() const { return read(m_execute_file_path_01); }
bool SysEnvironment::setExecute_file_path_01(const QString& v)
{
    return m_store.textOnChange("execute_file_path_01", m_execute_file_path_01, v);
}
QString SysEnvironment::getExecute_file_path_02() const { return read(m_execute_file_path_02); }
bool SysEnvironment::setExecute_file_path_02(const QString& v)
{
    return m_store.textOnChange("execute_file_path_02", m_execute_file_path_02, v);
}
QString SysEnvironment::getExecute_file_path_03() const { return read(m_execute_file_path_03); }
bool SysEnvironment::setExecute_file_path_03(const QString& v)
{
    return m_store.textOnChange("execute_file_path_03", m_execute_file_path_03, v);
}
QString SysEnvironment::getArgument_file_path_01() const { return read(m_Argument_file_path_01); }
bool SysEnvironment::setArgument_file_path_01(const QString& v)
{
    return m_store.textOnChange("Argument_file_path_01", m_Argument_file_path_01, v);
}
QString SysEnvironment::getArgument_file_path_02() const { return read(m_Argument_file_path_02); }
bool SysEnvironment::setArgument_file_path_02(const QString& v)
{
    return m_store.textOnChange("Argument_file_path_02", m_Argument_file_path_02, v);
}
QString SysEnvironment::getArgument_file_path_03() const { return read(m_Argument_file_path_03); }
bool SysEnvironment::setArgument_file_path_03(const QString& v)
{
    return m_store.textOnChange("Argument_file_path_03", m_Argument_file_path_03, v);
}
QString SysEnvironment::getVideo() const { return read(m_Video); }
bool SysEnvironment::setVideo(const QString& v) { return m_store.textOnChange("Video", m_Video, v); }
QString SysEnvironment::getPPT() const { return read(m_PPT); }
bool SysEnvironment::setPPT(const QString& v) { return m_store.textOnChange("PPT", m_PPT, v); }
QString SysEnvironment::getPicture() const { return read(m_Picture); }
bool SysEnvironment::setPicture(const QString& v) { return m_store.textOnChange("Picture", m_Picture, v); }
QString SysEnvironment::getRAR() const { return read(m_RAR); }
bool SysEnvironment::setRAR(const QString& v) { return m_store.textOnChange("RAR", m_RAR, v); }
QString SysEnvironment::getCenter_control_Ipv4() const { return read(m_center_control_Ipv4); }
bool SysEnvironment::setCenter_control_Ipv4(const QString& v)
{
    // Uses the EveryCall variant of the store rather than OnChange, as do the is_internet,
    // is_multimedia_ff, IS_TCP_CMD, IS_SERIAL_CMD, serial_port_recieve, IS_SLAVE_MODEL and
    // HTML5_URL setters.
    return m_store.textEveryCall("center_control_Ipv4", m_center_control_Ipv4, v);
}
bool SysEnvironment::getIs_internet() const { return read(m_is_internet); }
bool SysEnvironment::setIs_internet(bool v) { return m_store.flagEveryCall("is_internet", m_is_internet, v); }
QString SysEnvironment::getIs_internet_text() const { return read(m_is_internet_text); }
bool SysEnvironment::setIs_internet_text(const QString& v)
{
    // Writes the same "is_internet" key as setIs_internet, so whichever of the two runs last
    // decides what is stored.
    return m_store.textEveryCall("is_internet", m_is_internet_text, v);
}
bool SysEnvironment::getIs_multimedia_ff() const { return read(m_is_multimedia_ff); }
bool SysEnvironment::setIs_multimedia_ff(bool v)
{
    return m_store.flagEveryCall("is_multimedia_ff", m_is_multimedia_ff, v);
}
bool SysEnvironment::getIs_multicast() const { return read(m_is_multicast); }
// The only setter using the yes/no form of the store.
bool SysEnvironment::setIs_multicast(bool v) { return m_store.yesNoOnChange("is_multicast", m_is_multicast, v); }
QString SysEnvironment::getMain_Mac() const { return read(m_Main_Mac); }
bool SysEnvironment::setMain_Mac(const QString& v) { return m_store.textOnChange("Main_Mac", m_Main_Mac, v); }
QByteArray SysEnvironment::get_Picture_Array() const { return read(m_Picture_Array); }
bool SysEnvironment::set_Picture_Array(const QByteArray& v)
{
    return m_store.bytesOnChange("_Picture_Array", m_Picture_Array, v);
}
QByteArray SysEnvironment::get_Video_Array() const { return read(m_Video_Array); }
bool SysEnvironment::set_Video_Array(const QByteArray& v)
{
    return m_store.bytesOnChange("_Video_Array", m_Video_Array, v);
}
QByteArray SysEnvironment::get_PPT_Array() const { return read(m_PPT_Array); }
bool SysEnvironment::set_PPT_Array(const QByteArray& v) { return m_store.bytesOnChange("_PPT_Array", m_PPT_Array, v); }
QByteArray SysEnvironment::get_RAR_Array() const { return read(m_RAR_Array); }
bool SysEnvironment::set_RAR_Array(const QByteArray& v) { return m_store.bytesOnChange("_RAR_Array", m_RAR_Array, v); }
QString SysEnvironment::getTerminal_Name() const { return read(m_Terminal_Name); }
bool SysEnvironment::setTerminal_Name(const QString& v)
{
    return m_store.textOnChange("Terminal_Name", m_Terminal_Name, v);
}
bool SysEnvironment::getIS_TCP_CMD() const { return read(m_IS_TCP_CMD); }
bool SysEnvironment::setIS_TCP_CMD(bool v) { return m_store.flagEveryCall("IS_TCP_CMD", m_IS_TCP_CMD, v); }
bool SysEnvironment::getIS_SERIAL_CMD() const { return read(m_IS_SERIAL_CMD); }
bool SysEnvironment::setIS_SERIAL_CMD(bool v) { return m_store.flagEveryCall("IS_SERIAL_CMD", m_IS_SERIAL_CMD, v); }
QString SysEnvironment::getSerial_port_recieve() const { return read(m_serial_port_recieve); }
bool SysEnvironment::setSerial_port_recieve(const QString& v)
{
    return m_store.textEveryCall("serial_port_recieve", m_serial_port_recieve, v);
}
bool SysEnvironment::getIS_SLAVE_MODEL() const { return read(m_IS_SLAVE_MODEL); }
bool SysEnvironment::setIS_SLAVE_MODEL(bool v)
{
    // The stored value takes effect on the next start: terminal map creation was decided once in
    // init.
    return m_store.trueFalseEveryCall("IS_SLAVE_MODEL", m_IS_SLAVE_MODEL, v);
}
QString SysEnvironment::getHTML5_URL() const { return read(m_HTML5_URL); }
// The only setter handing the store UTF-8 text.
bool SysEnvironment::setHTML5_URL(const QString& v) { return m_store.utf8TextEveryCall("HTML5_URL", m_HTML5_URL, v); }

QStringList SysEnvironment::multicastTerminalIpList() const
{
    // Split keeps empty parts, so "" gives one empty entry and "a,,b" gives "a", "" and "b".
    return getMulticast_Terminal_IPs().split(QLatin1Char(','));
}

QStringList SysEnvironment::exhibitionList() const
{
    // Same splitting rule: an empty setting gives a list of one empty name.
    return getExhibition_Array().split(QLatin1Char(','));
}
