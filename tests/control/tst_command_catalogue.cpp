// The host's catalogue built at start-up and the dispatcher over it, on a real database, with the
// power recorder and listeners on loopback.
#include "catalogueplan.h"
#include "command_hub.h"
#include "hall_control.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_mouse.h"
#include "powercontrol.h"
#include "schedule_fixture.h"
#include "sysenvironment.h"
#include "vesk_button.h"

#include <QtTest>

#include <memory>

using schedulefixture::UdpSink;

namespace {

// Builds the catalogue key for a code in upper case, the only spelling the dispatcher acts on: the
// lower-case key in dispatchRunsTheOperationOfItsUpperCaseKey runs nothing.
QString upperKey(const char* code)
{
    return CataloguePlan::key(QLatin1String(code), CataloguePlan::KeyCase::Upper);
}

}  // namespace

// One fixture serves every test. The environment is set up once in a temporary directory. A
// recording power control stands in so power commands can be checked. init() empties the tables
// before each test.
class TestCommandCatalogue : public QObject
{
    Q_OBJECT
private:
    // Holds the database and the dummy program for the whole run, so it must outlive m_env's use
    // of its path.
    QTemporaryDir m_dir;
    SysEnvironment* m_env = nullptr;
    // Installed through PowerControl::install, so power operations from the catalogue land in its
    // calls() list; init() clears it between tests.
    RecordingPower m_power;
    // Held by pointer so it can be built after m_env->init() and destroyed in cleanupTestCase
    // before the power recorder is uninstalled.
    std::unique_ptr<HallControl> m_control;

    Helper_Sql* sql() { return m_env->sql(); }

    // Points the row at loopback and uses the name as the forwarded command, so a UdpSink on
    // udpPort receives the name as its datagram. The callers treat a result above zero as success.
    int addForward(const QString& name, int bits, const QString& receive, quint16 udpPort)
    {
        M_Forward row;
        row.setForwardName(name);
        row.setFunctionNumber(bits);
        row.setReceiveAsciiCmd(receive);
        row.setUdpAddress(QStringLiteral("127.0.0.1"));
        row.setUdpPort(udpPort);
        row.setForwardCmd(name);
        return sql()->insertForward(&row);
    }

