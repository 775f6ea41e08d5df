// A host and a slave whose master address cannot be reached, as a host on a new database with
// nothing at its center_control_Ipv4, or a slave whose host is off for a weekend: the real
// program on PCs of a test LAN, the master's PC refusing the connection (nothing listens on 7123)
// or out of reach (its cable pulled), for 30 minutes scaled down with the report span (10 minutes
// made 20 s). The link says so once, then at most once a span with the count of tries, and once
// more when the master comes up; the lines of each failed try are left out. The hello it kept
// meanwhile is answered then, and the backup its answer asks for follows.
#include "hall_box_fixture.h"
#include "master_in_pc.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

using hallbox::QuorvanePc;

namespace {

constexpr quint32 kHello = 0x30010001;
constexpr quint32 kUploadConfig = 0x30010002;
constexpr int kOwnByte = 1;
// The report span the programs run with, and the outage: 10 and 30 minutes, scaled by 1/30.
constexpr int kReportSeconds = 20;
constexpr qint64 kOutageMs = 3 * kReportSeconds * 1000;
// The kept hello's tries are up to 45 s apart; a connection attempt to a PC out of reach takes
// up to 10 s more.
constexpr qint64 kHelloWithinMs = 60000;

struct Row
{
    const char* name;
    bool host;         // host mode, its link aimed at its own center_control_Ipv4
    bool unreachable;  // cable pulled, rather than nothing listening
};

const Row kRows[] = {
    {"host, nothing listening", true, false},
    {"host, cable pulled", true, true},
    {"slave, nothing listening", false, false},
    {"slave, cable pulled", false, true},
};

struct Scene
{
    Row row;
    int ownByte = 0;
    int masterByte = 0;
    int ownPc = -1;
    int masterPc = -1;
    std::unique_ptr<QuorvanePc> program;
    std::unique_ptr<FakeMaster> master;
    // When each report line was seen, since the start.
    QList<qint64> reportsAt;
};

QString addressOf(const Scene& scene) { return HallNetwork::address(scene.masterByte); }

}  // namespace

