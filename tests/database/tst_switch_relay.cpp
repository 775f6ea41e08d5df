/*
 * Checks how an M_Relay module expands into one switch record per channel and how relay rows are
 * stored and read. module26 builds a module at 485 address 26 with fixed command parts.
 * generateRelaySwitches turns the module into switches, which it keeps in switches() and also
 * inserts into T_AI_Switch, so init recreates both tables. The ZQWL variant is called through the
 * base type to show that its expansion adds nothing.
 */
#include "database_fixture.h"
#include "helper_sql.h"
#include "m_relay.h"
#include "m_relay_zqwl.h"
#include "m_switch.h"

#include <QtTest>

#include <memory>

// Test object; every slot starts with empty switch and relay tables.
class TstSwitchRelay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void expandsOneModule_data();
    void expandsOneModule();
    void expandedSwitchesAreStored();
    void channelNumbersAreDecimal();
    void noChannels_data();
    void noChannels();
    void zqwlExpandsNothing();
    void relayTableRoundTrip();

private:
    // Returns a module the caller owns: prefix AA, open 01, close 00, suffix BB, address 26 and
    // command type -3. Its channel count is left at the default of four.
    static std::unique_ptr<M_Relay> module26();
    QTemporaryDir m_dir;
};

std::unique_ptr<M_Relay> TstSwitchRelay::module26()
{
    std::unique_ptr<M_Relay> relay(new M_Relay(nullptr));
    relay->setAdress485(26);
    relay->setCmdPrefix(QStringLiteral("AA"));
    relay->setCmdOpen(QStringLiteral("01"));
    relay->setCmdClose(QStringLiteral("00"));
    relay->setCmdSuffix(QStringLiteral("BB"));
    relay->setIpComAddress(QStringLiteral("192.168.1.50"));
    relay->setPortBaudrate(502);
    relay->setCmdType(-3);
    return relay;
}

void TstSwitchRelay::initTestCase()
{
    QVERIFY(fixture::openDatabase(m_dir));
}

void TstSwitchRelay::init()
{
    // Both tables are rebuilt because expanding a module writes switch rows.
    QVERIFY(Helper_Sql::instance()->recreateSwitchTable());
    QVERIFY(Helper_Sql::instance()->recreateRelayTable());
}

// Each channel's command is built from the prefix, the address 26 written in hex as 1a, the
// channel number, the open or close code and the suffix. For example, channel 2 open gives AA + 1a
// + 2 + 01 + BB = AA1a201BB.
void TstSwitchRelay::expandsOneModule_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("open");
    QTest::addColumn<QString>("close");
    QTest::addColumn<QString>("remark");
    QTest::newRow("channel 0") << 0 << "AA1a001BB" << "AA1a000BB" << QStringLiteral("第0路电");
    QTest::newRow("channel 1") << 1 << "AA1a101BB" << "AA1a100BB" << QStringLiteral("第1路电");
    QTest::newRow("channel 2") << 2 << "AA1a201BB" << "AA1a200BB" << QStringLiteral("第2路电");
    QTest::newRow("channel 3") << 3 << "AA1a301BB" << "AA1a300BB" << QStringLiteral("第3路电");
}

void TstSwitchRelay::expandsOneModule()
{
    QFETCH(int, channel);
    QFETCH(QString, open);
    QFETCH(QString, close);
    QFETCH(QString, remark);
    auto relay = module26();
    QCOMPARE(relay->switchNumber(), 4); // a new record has four channels
    relay->generateRelaySwitches();
    QCOMPARE(relay->switches().size(), 4);

    const M_Switch* item = relay->switches().at(channel);
    // Switch keys are the channel plus one, so channel 0 is sn 1.
    QCOMPARE(item->sn(), channel + 1);
    QCOMPARE(item->cmdOpen(), open);
    QCOMPARE(item->cmdClose(), close);
    QCOMPARE(item->remark(), remark);
    // Name, type and area are the same for every channel, and the function number carries the
    // module's cmdType, -3.
    QCOMPARE(item->switchName(), QStringLiteral("电脑开关"));
    QCOMPARE(item->switchType(), 1);
    QCOMPARE(item->ipComAddress(), QStringLiteral("192.168.1.50"));
    QCOMPARE(item->portBaudrate(), 502);
    QCOMPARE(item->areaName(), QStringLiteral("展区1"));
    QCOMPARE(item->functionNumber(), qint64(-3));
    QCOMPARE(item->isOpen(), false);
}

