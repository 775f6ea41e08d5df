// Slaves that start before their host, as in a hall powered on at once or beside a host PC that
// boots slower: the real program on PCs of a test LAN (network namespaces on a bridge), each with
// a host PC of its own that comes up 10 s, 60 s or 5 minutes after the slave started. Until then
// the host refuses the connection (the PC is up, nothing listens on 7123) or cannot be reached
// (the PC's cable is pulled). The start's hello reaches the host within a minute of it coming
// up, once; the answer is taken (the backup it asks for follows, and its media-distribution
// switch lets a SYNC fetch a missing listed video). Beside them, a slave whose host is up at its
// start says hello on its first connection, as it always did; once more, on the next one, only
// when a loaded machine left the first unanswered within the link's wait. All run side by side,
// in real time.
#include "hall_box_fixture.h"
#include "master_in_pc.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"
#include "test_bytes.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

using hallbox::QuorvanePc;

namespace {

constexpr quint32 kHello = 0x30010001;
constexpr quint32 kUploadConfig = 0x30010002;
constexpr quint32 kVideoDownload = 0x3001000C;
constexpr quint32 kSyncCode = 0x10010001;
constexpr int kOwnByte = 1;
const QString kVideoName = QStringLiteral("迎宾.mp4");

// What a host up late must do by: the hello within this of coming up (the promise), the rest
// far within the time a loaded machine needs.
constexpr qint64 kHelloWithinMs = 60000;
constexpr int kFollowUpsMs = 30000;
// The link's wait for its first connection.
constexpr int kFirstConnectMs = 15000;

using testbytes::md5;

QByteArray videoContent()
{
    QByteArray content(64 << 10, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 7) ^ (i >> 8));
    return content;
}

// The master's answers: the hello with media distribution on, the video download with the file.
FakeMaster::Rule hostRule()
{
    return [](const MasterRequest& request) {
        MasterAnswer answer;
        if (request.type == kHello) {
            protobuf_Data::Request_sn2 hello;
            hello.set_is_multimedia_ff(true);
            answer.payload = MessageIo::toBytes(hello);
        } else if (request.type == kVideoDownload) {
            const QByteArray content = videoContent();
            protobuf_Data::Video_File_Download2 file;
            file.set_file_name(kVideoName.toStdString());
            file.set_file_md5(md5(content).toStdString());
            file.set_file_bytes(content.toStdString());
            answer.payload = MessageIo::toBytes(file);
        }
        return answer;
    };
}

// The video list the slave starts with: one file, not in its folder yet.
QStringList videoListRow()
{
    protobuf_Data::Video_Update2 list;
    protobuf_Data::FileName_Md5* entry = list.add_video_name_arry();
    entry->set_file_name(kVideoName.toStdString());
    entry->set_file_md5(md5(videoContent()).toStdString());
    const QByteArray blob = MessageIo::toBytes(list).toHex();
    return {QStringLiteral("delete from T_Config where config_name='_Video_Array'"),
            QStringLiteral("insert into T_Config(config_name, config_value0, config_value1, config_value2) "
                           "values('_Video_Array', X'%1', '', 1)")
                .arg(QString::fromLatin1(blob))};
}

struct Row
{
    const char* name;
    int upAfterMs;     // after the slave's start; 0: up before it
    bool unreachable;  // cable pulled, rather than nothing listening
};

const Row kRows[] = {
    {"host up at start", 0, false},
    {"refused for 10 s", 10000, false},
    {"unreachable for 10 s", 10000, true},
    {"refused for 60 s", 60000, false},
    {"unreachable for 60 s", 60000, true},
    {"refused for 5 minutes", 300000, false},
    {"unreachable for 5 minutes", 300000, true},
};

// One slave and its host, and where the scenario stands.
struct Scene
{
    Row row;
    int slaveByte = 0;
    int hostByte = 0;
    int slavePc = -1;
    int hostPc = -1;
    std::unique_ptr<QuorvanePc> slave;
    std::unique_ptr<FakeMaster> host;  // made as the host comes up: its clock runs from then
    QTemporaryDir videos;
    bool syncSent = false;
    bool done = false;
    QString failure;

    QString videoPath() const { return videos.path() + QLatin1Char('/') + kVideoName; }
};

}  // namespace