class TestLinkUnreachedLog : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    std::vector<std::unique_ptr<Scene>> m_scenes;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        int index = 0;
        for (const Row& row : kRows) {
            auto scene = std::make_unique<Scene>();
            scene->row = row;
            scene->ownByte = 60 + index;
            scene->masterByte = 80 + index;
            ++index;
            scene->ownPc = m_network.addPc({HallNetwork::address(scene->ownByte)}, &error);
            QVERIFY2(scene->ownPc >= 0, qPrintable(error));
            scene->masterPc = m_network.addPc({addressOf(*scene)}, &error);
            QVERIFY2(scene->masterPc >= 0, qPrintable(error));
            scene->program = std::make_unique<QuorvanePc>(QString::fromLatin1(row.name));
            QVERIFY2(scene->program->install(m_network, scene->ownPc, &error), qPrintable(error));
            QStringList statements{QStringLiteral("update T_Config set config_value0='%1', config_value1='%1' "
                                                  "where config_name='center_control_Ipv4'")
                                       .arg(addressOf(*scene))};
            // A host with no internet link and no power-off at the close of the hall.
            if (row.host)
                statements << QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0)
                           << QuorvanePc::setting(QStringLiteral("Function_Number"), 0);
            QVERIFY2(scene->program->sql(statements, &error), qPrintable(error));
            if (row.unreachable)
                QVERIFY(m_network.setLinkUp(scene->masterPc, false));
            m_scenes.push_back(std::move(scene));
        }
    }

    void cleanupTestCase()
    {
        for (auto& scene : m_scenes) {
            if (scene->program)
                scene->program->stop();
        }
        m_scenes.clear();
    }

    void aMasterOutOfReachIsLoggedOnceThenEverySpan()
    {
        QString error;
        for (auto& scene : m_scenes)
            QVERIFY2(scene->program->start(&error), qPrintable(error));
        QElapsedTimer clock;
        clock.start();
        const QString stillOut = QStringLiteral("仍无法连接中控主机");
        while (clock.elapsed() < kOutageMs) {
            for (auto& scene : m_scenes) {
                const int reports = scene->program->count(stillOut);
                while (scene->reportsAt.size() < reports)
                    scene->reportsAt << clock.elapsed();
            }
            QTest::qWait(100);
        }
        QElapsedTimer up;
        up.start();
        for (auto& scene : m_scenes)
        {
            scene->master = masterInPc(m_network, scene->masterPc, addressOf(*scene), scene->row.unreachable);
            QVERIFY2(scene->master, scene->row.name);
        }
        const auto answered = [this] {
            for (const auto& scene : m_scenes) {
                if (!scene->master->types().contains(kUploadConfig))
                    return false;
            }
            return true;
        };
        QVERIFY(QTest::qWaitFor(answered, int(kHelloWithinMs + 30000)));

        for (const auto& scene : m_scenes) {
            const QString name = QString::fromLatin1(scene->row.name);
            const QString output = scene->program->output();
            const QString master = addressOf(*scene) + QStringLiteral(":7123");
            const int reachedAt = output.indexOf(QStringLiteral("已连上中控主机") + master);
            QVERIFY2(reachedAt >= 0, qPrintable(name + QStringLiteral(":\n") + output));
            const QString outage = output.left(reachedAt);
            // Once when it starts waiting, then the reports, each a span after the last line.
            QCOMPARE(outage.count(QStringLiteral("无法连接中控主机") + master) - outage.count(stillOut), 1);
            const int reports = outage.count(stillOut);
            QVERIFY2(reports >= 1 && reports <= int(kOutageMs / 1000 / kReportSeconds) + 1,
                     qPrintable(name + QStringLiteral(": %1 reports").arg(reports)));
            for (int i = 1; i < scene->reportsAt.size(); ++i) {
                // Seen by polling a loaded machine: a few seconds of slack on the program's own span.
                QVERIFY2(scene->reportsAt.at(i) - scene->reportsAt.at(i - 1) >= (kReportSeconds - 5) * 1000,
                         qPrintable(name));
            }
            // Nothing of each failed try: no socket errors, no hello tried again, no reconnection.
            const QStringList lines = outage.split(QLatin1Char('\n'));
            QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^OnSocketError"))).size(), 0);
            for (const QString& perTry : {QStringLiteral("中控主机尚未回复上线请求"), QStringLiteral("重新连接中控主机失败"),
                                          QStringLiteral("连接中断，等待重连"), QStringLiteral("开始重连中控主机")})
                QVERIFY2(lines.filter(perTry).isEmpty(), qPrintable(name + QLatin1Char(' ') + perTry));
            // Logged once as reached, with the tries counted; the hello answered, first.
            QCOMPARE(output.count(QStringLiteral("已连上中控主机")), 1);
            const QRegularExpressionMatch tries =
                QRegularExpression(QStringLiteral("已连上中控主机[^\\n]*失败(\\d+)次")).match(output);
            QVERIFY2(tries.hasMatch() && tries.captured(1).toInt() > reports, qPrintable(name));
            const FakeMaster& host = *scene->master;
            QCOMPARE(host.types().first(), kHello);
            QVERIFY2(host.requests.first().atMs < kHelloWithinMs,
                     qPrintable(name + QStringLiteral(": hello %1 ms after the master came up")
                                           .arg(host.requests.first().atMs)));
            qInfo().noquote() << name << QStringLiteral(": %1 reports, %2 tries, hello %3 ms after the master came up")
                                             .arg(reports)
                                             .arg(tries.captured(1))
                                             .arg(host.requests.first().atMs);
        }
    }
};

int main(int argc, char** argv)
{
    // The programs started take the span from here.
    qputenv("QV_LINK_REPORT_SECONDS", QByteArray::number(kReportSeconds));
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "300000");
    QCoreApplication app(argc, argv);
    TestLinkUnreachedLog test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_link_unreached_log.moc"