    // The keys come back in QMap order, that is sorted, not in the order the build added them.
    QStringList catalogueKeys() { return m_env->commandCatalogue()->keys(); }

private slots:
    // Order matters: HallControl is given m_env, so the environment and the power recorder are
    // ready before it is built.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        PowerControl::install(&m_power);
        m_control = std::make_unique<HallControl>(m_env);
    }

    // Undone in reverse: HallControl goes before the recorder it may call is uninstalled.
    void cleanupTestCase()
    {
        m_control.reset();
        PowerControl::install(nullptr);
    }

    // Every test starts in slave mode, with empty forward, keyboard and mouse tables, no second
    // program path and an empty power log; tests that need another state set it themselves.
    void init()
    {
        QVERIFY(sql()->recreateForwardTable());
        QVERIFY(sql()->recreateKeyboadTable());
        QVERIFY(sql()->recreateMouseTable());
        m_env->setIS_SLAVE_MODEL(true);
        m_env->setExecute_file_path_02(QString());
        m_power.clear();
    }

    // With nothing in the database, Refresh_button leaves only the built-in entries. The ids
    // 3,1,2,4,6,5 show that key order differs from the ids.
    void emptyCatalogueIsTheSixFixedEntriesInKeyOrder()
    {
        m_env->Refresh_button();
        const QStringList codes{"OPLO0303##", "OPOF0101##", "OPRE0202##", "SOAD0104##", "SOMU0306##", "SOSU0205##"};
        const QStringList ids{"3", "1", "2", "4", "6", "5"};
        QStringList expectedKeys;
        for (const QString& code : codes)
            expectedKeys << CataloguePlan::key(code, CataloguePlan::KeyCase::Upper);
        QCOMPARE(catalogueKeys(), expectedKeys);
        QCOMPARE(m_env->catalogueCount(), 6);

        int i = 0;
        // Iterating the QMap visits values in key order, so index i lines each button up with
        // codes and expectedKeys.
        for (Vesk_Button* button : qAsConst(*m_env->commandCatalogue())) {
            QCOMPARE(button->getCmd_ascii(), codes.at(i));
            QCOMPARE(button->getCmd_hex(), expectedKeys.at(i));
            QCOMPARE(button->getButton_id(), ids.at(i));
            QCOMPARE(button->getArgument(), QStringLiteral("NULL"));
            ++i;
        }
        // value() gives null for a missing key, so this line also proves the key exists before it
        // is dereferenced.
        Vesk_Button* logOff = m_env->commandCatalogue()->value(upperKey("OPLO0303##"));
        QCOMPARE(logOff->getType(), 2);
        QCOMPARE(logOff->getType_name(), QStringLiteral("close all light"));
        QCOMPARE(logOff->getName(), QStringLiteral("系统注销"));
        QCOMPARE(logOff->getExe_path(), QStringLiteral("C:\\WINDOWS\\system32\\shutdown.exe"));
        // Entries without a program carry the text "NULL", not an empty path.
        QCOMPARE(m_env->commandCatalogue()->value(upperKey("SOAD0104##"))->getExe_path(), QStringLiteral("NULL"));
    }

    // The second program path must name an existing file, so an empty one is created first. The
    // six fixed entries plus two program entries, one listed forward and one mouse row make 10.
    void generatedEntriesCarryTheirRecordsAndMask()
    {
        const QString program = m_dir.path() + QStringLiteral("/two.exe");
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        m_env->setExecute_file_path_02(program);
        QVERIFY(addForward(QStringLiteral("linked"), M_Forward::Interaction, QStringLiteral("SOAD0104##"), 9) > 0);
        QVERIFY(addForward(QStringLiteral("listed"), M_Forward::Udp, QString(), 9) > 0);
        M_Mouse mouse;
        mouse.setRemarks(QStringLiteral("点击"));
        QVERIFY(sql()->insertMouse(&mouse));

        m_env->Refresh_button();
        QMap<QString, Vesk_Button*>* catalogue = m_env->commandCatalogue();
        QCOMPARE(m_env->catalogueCount(), 10);
        QCOMPARE(catalogue->size(), 10);
        Vesk_Button* start = catalogue->value(upperKey("PRST0309##"));
        QVERIFY(start);
        QCOMPARE(start->getButton_id(), QStringLiteral("7"));
        QCOMPARE(start->getExe_path(), program);
        QCOMPARE(catalogue->value(upperKey("PRCL040A##"))->getButton_id(), QStringLiteral("8"));
        // Bit 0x8 of the validity mask is set once the program path and rows above are in place.
        QVERIFY(m_env->validityMask() & 0x8);

        // The interaction row stays out of the catalogue: only the listed row is filed, under
        // FORW0001, and FORW0000 is absent.
        Vesk_Button* forward = catalogue->value(upperKey("FORW0001##"));
        QVERIFY(forward);
        QCOMPARE(forward->getForward()->forwardName(), QStringLiteral("listed"));
        QVERIFY(!catalogue->contains(upperKey("FORW0000##")));
        QCOMPARE(m_env->linkedForwards()->keys(), QStringList{"SOAD0104##"});
        QCOMPARE(m_env->linkedForwards()->value(QStringLiteral("SOAD0104##"))->forwardName(), QStringLiteral("linked"));

        // Looked up by a literal key, not upperKey. The mouse entry's ASCII code has no end mark,
        // and its name is taken from the row's remarks.
        Vesk_Button* click = catalogue->value(QStringLiteral("4D4F555330303030"));
        QVERIFY(click);
        QCOMPARE(click->getCmd_ascii(), QStringLiteral("MOUS0000"));
        QCOMPARE(click->getName(), QStringLiteral("点击"));
        QCOMPARE(click->getMouse()->remarks(), QStringLiteral("点击"));
    }

    // Only a slave sends rows marked AfterOpening during the build. The Interaction bit files the
    // row under its receive code in linkedForwards instead of the catalogue. A row without
    // AfterOpening is not sent.
    void slaveSendsItsAfterOpeningRowsDuringTheBuild_data()
    {
        QTest::addColumn<bool>("slave");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("linked");
        QTest::newRow("slave") << true << (M_Forward::Udp | M_Forward::AfterOpening) << true << false;
        QTest::newRow("host") << false << (M_Forward::Udp | M_Forward::AfterOpening) << false << false;
        QTest::newRow("slave, interaction row: sent and linked")
            << true << (M_Forward::Udp | M_Forward::AfterOpening | M_Forward::Interaction) << true << true;
        QTest::newRow("host, interaction row: linked only")
            << false << (M_Forward::Udp | M_Forward::AfterOpening | M_Forward::Interaction) << false << true;
        QTest::newRow("slave, row without the bit") << true << int(M_Forward::Udp) << false << false;
    }

    void slaveSendsItsAfterOpeningRowsDuringTheBuild()
    {
        QFETCH(bool, slave);
        QFETCH(int, bits);
        QFETCH(bool, sent);
        QFETCH(bool, linked);
        // Bound to a free loopback port; the forward row targets that port, so each row has a
        // listener of its own.
        UdpSink device;
        QVERIFY(device.isBound());
        QVERIFY(addForward(QStringLiteral("projector-on"), bits, QStringLiteral("OPOF0101##"), device.port()) > 0);
        m_env->setIS_SLAVE_MODEL(slave);

        m_env->Refresh_button();
        QCOMPARE(device.drain(), sent ? QList<QByteArray>{"projector-on"} : QList<QByteArray>());
        QCOMPARE(m_env->linkedForwards()->contains(QStringLiteral("OPOF0101##")), linked);
        // A linked row is not also filed as a catalogue forward, and an unlinked one is filed as
        // FORW0000.
        QCOMPARE(m_env->commandCatalogue()->contains(upperKey("FORW0000##")), !linked);
    }

    // Exec_Command logs the key and the entry's argument and path at debug level; ignoreMessage
    // expects both lines and keeps them out of the output.
    void dispatchRunsTheOperationOfItsUpperCaseKey()
    {
        m_env->Refresh_button();
        QTest::ignoreMessage(QtDebugMsg, "执行指令:4F504F46303130312323");
        QTest::ignoreMessage(QtDebugMsg, "执行参数:NULL===路径是===C:\\WINDOWS\\system32\\shutdown.exe");
        m_env->Exec_Command(QStringLiteral("4F504F46303130312323"));
        QCOMPARE(m_power.calls(), QStringList{"powerOff"});

        // A lower-case key, a key cut short and an empty key each match nothing, so the call list
        // stays at one.
        m_env->Exec_Command(QStringLiteral("4f504f46303130312323"));
        m_env->Exec_Command(QStringLiteral("4F504F4630313031"));
        m_env->Exec_Command(QString());
        QCOMPARE(m_power.calls(), QStringList{"powerOff"});
    }

    // The mouse key runs only without the end mark. Its datagram goes to Lumivar's port, and the
    // size check guards the hex literal. With the end mark appended, nothing is sent.
    void mouseCodeHasNoEndMark()
    {
        M_Mouse mouse;
        mouse.setMouseEvent(1);
        mouse.setPositionX(100);
        mouse.setPositionY(200);
        QVERIFY(sql()->insertMouse(&mouse));
        m_env->Refresh_button();
        UdpSink lumivar(Vesk_Button::kLumivarPort);
        QVERIFY(lumivar.isBound());

        m_env->Exec_Command(upperKey("MOUS0000"));
        const QByteArray expected = QByteArray::fromHex("50524F4730303041" "E29982" "31" "E29980" "313030" "E29980" "323030");
        QCOMPARE(expected.size(), 24);
        QCOMPARE(lumivar.drain(), QList<QByteArray>{expected});

        m_env->Exec_Command(upperKey("MOUS0000##"));
        QCOMPARE(lumivar.drain(), QList<QByteArray>());
    }

    // Rows added to HallControl's dispatch table are matched like catalogue keys: exactly, so the
    // lower-case and the differing key leave the count at one.
    void commandRowsJoinTheDispatchTable()
    {
        m_env->Refresh_button();
        int uploads = 0;
        m_control->dispatch().addRow(QStringLiteral("4D4D434D300100022323"), [&] { ++uploads; });
        m_env->Exec_Command(QStringLiteral("4D4D434D300100022323"));
        QCOMPARE(uploads, 1);
        m_env->Exec_Command(QStringLiteral("4d4d434d300100022323"));
        m_env->Exec_Command(QStringLiteral("4D4D434D300100032323"));
        QCOMPARE(uploads, 1);
    }

    // TCP 5000, the serial port and UDP 6123 hand their commands to the hub.
    void commandSourcesReachTheDispatcher()
    {
        m_env->Refresh_button();
        emit Command_Hub::instance()->Exec_Command(upperKey("OPRE0202##"));
        QCOMPARE(m_power.calls(), QStringList{"reboot"});
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCommandCatalogue)
#include "tst_command_catalogue.moc"
