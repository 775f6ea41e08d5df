// The operations of Vesk_Button, type by type, against recorders for power, ending programs and
// unpacking, and loopback listeners standing in for Lumivar, the video program and devices.
#include "archiveunpacker.h"
#include "helper_serial.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "powercontrol.h"
#include "processkiller.h"
#include "schedule_fixture.h"
#include "sysenvironment.h"
#include "vesk_button.h"

#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

using schedulefixture::waitForDatagrams;

// kMale separates the fields after a PROG code in the expected datagrams (rows 6, 8 to 12 and 15),
// and kFemale separates the keyboard row's key codes, so expectations are built from these rather
// than typed as literals.
const QString kMale = QString(QChar(0x2642));    // ♂
const QString kFemale = QString(QChar(0x2640));  // ♀

}  // namespace

// Each test presses a Vesk_Button and then checks three UDP listeners and three recorders; init()
// empties all six first so output from one row cannot show up in the next.
class TestOperations : public QObject
{
    Q_OBJECT
private:
    // This temporary folder is the environment's app path; "%app" in the table is replaced by it
    // so expected paths match the ones the button builds.
    QTemporaryDir m_dir;
    // SysEnvironment is a singleton shared by every test, so init() resets the slave flag, picture
    // folder and validity mask that single tests change.
    SysEnvironment* m_env = nullptr;
    // The three recorders are installed in initTestCase in place of the power, process-ending and
    // unpacking back ends, so a press only records the call instead of acting on the machine.
    RecordingPower m_power;
    RecordingKiller m_killer;
    RecordingUnpacker m_unpacker;
    // m_lumivar and m_video bind the fixed ports Vesk_Button sends to; m_device takes a free
    // loopback port that every UDP forward is pointed at.
    QUdpSocket m_lumivar;
    QUdpSocket m_video;
    QUdpSocket m_device;
    // These three are configured once in initTestCase and handed to every button in everyType.
    M_Mouse m_mouse;
    M_Keyboad m_keyboad;
    M_Forward m_forward;

    // Takes the text by value and replaces every "%app" with the temporary folder, e.g.
    // "%app/player" becomes "<temp>/player"; text without "%app" comes back unchanged.
    QString app(QString text) const { return text.replace(QStringLiteral("%app"), m_dir.path()); }

    // extraBits is ORed onto the Udp bit, for example Interaction for a linked forward or
    // BeforeClosing for a close-hall row. The caller owns the result and must keep it alive while
    // the environment holds its raw pointer.
    std::unique_ptr<M_Forward> udpForward(const QString& command, int extraBits = 0)
    {
        auto f = std::make_unique<M_Forward>();
        f->setFunctionNumber(M_Forward::Udp | extraBits);
        f->setUdpAddress(QStringLiteral("127.0.0.1"));
        f->setUdpPort(m_device.localPort());
        f->setForwardCmd(command);
        return f;
    }

    // Flattens each recorded request to "archiver|archive|target" so a whole list of requests
    // compares with one QCOMPARE.
    QStringList unpackRequests() const
    {
        QStringList texts;
        for (const RecordingUnpacker::Request& r : m_unpacker.requests())
            texts << r.archiver + QLatin1Char('|') + r.archive + QLatin1Char('|') + r.target;
        return texts;
    }

private slots:
    // Binding fails if a port is already taken, which stops the run before any row can misread
    // another program's traffic; the command gap is set to zero here and restored in
    // cleanupTestCase.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        // Only loopback exists in the test's network: this PC's address is 127.0.0.1.
        QCOMPARE(SysEnvironment::localIpv4(), QStringLiteral("127.0.0.1"));
        QVERIFY(m_lumivar.bind(QHostAddress::AnyIPv4, Vesk_Button::kLumivarPort));
        QVERIFY(m_video.bind(QHostAddress::AnyIPv4, Vesk_Button::kVideoPort));
        // Port 0 lets the system choose; the chosen port is read back through localPort() when
        // forwards are configured.
        QVERIFY(m_device.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        PowerControl::install(&m_power);
        ProcessKiller::install(&m_killer);
        ArchiveUnpacker::install(&m_unpacker);
        Helper_Serial::setCommandGapMs(0);

        // These values feed rows 14 and 15; row 15 expects the three key codes 17, 18 and 65
        // joined by kFemale.
        m_mouse.setMouseEvent(1);
        m_mouse.setPositionX(100);
        m_mouse.setPositionY(200);
        m_keyboad.setKey1(17);
        m_keyboad.setKey2(18);
        m_keyboad.setKey3(65);
        m_forward.setFunctionNumber(M_Forward::Udp);
        m_forward.setUdpAddress(QStringLiteral("127.0.0.1"));
        m_forward.setUdpPort(m_device.localPort());
        m_forward.setForwardCmd(QStringLiteral("FWD1"));
        m_forward.setForwardCmd3(QStringLiteral("FWD3"));

        // Only the file's existence matters: the rows using "%app/player" expect a send, while
        // "no-player" and "none" are never created and expect silence.
        QFile player(m_dir.path() + QStringLiteral("/player"));
        QVERIFY(player.open(QIODevice::WriteOnly));
    }

