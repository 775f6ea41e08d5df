// The media-folder synchronisation, run by its MMCM command on real folders: what it deletes,
// what it asks the master for and in which order, and when it does nothing at all. The link is
// not started, so the requests it queues are read back from the queue.
#include "slave_fixture.h"

#include <QtTest>

using namespace slavefixture;

namespace {

const quint32 kVideoDownload = SlaveRequests::kVideoDownload;

struct Queued
{
    quint32 type;
    QString name;
    QByteArray md5;
    quint32 ipv4;
};

}  // namespace

class TestMediaSync : public QObject
{
    Q_OBJECT
private:
    Slave m_slave;
    Helper_Message_Push_Slave* m_link = nullptr;
    SysEnvironment* env() { return m_slave.env; }

    QList<Queued> takeQueued()
    {
        QList<Queued> queued;
        for (BaseMessage2* request : m_link->takeQueued()) {
            const QByteArray frame = request->requestFrame();
            protobuf_Data::Video_File_Download sent;  // the four kinds share this form
            if (!MessageIo::parse(sent, frame.mid(20, frame.size() - FrameCodec::kRequestOverhead)))
                qWarning("unreadable request");
            queued << Queued{request->getType(), QString::fromStdString(sent.file_name()),
                             QByteArray::fromStdString(sent.file_md5()), sent.ipv4()};
            delete request;
        }
        return queued;
    }

    // Sets is_multimedia_ff the way a run sets it: from the master's answer to the hello.
    void helloAnswers(bool mediaDistribution)
    {
        protobuf_Data::Request_sn2 answer;
        answer.set_is_multimedia_ff(mediaDistribution);
        Msg_Authorization hello(m_link);
        hello.buildRequest();
        QCOMPARE(feed(hello, reply(SlaveRequests::kHello, 200, bytes(answer), 0x800)), 1);
        QCOMPARE(env()->getIs_multimedia_ff(), mediaDistribution);
        takeQueued();
    }

    void sync()
    {
        env()->Exec_Command(SlaveMode::commandText(SlaveMode::kSyncCode));
        QVERIFY(m_slave.waitForSync());
    }

    QString videoFolder() const { return m_slave.path(QStringLiteral("media/video")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_slave.start());
        m_link = m_slave.newLink();
    }

    void cleanupTestCase() { m_slave.stop(); }

    void init()
    {
        QDir(m_slave.path(QStringLiteral("media"))).removeRecursively();
        env()->setVideo(QStringLiteral("media/video"));
        // The other kinds' folders stay unset: only the video folder takes part.
        env()->setPPT(QString());
        env()->setPicture(QString());
        env()->setRAR(QString());
        for (SlaveMedia::Kind kind : SlaveMedia::kinds())
            m_slave.setListed(kind, {});
        helloAnswers(true);
    }

    void cleanup() { takeQueued(); }

