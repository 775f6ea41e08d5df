// The shared record maps in host mode: switches by sn, terminals by address, the hall forward
// lists, a reload after the switch table is replaced, and snapshots for other threads.
#include "helper_sql.h"
#include "m_forward.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "manager_center_control.pb.h"
#include "sysenvironment.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

QStringList g_lines;
QtMessageHandler g_previous = nullptr;

void keepLines(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_lines << message;
    g_previous(type, context, message);
}

}  // namespace

class TestRecordMaps : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    SysEnvironment* m_env = nullptr;

    static void addTerminal(Helper_Sql* sql, quint32 sn, const char* name, const char* address)
    {
        protobuf_Data::Terminal_Config config;
        config.set_sn(sn);
        config.set_terminal_name(name);
        config.set_ipv4_adress(address);
        QVERIFY(sql->insertTerminalConfig(config));
    }
    static void addSwitch(Helper_Sql* sql, const char* name)
    {
        M_Switch item;
        item.setSwitchName(QString::fromUtf8(name));
        QVERIFY(sql->insertSwitch(&item));
    }
    static void addForward(Helper_Sql* sql, const char* name, int bits)
    {
        M_Forward item;
        item.setForwardName(QString::fromUtf8(name));
        item.setFunctionNumber(bits);
        QVERIFY(sql->insertForward(&item) > 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A database prepared by an earlier run of the host.
        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0));
        addTerminal(sql, 1, "first", "192.168.1.20");
        addTerminal(sql, 2, "same address", "192.168.1.20");
        addTerminal(sql, 3, "other", "192.168.1.21");
        addTerminal(sql, 4, "no address", "not an address");
        // Activated in an earlier run: the map starts without it all the same.
        QVERIFY(sql->newQuery().exec(QStringLiteral("update T_Terminal set is_activate=1")));
        addSwitch(sql, "灯1");
        addSwitch(sql, "灯2");
        addForward(sql, "open", 0x20);
        addForward(sql, "close", 0x40);
        addForward(sql, "both", 0x60);
        addForward(sql, "linked", 0x2);

        g_previous = qInstallMessageHandler(keepLines);
        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        qInstallMessageHandler(g_previous);
    }

    void terminalsByAddress()
    {
        QVERIFY(!m_env->getIS_SLAVE_MODEL());
        QVERIFY(m_env->hasTerminalMap());
        const QMap<quint32, M_Terminal*> terminals = m_env->terminalsSnapshot();
        QCOMPARE(terminals.keys(), (QList<quint32>{0, 0xC0A80114, 0xC0A80115}));
        QCOMPARE(terminals.value(0xC0A80114)->terminalName(), QStringLiteral("same address"));
        QCOMPARE(terminals.value(0)->terminalName(), QStringLiteral("no address"));
        for (M_Terminal* terminal : terminals) {
            QVERIFY(!terminal->isOnline());
            QVERIFY(!terminal->isActivate());
            QCOMPARE(terminal->statusName(), QStringLiteral("状态未知"));
        }
        QVERIFY(g_lines.contains(QStringLiteral("注册终端数是：3")));
    }

    void switchesBySn()
    {
        const QMap<int, M_Switch*> switches = m_env->switchesSnapshot();
        QCOMPARE(switches.keys(), (QList<int>{1, 2}));
        QCOMPARE(switches.value(2)->switchName(), QStringLiteral("灯2"));
        QCOMPARE(m_env->switches()->size(), 2);
    }

    void hallForwardLists()
    {
        QStringList open;
        for (M_Forward* item : *m_env->openAllForwards())
            open << item->forwardName();
        QStringList close;
        for (M_Forward* item : *m_env->closeAllForwards())
            close << item->forwardName();
        QCOMPARE(open, (QStringList{"open", "both"}));
        QCOMPARE(close, (QStringList{"close", "both"}));
        m_env->loadConfig();  // a reload replaces, never appends
        QCOMPARE(m_env->openAllForwards()->size(), 2);
        QCOMPARE(m_env->closeAllForwardsSnapshot().size(), 2);
        QCOMPARE(m_env->openAllForwardsSnapshot().first()->forwardName(), QStringLiteral("open"));
    }

    void replacedSwitchTableReloadsTheMap()
    {
        const QMap<int, M_Switch*> before = m_env->switchesSnapshot();
        M_Switch only;
        only.setSwitchName(QStringLiteral("新开关"));
        QVERIFY(Helper_Sql::instance()->replaceSwitches(QList<M_Switch*>{&only}));
        QTRY_COMPARE(m_env->switchesSnapshot().size(), 1);
        QCOMPARE(m_env->switchesSnapshot().first()->switchName(), QStringLiteral("新开关"));
        // Pointers taken before the reload are still valid.
        QCOMPARE(before.value(1)->switchName(), QStringLiteral("灯1"));
    }
};

QTEST_GUILESS_MAIN(TestRecordMaps)
#include "tst_record_maps.moc"