    // Installing nullptr takes each recorder out before the members are destroyed.
    void cleanupTestCase()
    {
        PowerControl::install(nullptr);
        ProcessKiller::install(nullptr);
        ArchiveUnpacker::install(nullptr);
        Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs);
    }

    // Reading with a count of 0 discards whatever an earlier test left queued on each listener.
    void init()
    {
        m_power.clear();
        m_killer.clear();
        m_unpacker.clear();
        waitForDatagrams(&m_lumivar, 0);
        waitForDatagrams(&m_video, 0);
        waitForDatagrams(&m_device, 0);
        m_env->setIS_SLAVE_MODEL(false);
        m_env->setPicture(QStringLiteral("/srv/pictures"));
        m_env->setValidityMask(0);
    }

    // An empty QByteArray, an empty device list or an empty string list means that channel must
    // stay silent. An empty picture column keeps the "/srv/pictures" that init() sets.
    void everyType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("exePath");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QByteArray>("lumivar");
        QTest::addColumn<QByteArray>("video");
        QTest::addColumn<QList<QByteArray>>("device");
        QTest::addColumn<QStringList>("power");
        QTest::addColumn<QStringList>("killed");
        QTest::addColumn<QStringList>("unpacked");
        const QByteArray none;
        const QList<QByteArray> noDevice;
        const QStringList nothing;
        auto utf8 = [](const QString& text) { return text.toUtf8(); };

        QTest::newRow("0 system close (host)") << 0 << "NULL" << "NULL" << "" << none << none << noDevice
                                               << QStringList{"powerOff"} << nothing << nothing;
        QTest::newRow("1 restart") << 1 << "" << "" << "" << none << none << noDevice << QStringList{"reboot"}
                                   << nothing << nothing;
        QTest::newRow("2 log off") << 2 << "" << "" << "" << none << none << noDevice << QStringList{"logOff"}
                                   << nothing << nothing;
        QTest::newRow("3 volume up") << 3 << "NULL" << "NULL" << "" << QByteArray("SOAD0104##") << none << noDevice
                                     << nothing << nothing << nothing;
        QTest::newRow("4 volume down") << 4 << "" << "" << "" << QByteArray("SOSU0205##") << none << noDevice
                                       << nothing << nothing << nothing;
        QTest::newRow("5 mute") << 5 << "" << "" << "" << QByteArray("SOMU0306##") << none << noDevice << nothing
                                << nothing << nothing;
        QTest::newRow("6 program") << 6 << "/opt/show/run" << "-full screen" << ""
                                   << utf8("PROG0007/opt/show/run" + kMale + "-full screen") << none << noDevice
                                   << nothing << nothing << nothing;
        // The argument has non-ASCII characters and a space; the expectation is UTF-8 encoded so
        // both must arrive unchanged.
        QTest::newRow("7 video, player exists") << 7 << "%app/player" << "/media/展厅 clip.mp4" << "" << none
                                                << utf8(QStringLiteral("VIDEO001##/media/展厅 clip.mp4")) << noDevice
                                                << nothing << nothing << nothing;
        // A player path to a file that does not exist, or no path at all, sends nothing on any
        // channel.
        QTest::newRow("7 video, player missing") << 7 << "%app/no-player" << "/media/a.mp4" << "" << none << none
                                                 << noDevice << nothing << nothing << nothing;
        QTest::newRow("7 video, no player") << 7 << "" << "/media/a.mp4" << "" << none << none << noDevice
                                            << nothing << nothing << nothing;
        QTest::newRow("8 presentation") << 8 << "%app/player" << "/ppt/a.pptx" << ""
                                        << utf8("PROG0006%app/player" + kMale + "/ppt/a.pptx") << none << noDevice
                                        << nothing << nothing << nothing;
        QTest::newRow("8 presentation, program missing") << 8 << "%app/none" << "/ppt/a.pptx" << "" << none << none
                                                         << noDevice << nothing << nothing << nothing;
        // The "/ignored/" argument does not appear in the expected record: the picture folder from
        // the environment is sent instead.
        QTest::newRow("9 pictures, absolute folder") << 9 << "NULL" << "/ignored/" << "/srv/pictures"
                                                     << utf8("PROG0001" + kMale + "/srv/pictures") << none
                                                     << noDevice << nothing << nothing << nothing;
        // The relative folder "Picture" is expected as "%app/Picture", which everyType expands, so
        // relative folders are resolved against the app path.
        QTest::newRow("10 next picture (PINE0210##), relative folder")
            << 10 << "NULL" << "/ignored/" << "Picture" << utf8("PROG0002" + kMale + "%app/Picture") << none
            << noDevice << nothing << nothing << nothing;
        QTest::newRow("11 previous picture") << 11 << "" << "" << "/srv/pictures"
                                             << utf8("PROG0003" + kMale + "/srv/pictures") << none << noDevice
                                             << nothing << nothing << nothing;
        QTest::newRow("12 close pictures") << 12 << "" << "" << "/srv/pictures"
                                           << utf8("PROG0004" + kMale + "/srv/pictures") << none << noDevice
                                           << nothing << nothing << nothing;
        // Both commands set on m_forward reach the device, FWD1 before FWD3.
        QTest::newRow("13 forward") << 13 << "NULL" << "NULL" << "" << none << none
                                    << QList<QByteArray>{"FWD1", "FWD3"} << nothing << nothing << nothing;
        QTest::newRow("14 mouse") << 14 << "" << "" << ""
                                  << QByteArray::fromHex("50524F4730303041E29982" "31E29980313030E29980323030")
                                  << none << noDevice << nothing << nothing << nothing;
        QTest::newRow("15 keyboard") << 15 << "" << "" << ""
                                     << utf8("PROG0009" + kMale + "17" + kFemale + "18" + kFemale + "65") << none
                                     << noDevice << nothing << nothing << nothing;
        // From a forward-slash path only the file name goes to the killer; the backslash row shows
        // such a path is passed whole.
        QTest::newRow("16 close program") << 16 << "D:/tools/player/Player.exe" << "NULL" << "" << none << none
                                          << noDevice << nothing << QStringList{"Player.exe"} << nothing;
        QTest::newRow("16 backslash path used whole") << 16 << "D:\\tools\\Player.exe" << "NULL" << "" << none
                                                      << none << noDevice << nothing
                                                      << QStringList{"D:\\tools\\Player.exe"} << nothing;
        // With the mask at 0 from init(), the target is Multimedia plus the archive's base name,
        // "show".
        QTest::newRow("17 unpack") << 17 << "/opt/winrar/WinRAR" << "%app/RAR/show.zip" << "" << none << none
                                   << noDevice << nothing << nothing
                                   << QStringList{"/opt/winrar/WinRAR|%app/RAR/show.zip|%app/Multimedia/show"};
        QTest::newRow("18 unknown type") << 18 << "" << "" << "" << none << none << noDevice << nothing << nothing
                                         << nothing;
    }

    // The button is built from the row's type, given the row's paths and the shared devices, and
    // clicked once; every channel is then compared, including those that must stay empty.
    void everyType()
    {
        QFETCH(int, type);
        QFETCH(QString, exePath);
        QFETCH(QString, argument);
        QFETCH(QString, picture);
        QFETCH(QByteArray, lumivar);
        QFETCH(QByteArray, video);
        QFETCH(QList<QByteArray>, device);
        QFETCH(QStringList, power);
        QFETCH(QStringList, killed);
        QFETCH(QStringList, unpacked);
        // Only rows that name a picture folder override the one init() set.
        if (!picture.isEmpty())
            m_env->setPicture(picture);
        // Expected unpack strings hold "%app" and are expanded here, before the comparison.
        for (QString& text : unpacked)
            text = app(text);

        Vesk_Button button(type);
        // The name is checked against the static typeName before the click, so a wrong type fails
        // before any send is examined.
        QCOMPARE(button.getType_name(), Vesk_Button::typeName(type));
        button.setExe_path(app(exePath));
        button.setArgument(app(argument));
        button.setMouse(&m_mouse);
        button.setKeyboad(&m_keyboad);
        button.setForward(&m_forward);
        button.On_button_clicked();

        // One datagram is waited for only where one is expected; a count of 0 checks that nothing
        // is queued. The expected bytes are decoded, passed through app() so the "%app" in row 10
        // expands, and encoded again.
        QCOMPARE(waitForDatagrams(&m_lumivar, lumivar.isEmpty() ? 0 : 1),
                 lumivar.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{app(QString::fromUtf8(lumivar)).toUtf8()});
        QCOMPARE(waitForDatagrams(&m_video, video.isEmpty() ? 0 : 1),
                 video.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{video});
        QCOMPARE(waitForDatagrams(&m_device, device.size()), device);
        QCOMPARE(m_power.calls(), power);
        QCOMPARE(m_killer.names(), killed);
        QCOMPARE(unpackRequests(), unpacked);
    }

    // Type numbers outside 0 to 17, above or below, give an empty QString.
    void typeNames()
    {
        QCOMPARE(Vesk_Button::typeName(0), QStringLiteral("System close"));
        QCOMPARE(Vesk_Button::typeName(2), QStringLiteral("close all light"));
        QCOMPARE(Vesk_Button::typeName(15), QStringLiteral("Virtual Keyboad"));
        QCOMPARE(Vesk_Button::typeName(17), QStringLiteral("WinRAR X"));
        QCOMPARE(Vesk_Button::typeName(18), QString());
        QCOMPARE(Vesk_Button::typeName(-1), QString());
    }

    // The forward linked to an operation's code goes out before the operation itself; a forward
    // operation sends only its own record.
    void linkedForwardGoesFirst()
    {
        // The linked forward's port is the Lumivar listener's, so its "LINKED" lands on the same
        // socket as the operation's own record and one list shows their order.
        auto linked = udpForward(QStringLiteral("LINKED"), M_Forward::Interaction);
        linked->setUdpPort(Vesk_Button::kLumivarPort);
        // The map holds a raw pointer. The guard, declared after `linked`, runs first at scope
        // end, so the entry is removed before the forward is destroyed.
        m_env->linkedForwards()->insert(QStringLiteral("SOAD0104##"), linked.get());
        auto unlink = qScopeGuard([this] { m_env->linkedForwards()->remove(QStringLiteral("SOAD0104##")); });

        Vesk_Button volumeUp(CataloguePlan::VolumeUp);
        volumeUp.setCmd_ascii(QStringLiteral("SOAD0104##"));
        volumeUp.On_button_clicked();
        // A second click shows the linked forward goes before every send, not only the first.
        volumeUp.On_button_clicked();
        QCOMPARE(waitForDatagrams(&m_lumivar, 4),
                 (QList<QByteArray>{"LINKED", "SOAD0104##", "LINKED", "SOAD0104##"}));

        // The link for "SOAD0104##" is still present here, yet the forward type sends only "OWN"
        // and nothing reaches Lumivar.
        auto own = udpForward(QStringLiteral("OWN"));
        Vesk_Button forward(CataloguePlan::ForwardCmd);
        forward.setCmd_ascii(QStringLiteral("SOAD0104##"));
        forward.setForward(own.get());
        forward.On_button_clicked();
        QCOMPARE(waitForDatagrams(&m_device, 1), QList<QByteArray>{"OWN"});
        QCOMPARE(waitForDatagrams(&m_lumivar, 0), QList<QByteArray>{});
    }

    // A slave switches its own devices off (the close-hall rows, in list order) before its PC
    // goes down; the host only powers off.
    void systemCloseOnSlaveSendsTheCloseHallRowsFirst()
    {
        for (const QString& command : {QStringLiteral("CLOSE-A"), QStringLiteral("CLOSE-B")}) {
            auto row = udpForward(command, M_Forward::BeforeClosing);
            // insertForward's result is checked to be positive for each of the two rows.
            QVERIFY(m_env->sql()->insertForward(row.get()) > 0);
        }
        // loadConfig re-reads the table so the close-hall snapshot includes the new rows; the
        // cleanup guard rebuilds the table and reloads so later tests see none.
        m_env->loadConfig();
        QCOMPARE(m_env->closeAllForwardsSnapshot().size(), 2);
        auto cleanup = qScopeGuard([this] {
            m_env->sql()->recreateForwardTable();
            m_env->loadConfig();
        });

        // What the devices had received when the power-off was asked for.
        QList<QByteArray> atPowerOff;
        // The slot runs when the power recorder is called and stores what the device had received
        // at that moment, which shows the rows went out before the power-off, not merely at some
        // point.
        auto watch = connect(&m_power, &RecordingPower::called, this,
                             [&] { atPowerOff = waitForDatagrams(&m_device, 0); });
        auto unwatch = qScopeGuard([watch] { disconnect(watch); });

        m_env->setIS_SLAVE_MODEL(true);
        Vesk_Button(CataloguePlan::SystemClose).On_button_clicked();
        QCOMPARE(m_power.calls(), QStringList{QStringLiteral("powerOff")});
        QCOMPARE(atPowerOff, (QList<QByteArray>{"CLOSE-A", "CLOSE-B"}));

        // On the host the slot runs again and overwrites atPowerOff; the empty result shows
        // nothing reached the device before the power-off.
        m_power.clear();
        m_env->setIS_SLAVE_MODEL(false);
        Vesk_Button(CataloguePlan::SystemClose).On_button_clicked();
        QCOMPARE(m_power.calls(), QStringList{QStringLiteral("powerOff")});
        QCOMPARE(atPowerOff, QList<QByteArray>{});
    }

    // Mask bits 0x4, 0x8 and 0x10 pair with programs 1, 2 and 3. The target is the folder of the
    // first enabled program when that folder's name equals the archive's base name, compared with
    // case; with mask 0 it is Multimedia plus the base name. An empty target means no request.
    void unpackTargets_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("target");
        const QString show = QStringLiteral("%app/apps/show/show.exe");
        const QString other = QStringLiteral("%app/apps/other/other.exe");
        QTest::newRow("program folder named like the archive") << 0x4 << QStringList{show, "", ""}
                                                               << "%app/RAR/show.zip" << "%app/apps/show";
        QTest::newRow("another name runs nothing") << 0x4 << QStringList{show, "", ""} << "%app/RAR/other.zip" << "";
        QTest::newRow("only the first program counts") << (0x4 | 0x8) << QStringList{show, other, ""}
                                                       << "%app/RAR/other.zip" << "";
        QTest::newRow("program 3 alone") << 0x10 << QStringList{"", "", other} << "%app/RAR/other.rar"
                                         << "%app/apps/other";
        QTest::newRow("names compare with case") << 0x4 << QStringList{show, "", ""} << "%app/RAR/Show.zip" << "";
        QTest::newRow("program without folder") << 0x4 << QStringList{"show.exe", "", ""} << "%app/RAR/show.zip"
                                                << "";
        QTest::newRow("no program: Multimedia folder, created") << 0 << QStringList{show, other, ""}
                                                                << "%app/RAR/intro.rar" << "%app/Multimedia/intro";
    }

    void unpackTargets()
    {
        QFETCH(int, mask);
        QFETCH(QStringList, programs);
        QFETCH(QString, archive);
        QFETCH(QString, target);
        // Multimedia is removed first so the isDir check at the end shows this click created it.
        QDir(app(QStringLiteral("%app/Multimedia"))).removeRecursively();
        // Empty program paths contain no "%app" and pass through app() unchanged.
        m_env->setExecute_file_path_01(app(programs.at(0)));
        m_env->setExecute_file_path_02(app(programs.at(1)));
        m_env->setExecute_file_path_03(app(programs.at(2)));
        m_env->setValidityMask(mask);

        Vesk_Button unpack(CataloguePlan::WinRarX);
        unpack.setExe_path(QStringLiteral("/opt/winrar/WinRAR"));
        unpack.setArgument(app(archive));
        unpack.On_button_clicked();
        if (target.isEmpty()) {
            QCOMPARE(unpackRequests(), QStringList{});
        } else {
            QCOMPARE(unpackRequests(), QStringList{QStringLiteral("/opt/winrar/WinRAR|") + app(archive) + "|"
                                                   + app(target)});
        }
        // Only rows with mask 0 check folder creation; each of them has a target.
        if (mask == 0)
            QVERIFY(QFileInfo(app(target)).isDir());
    }
};

// Runs the tests with a non-GUI application object. The moc include after it is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestOperations)
#include "tst_operations.moc"