class TestSlaveLateHost : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    std::vector<std::unique_ptr<Scene>> m_scenes;

    bool bringHostUp(Scene& scene)
    {
        scene.host = masterInPc(m_network, scene.hostPc, HallNetwork::address(scene.hostByte), scene.row.unreachable);
        if (!scene.host)
            return false;
        scene.host->setRule(hostRule());
        return true;
    }

    // Moves the scene on as far as it can now; false once it failed.
    void advance(Scene& scene, qint64 sinceStartMs)
    {
        if (scene.done)
            return;
        if (!scene.host) {
            if (sinceStartMs < scene.row.upAfterMs)
                return;
            qInfo().noquote() << scene.row.name << QStringLiteral(": host up at %1 ms").arg(sinceStartMs);
            if (!bringHostUp(scene)) {
                scene.failure = QStringLiteral("the host did not come up");
                scene.done = true;
            }
            return;
        }
        FakeMaster& host = *scene.host;
        const QList<quint32> types = host.types();
        if (!types.contains(kHello)) {
            if (host.now() > kHelloWithinMs + 5000) {
                scene.failure = QStringLiteral("no hello %1 ms after the host came up").arg(host.now());
                scene.done = true;
            }
            return;
        }
        // The answer taken: the backup it asks for is on its way, the distribution switch is on.
        if (!scene.syncSent) {
            if (types.contains(kUploadConfig) && host.answeredAtMs.size() >= 2) {
                QUdpSocket panel;
                panel.writeDatagram(mmcm(kSyncCode), QHostAddress(HallNetwork::address(scene.slaveByte)), 6123);
                scene.syncSent = true;
            } else if (host.now() - host.requests.first().atMs > kFollowUpsMs) {
                scene.failure = QStringLiteral("no backup after the hello: %1").arg(QString::fromUtf8(hex(types)));
                scene.done = true;
            }
            return;
        }
        QFile video(scene.videoPath());
        if (video.open(QIODevice::ReadOnly) && video.readAll() == videoContent()) {
            scene.done = true;
            qInfo().noquote() << scene.row.name << QStringLiteral(": done at %1 ms").arg(sinceStartMs);
        } else if (host.now() - host.requests.first().atMs > 2 * kFollowUpsMs) {
            scene.failure = QStringLiteral("the SYNC fetched nothing: %1").arg(QString::fromUtf8(hex(types)));
            scene.done = true;
        }
    }

    static QByteArray hex(const QList<quint32>& types)
    {
        QByteArray text;
        for (quint32 type : types)
            text += QByteArray::number(type, 16) + ' ';
        return text;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        int index = 0;
        for (const Row& row : kRows) {
            auto scene = std::make_unique<Scene>();
            scene->row = row;
            scene->slaveByte = 20 + index;
            scene->hostByte = 40 + index;
            ++index;
            QVERIFY(scene->videos.isValid());
            scene->slavePc = m_network.addPc({HallNetwork::address(scene->slaveByte)}, &error);
            QVERIFY2(scene->slavePc >= 0, qPrintable(error));
            scene->hostPc = m_network.addPc({HallNetwork::address(scene->hostByte)}, &error);
            QVERIFY2(scene->hostPc >= 0, qPrintable(error));
            scene->slave = std::make_unique<QuorvanePc>(QString::fromLatin1(row.name));
            QVERIFY2(scene->slave->install(m_network, scene->slavePc, &error), qPrintable(error));
            // The logind stand-in takes seconds to come up on a loaded machine, and this thread,
            // which plays every host, waits for it without serving them: each is up before the
            // first slave starts.
            QVERIFY2(scene->slave->startBus(&error), qPrintable(error));
            QStringList statements{QuorvanePc::textSetting(QStringLiteral("center_control_Ipv4"),
                                                           HallNetwork::address(scene->hostByte)),
                                   QStringLiteral("update T_Config set config_value0='0', config_value1='%1' "
                                                  "where config_name='Video'")
                                       .arg(scene->videos.path())};
            statements << videoListRow();
            QVERIFY2(scene->slave->sql(statements, &error), qPrintable(error));
            if (row.unreachable)
                QVERIFY(m_network.setLinkUp(scene->hostPc, false));
            m_scenes.push_back(std::move(scene));
        }
    }

    void cleanupTestCase()
    {
        for (auto& scene : m_scenes) {
            if (scene->slave)
                scene->slave->stop();
        }
        m_scenes.clear();
    }

    void helloReachesAHostUpLaterWithinAMinute()
    {
        for (auto& scene : m_scenes) {
            if (scene->row.upAfterMs == 0)
                QVERIFY(bringHostUp(*scene));
        }
        QElapsedTimer sinceStart;
        sinceStart.start();
        QString error;
        for (auto& scene : m_scenes)
            QVERIFY2(scene->slave->start(&error), qPrintable(error));
        const auto allDone = [this] {
            for (const auto& scene : m_scenes) {
                if (!scene->done)
                    return false;
            }
            return true;
        };
        while (!allDone()) {
            for (auto& scene : m_scenes)
                advance(*scene, sinceStart.elapsed());
            QTest::qWait(100);
        }

        for (const auto& scene : m_scenes) {
            const QString name = QString::fromLatin1(scene->row.name);
            QVERIFY2(scene->failure.isEmpty(), qPrintable(name + QStringLiteral(": ") + scene->failure));
            const FakeMaster& host = *scene->host;
            const QString types = name + QLatin1Char(' ') + QString::fromUtf8(hex(host.types()));
            // Hellos the slave gave up for want of an answer (a host that reads it late on a loaded
            // machine); one that found no host is not among them.
            const int unanswered = scene->slave->count(QStringLiteral("中控主机尚未回复上线请求"));
            // First, answered once (one backup follows it), and tried again only when its answer
            // came late, once at most. A hello given up reaches the host when the host read it
            // before the slave dropped its connection, and is lost with that connection when it did
            // not; the host sees it tried again, unless its late answer was taken and ended the
            // tries.
            const int hellos = host.types().count(kHello);
            QCOMPARE(host.types().first(), kHello);
            QVERIFY2(unanswered <= 1 && (hellos == 1 || (unanswered == 1 && hellos == 2)), qPrintable(types));
            QVERIFY2(host.types().count(kUploadConfig) == 1, qPrintable(types));
            const qint64 helloAt = host.requests.first().atMs;
            QVERIFY2(helloAt < kHelloWithinMs, qPrintable(name + QStringLiteral(": hello after %1 ms").arg(helloAt)));
            QVERIFY2(host.types().contains(kVideoDownload), qPrintable(name));
            // The host out of reach is told of once, with the tries counted when it is reached.
            const int outages = scene->slave->count(QStringLiteral("无法连接中控主机"))
                                - scene->slave->count(QStringLiteral("仍无法连接中控主机"));
            QCOMPARE(scene->slave->count(QStringLiteral("已连上中控主机")), outages);
            const QRegularExpressionMatch counted =
                QRegularExpression(QStringLiteral("已连上中控主机[^\\n]*失败(\\d+)次")).match(scene->slave->output());
            const int tries = counted.hasMatch() ? counted.captured(1).toInt() : 0;
            if (scene->row.upAfterMs == 0) {
                // As at any start: the first connection carries the hello, or the next one when
                // the host lost the first with its connection.
                QCOMPARE(outages, 0);
                const int firstConnection = host.requests.first().connection;
                QVERIFY2(firstConnection == 1 || (unanswered == 1 && hellos == 1 && firstConnection == 2),
                         qPrintable(name + QStringLiteral(": first request on connection %1").arg(firstConnection)));
            } else {
                QVERIFY2(outages <= 1, qPrintable(name));
                // Tried again while the host was away (a handshake of the first attempt may still
                // reach a host back within its wait), but at its pace (3 s, doubling to 45 s, after
                // the two of the start), not over and over.
                QVERIFY2(tries <= 5 + scene->row.upAfterMs / 20000,
                         qPrintable(name + QStringLiteral(": %1 attempts").arg(tries)));
                if (scene->row.upAfterMs > kFirstConnectMs)
                    QVERIFY2(tries > 0, qPrintable(name));
            }
            qInfo().noquote() << name << QStringLiteral(": hello %1 ms after the host came up, %2 failed attempts before, "
                                                        "%3 unanswered")
                                             .arg(helloAt)
                                             .arg(tries)
                                             .arg(unanswered);
        }
    }
};

int main(int argc, char** argv)
{
    // The side-by-side scenarios run longer than QtTest's default bound on one test function.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "480000");
    QCoreApplication app(argc, argv);
    TestSlaveLateHost test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_slave_late_host.moc"