    void strayAndWrongFilesGoAndTheMissingAreAskedFor()
    {
        // The list arrives as the master's reply and takes effect at the next settings load.
        Msg_Video_Update_List list(m_link);
        list.buildRequest();
        QCOMPARE(feed(list, reply(SlaveRequests::kVideoList, 200,
                                  mediaList({{QStringLiteral("a.mp4"), md5("AAA")}, {QStringLiteral("b.mp4"), md5("BBB")}}))),
                 1);
        env()->loadConfig();
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/a.mp4"), "AAA"));
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/x.AAC"), "X"));
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/y.aac"), "Y"));
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/b.mp4"), "WRONG"));
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/note.txt"), "N"));
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/sub/c.mp4"), "C"));

        sync();
        QStringList left = QDir(videoFolder()).entryList(QDir::Files);
        QCOMPARE(left, (QStringList{"a.mp4", "note.txt"}));
        QCOMPARE(readFile(videoFolder() + QStringLiteral("/sub/c.mp4")), QByteArray("C"));
        const QList<Queued> queued = takeQueued();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued.first().type, kVideoDownload);
        QCOMPARE(queued.first().name, QStringLiteral("b.mp4"));
        QCOMPARE(queued.first().md5, md5("BBB"));
        QCOMPARE(queued.first().ipv4, ownIpv4());
    }

    void aMissingFolderIsMadeAndEveryNameAskedForInOrder()
    {
        m_slave.setListed(SlaveMedia::Kind::Video, {{QStringLiteral("c.mp4"), md5("c")},
                                                    {QStringLiteral("A.mp4"), md5("A")},
                                                    {QStringLiteral("视频.mp4"), md5("v")},
                                                    {QStringLiteral("b.mp4"), md5("b")}});
        sync();
        QVERIFY(QFileInfo(videoFolder()).isDir());
        QStringList names;
        for (const Queued& request : takeQueued())
            names << request.name;
        QCOMPARE(names, (QStringList{"A.mp4", "b.mp4", "c.mp4", "视频.mp4"}));
    }

    void listedNamesThatLeaveTheFolderAreNotAskedFor()
    {
        m_slave.setListed(SlaveMedia::Kind::Video, {{QStringLiteral("../up.mp4"), md5("u")},
                                                    {QStringLiteral("in.mp4"), md5("i")},
                                                    {QStringLiteral(".."), md5("d")}});
        sync();
        const QList<Queued> queued = takeQueued();
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued.first().name, QStringLiteral("in.mp4"));
    }

    void withoutMediaDistributionNothingHappens()
    {
        helloAnswers(false);
        m_slave.setListed(SlaveMedia::Kind::Video, {{QStringLiteral("a.mp4"), md5("A")}});
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/stray.mp4"), "S"));
        sync();
        QCOMPARE(QDir(videoFolder()).entryList(QDir::Files), QStringList{"stray.mp4"});
        QCOMPARE(takeQueued().size(), 0);
    }

    // An unset folder would be the program's own folder (and the working directory may hold
    // media too): nothing there is touched and nothing is asked for.
    void anUnsetFolderIsLeftAlone()
    {
        env()->setVideo(QString());
        m_slave.setListed(SlaveMedia::Kind::Video, {{QStringLiteral("a.mp4"), md5("A")}});
        QVERIFY(writeFile(m_slave.path(QStringLiteral("own.mp4")), "O"));
        QVERIFY(writeFile(QDir::currentPath() + QStringLiteral("/qv-sync-test.mp4"), "W"));
        sync();
        QCOMPARE(readFile(m_slave.path(QStringLiteral("own.mp4"))), QByteArray("O"));
        QCOMPARE(readFile(QDir::currentPath() + QStringLiteral("/qv-sync-test.mp4")), QByteArray("W"));
        QFile::remove(QDir::currentPath() + QStringLiteral("/qv-sync-test.mp4"));
        QCOMPARE(takeQueued().size(), 0);
    }

    void aRefusedListKeepsTheFiles()
    {
        const QByteArray stored = mediaList({{QStringLiteral("keep.mp4"), md5("K")}});
        QVERIFY(Helper_Sql::instance()->updateConfig(QStringLiteral("_Video_Array"), stored, QString(), 1));
        QVERIFY(writeFile(videoFolder() + QStringLiteral("/keep.mp4"), "K"));
        Msg_Video_Update_List list(m_link);
        list.buildRequest();
        QCOMPARE(feed(list, reply(SlaveRequests::kVideoList, 400, QByteArray())), 1);
        // As at the next start: the maps are made from the stored lists alone.
        m_slave.setListed(SlaveMedia::Kind::Video, {});
        env()->loadConfig();
        sync();
        QCOMPARE(QDir(videoFolder()).entryList(QDir::Files), QStringList{"keep.mp4"});
        QCOMPARE(takeQueued().size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMediaSync)
#include "tst_media_sync.moc"