void TstSwitchRelay::expandedSwitchesAreStored()
{
    auto relay = module26();
    relay->generateRelaySwitches();
    const QList<M_Switch*> stored = Helper_Sql::instance()->selectSwitches();
    QCOMPARE(stored.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(stored.at(i)->sn(), i + 1);
        QCOMPARE(stored.at(i)->cmdOpen(), relay->switches().at(i)->cmdOpen());
        QCOMPARE(stored.at(i)->remark(), relay->switches().at(i)->remark());
    }
    qDeleteAll(stored);

    // Expanding again inserts the channels again.
    relay->generateRelaySwitches();
    // The list grows to eight and the table holds both copies; the earlier channels are not
    // replaced.
    QCOMPARE(relay->switches().size(), 8);
    QCOMPARE(fixture::rowCount(QStringLiteral("T_AI_Switch")), 8);
}

// With 13 channels, channel 12 is written in decimal as 12, giving AA1a1201BB, while the address
// stays in hex.
void TstSwitchRelay::channelNumbersAreDecimal()
{
    auto relay = module26();
    relay->setSwitchNumber(13);
    relay->generateRelaySwitches();
    QCOMPARE(relay->switches().size(), 13);
    QCOMPARE(relay->switches().at(12)->cmdOpen(), QStringLiteral("AA1a1201BB"));
    QCOMPARE(relay->switches().at(12)->remark(), QStringLiteral("第12路电"));
}

// Zero and negative channel counts must produce neither switches nor rows.
void TstSwitchRelay::noChannels_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -2;
}

void TstSwitchRelay::noChannels()
{
    QFETCH(int, count);
    auto relay = module26();
    relay->setSwitchNumber(count);
    relay->generateRelaySwitches();
    QVERIFY(relay->switches().isEmpty());
    QCOMPARE(fixture::rowCount(QStringLiteral("T_AI_Switch")), 0);
}

void TstSwitchRelay::zqwlExpandsNothing()
{
    M_Relay_ZQWL relay;
    relay.setAdress485(26);
    // Called through an M_Relay pointer, the way code holding modules by their base type would
    // call it.
    M_Relay* base = &relay;
    base->generateRelaySwitches();
    QVERIFY(relay.switches().isEmpty());
    QCOMPARE(fixture::rowCount(QStringLiteral("T_AI_Switch")), 0);
}

void TstSwitchRelay::relayTableRoundTrip()
{
    Helper_Sql* sql = Helper_Sql::instance();
    auto relay = module26();
    // The 50 is replaced by the key the table assigns, 1.
    relay->setSn(50);
    relay->setRelayTypeCode(2);
    relay->setRelayTypeName(QStringLiteral("八路继电器"));
    relay->setCmdAllOpen(QStringLiteral("FF"));
    relay->setCmdAllClose(QStringLiteral("EE"));
    QVERIFY(sql->insertRelay(relay.get()));
    QCOMPARE(relay->sn(), 1);

    // The changed channel count must persist through updateRelay, so the reload reads 8.
    relay->setSwitchNumber(8);
    QVERIFY(sql->updateRelay(relay.get()));
    QList<M_Relay*> loaded = sql->selectRelays();
    QCOMPARE(loaded.size(), 1);
    const M_Relay* back = loaded.first();
    QCOMPARE(back->sn(), 1);
    QCOMPARE(back->relayTypeCode(), 2);
    QCOMPARE(back->relayTypeName(), QStringLiteral("八路继电器"));
    QCOMPARE(back->cmdPrefix(), QStringLiteral("AA"));
    QCOMPARE(back->cmdSuffix(), QStringLiteral("BB"));
    QCOMPARE(back->adress485(), 26);
    QCOMPARE(back->cmdOpen(), QStringLiteral("01"));
    QCOMPARE(back->cmdClose(), QStringLiteral("00"));
    QCOMPARE(back->cmdAllOpen(), QStringLiteral("FF"));
    QCOMPARE(back->cmdAllClose(), QStringLiteral("EE"));
    QCOMPARE(back->switchNumber(), 8);
    QCOMPARE(back->cmdType(), -3);
    QCOMPARE(back->ipComAddress(), QStringLiteral("192.168.1.50"));
    QCOMPARE(back->portBaudrate(), 502);
    qDeleteAll(loaded);

    // Deletes by the assigned key, 1, leaving the table empty.
    QVERIFY(sql->deleteRelay(1));
    loaded = sql->selectRelays();
    QVERIFY(loaded.isEmpty());
}

QTEST_GUILESS_MAIN(TstSwitchRelay)
#include "tst_switch_relay.moc"
