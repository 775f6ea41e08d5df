// Symbolic links planted in a media folder, against the real host (its message server and
// handlers in this process, the terminal 127.0.0.1 registered) and a slave link to it: the
// synchronisation, the slave's downloads and the host's uploads never write through a link, not
// even one planted again and again while they write. Each case compares the folder the links
// point into before and after.
#include "../handlers/handler_fixture.h"
#include "hall_control.h"
#include "helper_message_push_slave.h"
#include "media_folder_sync.h"
#include "slave_fixture.h"
#include "slave_mode.h"
#include "slave_requests.h"

#include "manager_mediashow.pb.h"

#include <atomic>

#include <unistd.h>

using namespace handlerfixture;

namespace {

const QString kTerminal = QStringLiteral("127.0.0.1");
constexpr int kVideoType = 2;
constexpr quint32 kUploadType = 0x30030002;

QByteArray md5Of(const QByteArray& content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
}

QByteArray uploadRequest(const QByteArray& md5, const QByteArray& content)
{
    protobuf_Data::File_Upload request;
    request.set_file_md5(stdBytes(md5));
    request.set_file_type(quint32(kVideoType));
    request.set_file_bytes(stdBytes(content));
    request.set_file_name("planted.mp4");
    return bytes(request);
}

// What stands under a name: "none", "link" or "file:<content>".
QString entryState(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return QStringLiteral("link");
    if (!info.exists())
        return QStringLiteral("none");
    return QStringLiteral("file:") + QString::fromLatin1(slavefixture::readFile(path));
}

// Plants a link to the target under the name as fast as it can, removing whatever a write left
// there, until it goes out of scope: someone with write access to the media folder.
class Planter
{
public:
    Planter(const QString& target, const QString& name)
        : m_target(QFile::encodeName(target)),
          m_name(QFile::encodeName(name)),
          m_thread(QThread::create([this] {
              while (!m_stop.load()) {
                  ::unlink(m_name.constData());
                  if (::symlink(m_target.constData(), m_name.constData()) == 0)
                      ++m_planted;
              }
          }))
    {
        m_thread->start();
    }
    ~Planter()
    {
        m_stop.store(true);
        m_thread->wait();
    }
    int planted() const { return m_planted.load(); }

private:
    const QByteArray m_target;
    const QByteArray m_name;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_planted{0};
    std::unique_ptr<QThread> m_thread;
};

}  // namespace

