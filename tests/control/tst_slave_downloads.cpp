// Media downloads through the slave link from a fake master that makes the file as it sends it:
// each file arrives whole and correct while the slave's resident memory stays a few MiB above
// its idle level whatever the file's size, and a reply cut, garbled or stalled at any point
// leaves nothing under the file's name and no temporary file behind.
#include "download_fixture.h"
#include "process_state.h"

#include <QElapsedTimer>

#include <unistd.h>

using namespace slavefixture;

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks held back by the sanitizer would read as the slave's own memory.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=1";
}
#endif

namespace {

constexpr qint64 kMiB = 1 << 20;

qint64 residentKiB()
{
    return testprocess::residentKiB(::getpid());
}

}  // namespace

class TestSlaveDownloads : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;
    QString m_video;

    static QByteArray oldContent() { return QByteArrayLiteral("the file as it was"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_run.slave.start());
        m_run.slave.env->setVideo(QStringLiteral("media/video"));
        m_video = m_run.slave.path(QStringLiteral("media/video"));
    }

    void init()
    {
        QDir(m_video).removeRecursively();
        QVERIFY(QDir().mkpath(m_video));
        QVERIFY(m_run.startMaster());
    }

    void cleanup()
    {
        m_run.stopAll();
        QDir(m_video).removeRecursively();
    }

    // A file of the size exhibit videos reach (1.5 GiB) takes minutes in a sanitizer build, so it
    // runs only when QV_LARGE_DOWNLOAD_TEST is set; 256 MiB already shows memory that does not
    // follow the file's size.
    void largeDownloadsHoldLittleMemory_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("16 MiB") << 16 * kMiB;
        QTest::newRow("256 MiB") << 256 * kMiB;
        if (qEnvironmentVariableIsSet("QV_LARGE_DOWNLOAD_TEST"))
            QTest::newRow("1.5 GiB") << 1536 * kMiB;
    }

    void largeDownloadsHoldLittleMemory()
    {
        QFETCH(qint64, size);
        auto file = std::make_shared<const MadeFile>(size, 42);
        const QByteArray md5 = file->md5();
        m_run.master->setRule([&](const MasterRequest& request) {
            MasterAnswer answer;
            if (requestedMd5(request) == md5)
                answer.streamed = downloadPayload(file, "big.mp4", md5);
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        const qint64 idle = residentKiB();
        QVERIFY(idle > 0);
        qint64 peak = idle;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&peak] { peak = qMax(peak, residentKiB()); });
        sampler.start(20);
        queueDownload(m_run.link, SlaveMedia::Kind::Video, QStringLiteral("big.mp4"), md5);
        QVERIFY(m_run.waitFinished(3, 300000));
        sampler.stop();
        peak = qMax(peak, residentKiB());
        QCOMPARE(m_run.outcomeOf(2), 1);
        const QString path = m_video + QStringLiteral("/big.mp4");
        QCOMPARE(QFileInfo(path).size(), size);
        QCOMPARE(fileMd5(path), md5);
        QCOMPARE(hiddenFiles(m_video), QStringList());
        qInfo("resident memory above idle at most %lld KiB", peak - idle);
        QVERIFY2(peak - idle < 32 * 1024, qPrintable(QStringLiteral("%1 KiB above idle").arg(peak - idle)));
    }

    // Every way a reply can fail leaves the file under the name as it was and no temporary;
    // the sound replies (whatever the order of their fields) replace it.
    void brokenRepliesLeaveTheFolderAsItWas_data()
    {
        QTest::addColumn<qint64>("cutAt");  // frame offsets; -1: none, from the end when below -1
        QTest::addColumn<qint64>("flipAt");
        QTest::addColumn<bool>("fileFirst");
        QTest::addColumn<qint64>("claimedExtra");
        QTest::addColumn<qint64>("garbledByte");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("written");

        const int noReply = int(Helper_Message_Push_Slave::NoReply);
        QTest::newRow("whole") << -1LL << -1LL << false << 0LL << -1LL << 200 << 1 << true;
        QTest::newRow("the file's bytes before its name and MD5") << -1LL << -1LL << true << 0LL << -1LL << 200 << 1 << true;
        QTest::newRow("cut in the head") << 10LL << -1LL << false << 0LL << -1LL << 200 << noReply << false;
        QTest::newRow("cut in the name") << 21LL << -1LL << false << 0LL << -1LL << 200 << noReply << false;
        QTest::newRow("cut in the file's bytes") << 2 * kMiB << -1LL << false << 0LL << -1LL << 200 << noReply << false;
        QTest::newRow("cut before the checksum") << -13LL << -1LL << false << 0LL << -1LL << 200 << noReply << false;
        QTest::newRow("cut in the tail") << -4LL << -1LL << false << 0LL << -1LL << 200 << noReply << false;
        QTest::newRow("a file byte garbled on the way") << -1LL << 3 * kMiB << false << 0LL << -1LL << 200 << -2 << false;
        QTest::newRow("checksum garbled") << -1LL << -11LL << false << 0LL << -1LL << 200 << -2 << false;
        QTest::newRow("tail garbled") << -1LL << -3LL << false << 0LL << -1LL << 200 << -1 << false;
        QTest::newRow("a file byte other than listed, checksum right")
            << -1LL << -1LL << false << 0LL << kMiB + 5 << 200 << 1 << false;
        QTest::newRow("file field longer than the payload") << -1LL << -1LL << false << 7LL << -1LL << 200 << 1 << false;
        QTest::newRow("refused with 500") << -1LL << -1LL << false << 0LL << -1LL << 500 << 1 << false;
    }

    void brokenRepliesLeaveTheFolderAsItWas()
    {
        QFETCH(qint64, cutAt);
        QFETCH(qint64, flipAt);
        QFETCH(bool, fileFirst);
        QFETCH(qint64, claimedExtra);
        QFETCH(qint64, garbledByte);
        QFETCH(int, status);
        const QString path = m_video + QStringLiteral("/clip.mp4");
        QVERIFY(writeFile(path, oldContent()));
        auto file = std::make_shared<const MadeFile>(4 * kMiB, 9);
        const QByteArray md5 = file->md5();
        ReplyShape shape;
        shape.fileFirst = fileFirst;
        shape.claimedExtra = claimedExtra;
        shape.garbledByte = garbledByte;
        auto payload = downloadPayload(file, "clip.mp4", md5, shape);
        const qint64 frameSize = payload->size + FrameCodec::kReplyOverhead;
        payload->cutAt = cutAt < -1 ? frameSize + cutAt + 1 : cutAt;
        payload->flipAt = flipAt < -1 ? frameSize + flipAt + 1 : flipAt;
        m_run.master->setRule([&](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == SlaveRequests::kVideoDownload) {
                answer.status = quint16(status);
                answer.streamed = payload;
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        queueDownload(m_run.link, SlaveMedia::Kind::Video, QStringLiteral("clip.mp4"), md5);
        QVERIFY(m_run.waitFinished(3, 15000));
        QTEST(m_run.outcomeOf(2), "outcome");
        QFETCH(bool, written);
        QCOMPARE(fileMd5(path), written ? md5 : testbytes::md5(oldContent()));
        QCOMPARE(hiddenFiles(m_video), QStringList());
    }

    // The master stops halfway through a download's reply for longer than the link waits: the
    // bytes so far sit in a temporary file, which goes when the download is given up. The link
    // resets that connection, so the rest never comes; the download queued behind is asked for on
    // a fresh connection and written once the master is free.
    void aDownloadGivenUpHalfwayLeavesNothing()
    {
        auto first = std::make_shared<const MadeFile>(8 * kMiB, 1);
        auto second = std::make_shared<const MadeFile>(kMiB, 2);
        const QByteArray firstMd5 = first->md5();
        const QByteArray secondMd5 = second->md5();
        m_run.master->setRule([&](const MasterRequest& request) {
            MasterAnswer answer;
            const QByteArray md5 = requestedMd5(request);
            if (md5 == firstMd5) {
                answer.streamed = downloadPayload(first, "first.mp4", md5);
                answer.streamed->pauseAt = 4 * kMiB;
                answer.streamed->pauseMs = 6500;
            } else if (md5 == secondMd5) {
                answer.afterEarlier = true;
                answer.streamed = downloadPayload(second, "second.mp4", md5);
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        queueDownload(m_run.link, SlaveMedia::Kind::Video, QStringLiteral("first.mp4"), firstMd5);
        queueDownload(m_run.link, SlaveMedia::Kind::Video, QStringLiteral("second.mp4"), secondMd5);
        // A temporary holds what came so far: the download is written as it arrives.
        QTRY_COMPARE_WITH_TIMEOUT(hiddenFiles(m_video).size(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_video + QLatin1Char('/') + hiddenFiles(m_video).value(0)).size() > 3 * kMiB,
                                 5000);
        QVERIFY(m_run.waitFinished(3, 10000));
        QCOMPARE(m_run.outcomeOf(2), int(Helper_Message_Push_Slave::NoReply));
        QCOMPARE(hiddenFiles(m_video), QStringList());
        QVERIFY(m_run.waitFinished(4, 15000));
        QCOMPARE(m_run.outcomeOf(3), 1);
        QVERIFY(!QFileInfo::exists(m_video + QStringLiteral("/first.mp4")));
        QCOMPARE(fileMd5(m_video + QStringLiteral("/second.mp4")), secondMd5);
        QCOMPARE(hiddenFiles(m_video), QStringList());
        QCOMPARE(m_run.master->connections, 2);
        QCOMPARE(m_run.master->requests.size(), 4);
        QCOMPARE(requestedMd5(m_run.master->requests.at(2)), firstMd5);
        QCOMPARE(m_run.master->requests.at(2).connection, 1);
        QCOMPARE(requestedMd5(m_run.master->requests.at(3)), secondMd5);
        QCOMPARE(m_run.master->requests.at(3).connection, 2);
    }
};

QTEST_GUILESS_MAIN(TestSlaveDownloads)
#include "tst_slave_downloads.moc"
