// The shared record maps in host mode: switches by sn, terminals by address, the hall forward
// lists, a reload after the switch table is replaced, and snapshots for other threads.
#include "captured_warnings.h"
#include "heap_in_use.h"
#include "ipv4text.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_switch.h"
#include "m_terminal.h"
#include "manager_center_control.pb.h"
#include "sysenvironment.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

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
        const TerminalRecords terminals = m_env->terminalsSnapshot();
        QCOMPARE(terminals.keys(), (QList<quint32>{0xC0A80114, 0xC0A80115}));
        QCOMPARE(terminals.value(0xC0A80114)->terminalName(), QStringLiteral("same address"));
        // The row without an address has no key; the lists of terminals still hold it, first.
        const TerminalList listed = m_env->terminalListSnapshot();
        QCOMPARE(listed.size(), 3);
        QCOMPARE(listed.first()->terminalName(), QStringLiteral("no address"));
        for (const QSharedPointer<M_Terminal>& terminal : listed) {
            QVERIFY(!terminal->isOnline());
            QVERIFY(!terminal->isActivate());
            QCOMPARE(terminal->statusName(), QStringLiteral("状态未知"));
        }
        QVERIFY(g_lines.contains(QStringLiteral("注册终端数是：3")));
    }

    // Rows whose address text is no address used to share key 0, so the last of them displaced
    // the others. Now each stays (beside the map), named in a warning of its own, and no sound row
    // is lost; two sound rows of one address still leave the later one.
    void rowsWithoutAnAddressDisplaceNoRow()
    {
        struct Row
        {
            const char* name;
            const char* address;
        };
        const Row sound[] = {{"a", "10.77.0.1"},   {"b", "10.77.0.2"},    {"c", " 10.77.0.3 "}, {"d", "10.77.0.011"},
                             {"e", "192.168.1.9"}, {"f", "172.16.0.1"},   {"g", "9.9.9.9"},     {"h", "10.77.0.250"}};
        const Row unreadable[] = {{"typo", "10.77.0"}, {"blank", ""}, {"name", "pc-3"}, {"zero", "0.0.0.0"}};
        protobuf_Data::Terminal_Config1 table;
        quint32 sn = 0;
        // The unreadable rows are spread between the sound ones.
        for (int i = 0; i < 8; ++i) {
            const Row* rows[] = {&sound[i], i % 2 == 1 ? &unreadable[i / 2] : nullptr};
            for (const Row* row : rows) {
                if (!row)
                    continue;
                protobuf_Data::Terminal_Config* config = table.add_terminal_array();
                config->set_sn(++sn);
                config->set_terminal_name(row->name);
                config->set_ipv4_adress(row->address);
            }
        }
        QVERIFY(Helper_Sql::instance()->replaceTerminalTable(table));
        QStringList warnings;
        {
            CapturedWarnings captured;
            m_env->reloadTerminalMap();
            warnings = captured.warnings();
        }

        const TerminalRecords map = m_env->terminalsSnapshot();
        QCOMPARE(map.size(), 8);
        for (const Row& row : sound) {
            quint32 number = 0;
            QVERIFY(Ipv4Text::parseDecimal(QString::fromLatin1(row.address), &number));
            QVERIFY2(map.contains(number), row.address);
            QCOMPARE(map.value(number)->terminalName(), QString::fromLatin1(row.name));
        }
        QVERIFY(!map.contains(0));
        QCOMPARE(warnings.size(), 4);
        for (const Row& row : unreadable) {
            const QStringList named = warnings.filter(QString::fromLatin1(row.name));
            QVERIFY2(named.size() == 1, row.name);
        }
        const TerminalList listed = m_env->terminalListSnapshot();
        QCOMPARE(listed.size(), 12);
        QStringList firstNames;
        for (int i = 0; i < 4; ++i)
            firstNames << listed.at(i)->terminalName();
        QCOMPARE(firstNames, (QStringList{"typo", "blank", "name", "zero"}));
        for (const QSharedPointer<M_Terminal>& terminal : listed)
            QVERIFY(terminal->isRegistered());
    }

    void switchesBySn()
    {
        const SwitchRecords switches = m_env->switchesSnapshot();
        QCOMPARE(switches.keys(), (QList<int>{1, 2}));
        QCOMPARE(switches.value(2)->switchName(), QStringLiteral("灯2"));
        QCOMPARE(m_env->switches()->size(), 2);
    }

    void hallForwardLists()
    {
        QStringList open;
        for (const QSharedPointer<M_Forward>& item : qAsConst(*m_env->openAllForwards()))
            open << item->forwardName();
        QStringList close;
        for (const QSharedPointer<M_Forward>& item : qAsConst(*m_env->closeAllForwards()))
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
        const SwitchRecords before = m_env->switchesSnapshot();
        M_Switch only;
        only.setSwitchName(QStringLiteral("新开关"));
        QVERIFY(Helper_Sql::instance()->replaceSwitches(QList<M_Switch*>{&only}));
        QTRY_COMPARE(m_env->switchesSnapshot().size(), 1);
        QCOMPARE(m_env->switchesSnapshot().first()->switchName(), QStringLiteral("新开关"));
        // Pointers taken before the reload are still valid.
        QCOMPARE(before.value(1)->switchName(), QStringLiteral("灯1"));
    }

    // Terminal backups replace the terminal map again and again (and switch backups and reloads
    // the other record lists) while another thread reads status lists and closing-hall lists
    // from snapshots: a snapshot's records stay alive while it is held, and replaced records are
    // freed once no snapshot holds them, so the heap stays flat.
    void replacedRecordsLiveAsLongAsTheirLastReader()
    {
        Helper_Sql* sql = Helper_Sql::instance();
        protobuf_Data::Terminal_Config1 table;
        for (int i = 0; i < 20; ++i) {
            protobuf_Data::Terminal_Config* row = table.add_terminal_array();
            row->set_sn(quint32(i + 1));
            row->set_terminal_name(QStringLiteral("展台%1").arg(i).toStdString());
            row->set_ipv4_adress(QStringLiteral("192.168.5.%1").arg(i + 1).toStdString());
            row->set_proto_multimedia_control(std::string(4096, char('a' + i)));
        }
        M_Switch lamp;
        lamp.setSwitchName(QStringLiteral("灯"));
        lamp.setRemark(QString(512, QLatin1Char('r')));

        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> wrongReads{0};
        std::unique_ptr<QThread> reader(QThread::create([&] {
            while (!stop.load()) {
                for (const auto& terminal : m_env->terminalsSnapshot()) {
                    const QByteArray hello = terminal->protoMultimediaControl();
                    if (terminal->terminalName().isEmpty() || (!hello.isEmpty() && hello.count(hello.at(0)) != 4096))
                        ++wrongReads;
                }
                for (const auto& item : m_env->switchesSnapshot()) {
                    if (item->switchName().isEmpty())
                        ++wrongReads;
                }
                for (const auto& forward : m_env->closeAllForwardsSnapshot()) {
                    if (forward->forwardName().isEmpty())
                        ++wrongReads;
                }
                ++reads;
            }
        }));
        reader->start();
        auto stopReader = qScopeGuard([&] {
            stop = true;
            reader->wait();
        });

        constexpr int kRounds = 1000;
        constexpr int kWarmUp = 100;
        size_t warm = 0;
        for (int round = 1; round <= kRounds; ++round) {
            QVERIFY(sql->replaceTerminalTable(table));
            m_env->reloadTerminalMap();
            if (round % 10 == 0) {
                QVERIFY(sql->replaceSwitches(QList<M_Switch*>{&lamp}));
                m_env->loadConfig();
            }
            if (round == kWarmUp)
                warm = testheap::heapInUse();
        }
        // Measured as at warm-up, with the reader still running: a thread's end moves the count.
        const size_t end = testheap::heapInUse();
        stopReader.dismiss();
        stop = true;
        QVERIFY(reader->wait(60000));
        QVERIFY(reads.load() > 0);
        QCOMPARE(wrongReads.load(), 0);
        // Kept records would add about 80 KiB a round.
        QVERIFY2(end < warm + 4 * 1024 * 1024,
                 qPrintable(QStringLiteral("heap grew from %1 to %2 bytes").arg(warm).arg(end)));
        QCOMPARE(m_env->terminalsSnapshot().size(), 20);
    }
};

QTEST_GUILESS_MAIN(TestRecordMaps)
#include "tst_record_maps.moc"