class TestMediaLinks : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    std::unique_ptr<HallControl> m_control;
    std::unique_ptr<Helper_Message_Push_Slave> m_link;
    std::shared_ptr<Media_Folder_Sync> m_sync;
    QList<QPair<quint32, int>> m_finished;
    int m_case = 0;

    SysEnvironment* env() const { return SysEnvironment::instance(); }
    QString hostFolder() const { return m_host.appDir() + QStringLiteral("/multimedia/video"); }

    // Everything queued before it has been answered once the hello's exchange ends.
    bool drainLink()
    {
        const int before = m_finished.size();
        env()->Exec_Command(SlaveMode::commandText(SlaveRequests::kHello));
        return QTest::qWaitFor(
            [&] {
                for (int i = before; i < m_finished.size(); ++i) {
                    if (m_finished.at(i).first == SlaveRequests::kHello)
                        return true;
                }
                return false;
            },
            10000);
    }

    int downloadsSince(int mark) const
    {
        int count = 0;
        for (int i = mark; i < m_finished.size(); ++i)
            count += m_finished.at(i).first == SlaveRequests::kVideoDownload ? 1 : 0;
        return count;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({{kTerminal, QStringLiteral("展台甲"), 0}}));
        env()->setCenter_control_Ipv4(kTerminal);
        // Only the video folder takes part.
        env()->setPPT(QString());
        env()->setPicture(QString());
        env()->setRAR(QString());
        // The host distributes media, so its hello answer keeps the synchronisation on.
        env()->setFunction_Number(env()->getFunction_Number() | 0x2);
        m_control = std::make_unique<HallControl>(env());
        m_link = std::make_unique<Helper_Message_Push_Slave>();
        m_sync = SlaveMode::installCommands(m_control->dispatch(), env(), m_link.get());
        connect(m_link.get(), &Helper_Message_Push_Slave::requestFinished, this,
                [this](quint32 type, int outcome) { m_finished << qMakePair(type, outcome); }, Qt::QueuedConnection);
        m_link->start();
        // The hello at start, and the configuration backup its answer asks for.
        QVERIFY(QTest::qWaitFor([&] { return m_finished.size() >= 2; }, 10000));
        QCOMPARE(m_finished.first(), qMakePair(SlaveRequests::kHello, 1));
        QVERIFY(m_link->isWritable());
        QVERIFY(env()->getIs_multimedia_ff());
        QVERIFY(QDir().mkpath(hostFolder()));
    }

    void cleanupTestCase()
    {
        m_sync.reset();
        m_link.reset();
        m_control.reset();
    }

    void nothingIsWrittenThroughALink_data()
    {
        QTest::addColumn<QString>("name");              // in the slave's video folder; "" for the host's upload
        QTest::addColumn<QByteArray>("targetContent");  // the outside file the link names; null: dangling
        QTest::addColumn<QByteArray>("listedContent");  // the master's file under that name; null: not listed
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("downloads");

        QTest::newRow("dangling link, listed name")
            << "b.mp4" << QByteArray() << QByteArray("master b") << "file:master b" << 1;
        QTest::newRow("link to an outside file, listed name outside the patterns")
            << "c.txt" << QByteArray("outside c") << QByteArray("master c") << "file:master c" << 1;
        QTest::newRow("dangling link, unlisted pattern name") << "d.mp4" << QByteArray() << QByteArray() << "link" << 0;
        QTest::newRow("link to an outside file, unlisted pattern name")
            << "e.mp4" << QByteArray("outside e") << QByteArray() << "none" << 0;
        QTest::newRow("listed link to the right content")
            << "f.mp4" << QByteArray("master f") << QByteArray("master f") << "link" << 0;
        QTest::newRow("listed link to other content")
            << "g.mp4" << QByteArray("outside g") << QByteArray("master g") << "file:master g" << 1;
        QTest::newRow("host upload over a planted link")
            << "" << QByteArray("outside u") << QByteArray("uploaded") << "" << 0;
    }

    void nothingIsWrittenThroughALink()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, targetContent);
        QFETCH(QByteArray, listedContent);
        QFETCH(QString, after);
        QFETCH(int, downloads);

        const QString root = m_host.appDir() + QStringLiteral("/case%1").arg(++m_case);
        const QString outside = root + QStringLiteral("/outside");
        const QString slaveFolder = root + QStringLiteral("/video");
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QDir().mkpath(slaveFolder));
        const QString target = outside + QStringLiteral("/target.mp4");
        if (!targetContent.isNull())
            QVERIFY(slavefixture::writeFile(target, targetContent));
        const QStringList outsideBefore = slavefixture::folderState(outside);

        if (name.isEmpty()) {
            const QByteArray md5 = md5Of(listedContent);
            const QString stored = hostFolder() + QLatin1Char('/') + QString::fromLatin1(md5);
            QVERIFY(QFile::link(target, stored));
            Client client(QStringLiteral("127.0.0.2"));
            QVERIFY(client.connected());
            QCOMPARE(client.ask(kUploadType, uploadRequest(md5, listedContent)).status, quint16(200));
            QCOMPARE(entryState(stored), QStringLiteral("file:") + QString::fromLatin1(listedContent));
            QCOMPARE(slavefixture::folderState(outside), outsideBefore);
            return;
        }

        const QString path = slaveFolder + QLatin1Char('/') + name;
        QVERIFY(QFile::link(target, path));
        QMap<QString, QByteArray> listed;
        if (!listedContent.isNull()) {
            const QByteArray md5 = md5Of(listedContent);
            listed.insert(name, md5);
            QVERIFY(slavefixture::writeFile(hostFolder() + QLatin1Char('/') + QString::fromLatin1(md5), listedContent));
        }
        env()->setVideo(slaveFolder);
        {
            QMutexLocker locker(&env()->recordMapsLock());
            *env()->videoMd5Map() = listed;
        }
        const int mark = m_finished.size();
        env()->Exec_Command(SlaveMode::commandText(SlaveMode::kSyncCode));
        QVERIFY(m_sync->waitUntilIdle(30000));
        QVERIFY(drainLink());

        QCOMPARE(downloadsSince(mark), downloads);
        QCOMPARE(entryState(path), after);
        QCOMPARE(slavefixture::folderState(outside), outsideBefore);
    }

    // A few hundred writes under a name where a link to an outside file is planted again the
    // moment each write has left its file: the outside file never changes.
    void aLinkPlantedAgainAndAgainIsNeverWrittenThrough_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("host uploads") << true;
        QTest::newRow("slave downloads") << false;
    }

    void aLinkPlantedAgainAndAgainIsNeverWrittenThrough()
    {
        QFETCH(bool, upload);
        constexpr int kWrites = 300;
        const QString root = m_host.appDir() + QStringLiteral("/case%1").arg(++m_case);
        const QString outside = root + QStringLiteral("/outside");
        const QString slaveFolder = root + QStringLiteral("/video");
        QVERIFY(QDir().mkpath(slaveFolder));
        const QString target = outside + QStringLiteral("/target.mp4");
        QVERIFY(slavefixture::writeFile(target, "outside"));
        const QStringList outsideBefore = slavefixture::folderState(outside);
        const QByteArray content("written");
        const QByteArray md5 = md5Of(content);
        env()->setVideo(slaveFolder);
        const QString path = upload ? hostFolder() + QLatin1Char('/') + QString::fromLatin1(md5)
                                    : slaveFolder + QStringLiteral("/raced.mp4");
        Client client(QStringLiteral("127.0.0.2"));
        QVERIFY(client.connected());
        protobuf_Data::Video_File_Download2 file;
        file.set_file_name("raced.mp4");
        file.set_file_md5(stdBytes(md5));
        file.set_file_bytes(stdBytes(content));
        const QByteArray downloadReply = slavefixture::reply(SlaveRequests::kVideoDownload, 200, bytes(file));

        Planter planter(target, path);
        for (int i = 0; i < kWrites; ++i) {
            if (upload) {
                QCOMPARE(client.ask(kUploadType, uploadRequest(md5, content)).status, quint16(200));
            } else {
                std::unique_ptr<Msg_File_Download> download(SlaveMedia::newDownload(SlaveMedia::Kind::Video, m_link.get()));
                download->buildRequest(QStringLiteral("raced.mp4"), md5);
                QCOMPARE(slavefixture::feed(*download, downloadReply), 1);
            }
            QCOMPARE(slavefixture::readFile(target), QByteArray("outside"));
        }
        QVERIFY(planter.planted() > 0);
        QCOMPARE(slavefixture::folderState(outside), outsideBefore);
    }
};

QTEST_GUILESS_MAIN(TestMediaLinks)
#include "tst_media_links.moc"
