// Three video downloads queued behind a frame that is late: the reply to a download given up
// while the master was busy (the link resets that connection, so the reply never arrives and the
// videos go on a fresh one), or a frame nobody awaits on the live connection (a stale reply of
// another type, or of the same type with another request's number). The stale frame is passed
// over to its end and never taken for another reply, so at most the request whose whole wait the
// master's busy time spans is given up and every other download is written. Real time: the link
// waits 5 s for a reply.
#include "download_fixture.h"

using namespace slavefixture;

Q_DECLARE_METATYPE(SlaveMedia::Kind)

class TestSlaveLateReplies : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;
    QString m_ppt;
    QString m_video;

    struct Videos
    {
        QList<std::shared_ptr<const MadeFile>> files;
        QList<QByteArray> md5s;
    };

    static Videos makeVideos()
    {
        Videos videos;
        for (quint32 i = 0; i < 3; ++i) {
            videos.files << std::make_shared<const MadeFile>(256 << 10, 100 + i);
            videos.md5s << videos.files.last()->md5();
        }
        return videos;
    }

    void queueVideos(const Videos& videos)
    {
        for (int i = 0; i < 3; ++i)
            queueDownload(m_run.link, SlaveMedia::Kind::Video, QStringLiteral("v%1.mp4").arg(i), videos.md5s.at(i));
    }

    // Each video written, unless the master was busy through its whole wait (it came free no
    // sooner than the wait's end), and then only that one: the master answers in order, so the
    // next video asked on a fresh connection finds it free. Returns how many were given up.
    int checkVideos(const Videos& videos, int firstExchange, qint64 masterFreeMs)
    {
        const quint32 videoType = SlaveMedia::info(SlaveMedia::Kind::Video).downloadType;
        int givenUp = 0;
        for (int i = 0; i < 3; ++i) {
            const QString path = m_video + QStringLiteral("/v%1.mp4").arg(i);
            const int outcome = m_run.outcomeOf(firstExchange + i);
            if (m_run.finished.value(firstExchange + i).first != videoType) {
                qWarning("exchange %d is not a video download", firstExchange + i);
                return -1;
            }
            qint64 askedMs = -1;
            for (const MasterRequest& request : m_run.master->requests) {
                if (requestedMd5(request) == videos.md5s.at(i))
                    askedMs = request.atMs;
            }
            const qint64 waitEndMs = askedMs + Helper_Message_Push_Slave::kReplyDataMs;
            if (outcome == int(Helper_Message_Push_Slave::NoReply) && askedMs >= 0 && waitEndMs <= masterFreeMs + 500) {
                ++givenUp;
                if (QFileInfo::exists(path)) {
                    qWarning("video %d given up but written", i);
                    return -1;
                }
                continue;
            }
            if (outcome != 1 || fileMd5(path) != videos.md5s.at(i)) {
                qWarning("video %d: outcome %d, its wait ended %lld ms after the master came free", i, outcome,
                         waitEndMs - masterFreeMs);
                return -1;
            }
        }
        qInfo("videos given up: %d", givenUp);
        return givenUp;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_run.slave.start());
        m_run.slave.env->setPPT(QStringLiteral("media/ppt"));
        m_run.slave.env->setVideo(QStringLiteral("media/video"));
        m_ppt = m_run.slave.path(QStringLiteral("media/ppt"));
        m_video = m_run.slave.path(QStringLiteral("media/video"));
    }

    void init()
    {
        QDir(m_ppt).removeRecursively();
        QDir(m_video).removeRecursively();
        QVERIFY(QDir().mkpath(m_ppt) && QDir().mkpath(m_video));
        QVERIFY(m_run.startMaster());
    }

    void cleanup() { m_run.stopAll(); }

    // A download given up while the master is busy with it; three videos queued right behind.
    void givenUpDownloadWithDownloadsQueued_data()
    {
        QTest::addColumn<SlaveMedia::Kind>("lateKind");
        QTest::addColumn<int>("lateMiB");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("spreadMs");
        // The master comes free before the first video's wait runs out.
        QTest::newRow("short late reply") << SlaveMedia::Kind::Ppt << 16 << 5500 << 2000;
        // It is busy through the first video's whole wait: that one may be given up, no other.
        QTest::newRow("late reply spanning a wait") << SlaveMedia::Kind::Ppt << 64 << 6000 << 6500;
        // The given-up request is of the videos' own type.
        QTest::newRow("late reply of the same type") << SlaveMedia::Kind::Video << 4 << 6000 << 1000;
    }

    void givenUpDownloadWithDownloadsQueued()
    {
        QFETCH(SlaveMedia::Kind, lateKind);
        QFETCH(int, lateMiB);
        QFETCH(int, delayMs);
        QFETCH(int, spreadMs);

        const QString lateName = lateKind == SlaveMedia::Kind::Ppt ? QStringLiteral("late.ppt") : QStringLiteral("late.mp4");
        const QString lateFolder = lateKind == SlaveMedia::Kind::Ppt ? m_ppt : m_video;
        const quint32 lateType = SlaveMedia::info(lateKind).downloadType;
        auto late = std::make_shared<const MadeFile>(qint64(lateMiB) << 20, 7);
        const QByteArray lateMd5 = late->md5();
        const Videos videos = makeVideos();

        m_run.master->setRule([&](const MasterRequest& request) {
            MasterAnswer answer;
            const QByteArray md5 = requestedMd5(request);
            if (md5 == lateMd5) {
                answer.delayMs = delayMs;
                answer.streamed = downloadPayload(late, lateName.toUtf8(), md5);
                answer.streamed->spreadMs = spreadMs;
            } else if (videos.md5s.contains(md5)) {
                // A busy master answers in order.
                answer.afterEarlier = true;
                answer.streamed = downloadPayload(videos.files.at(videos.md5s.indexOf(md5)), "v.mp4", md5);
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        queueDownload(m_run.link, lateKind, lateName, lateMd5);
        queueVideos(videos);
        QVERIFY(m_run.waitFinished(6, 40000));

        QCOMPARE(m_run.finished.at(2).first, lateType);
        QCOMPARE(m_run.outcomeOf(2), int(Helper_Message_Push_Slave::NoReply));
        QVERIFY(!QFileInfo::exists(lateFolder + QLatin1Char('/') + lateName));
        // The given-up request went once, on the first connection, and its reply never came: the
        // link reset that connection, and the videos were asked for on a new one.
        int lateAsked = 0;
        for (const MasterRequest& request : m_run.master->requests) {
            if (requestedMd5(request) == lateMd5) {
                ++lateAsked;
                QCOMPARE(request.connection, 1);
            } else if (videos.md5s.contains(requestedMd5(request))) {
                QVERIFY(request.connection > 1);
            }
        }
        QCOMPARE(lateAsked, 1);
        const qint64 masterFreeMs = m_run.master->requests.at(2).atMs + delayMs + spreadMs;
        const int givenUp = checkVideos(videos, 3, masterFreeMs);
        QVERIFY(givenUp >= 0);
        QVERIFY(givenUp <= 1);
        QCOMPARE(m_run.master->connections, 2 + givenUp);
        QCOMPARE(hiddenFiles(m_ppt), QStringList());
        QCOMPARE(hiddenFiles(m_video), QStringList());
    }

    // A frame nobody awaits arrives on the live connection: a stale reply to an earlier request.
    void staleFrameOnTheLiveLink_data()
    {
        QTest::addColumn<SlaveMedia::Kind>("staleKind");
        QTest::addColumn<int>("staleMiB");
        QTest::addColumn<int>("spreadMs");
        QTest::addColumn<int>("queueAfterMs");  // -1: sent right before the first video's reply
        // It starts while the link is idle; the videos are queued in its middle.
        QTest::newRow("stale reply begun while idle") << SlaveMedia::Kind::Ppt << 16 << 3000 << 1500;
        // It spans the first video's whole wait: that one may be given up, no other.
        QTest::newRow("stale reply spanning a wait") << SlaveMedia::Kind::Ppt << 64 << 6500 << 0;
        // A video reply with an earlier request's number, right before the awaited one's.
        QTest::newRow("stale reply of the same type") << SlaveMedia::Kind::Video << 4 << 1000 << -1;
    }

    void staleFrameOnTheLiveLink()
    {
        QFETCH(SlaveMedia::Kind, staleKind);
        QFETCH(int, staleMiB);
        QFETCH(int, spreadMs);
        QFETCH(int, queueAfterMs);

        const QString staleName = staleKind == SlaveMedia::Kind::Ppt ? QStringLiteral("stale.ppt") : QStringLiteral("stale.mp4");
        const QString staleFolder = staleKind == SlaveMedia::Kind::Ppt ? m_ppt : m_video;
        const quint32 staleType = SlaveMedia::info(staleKind).downloadType;
        auto stale = std::make_shared<const MadeFile>(qint64(staleMiB) << 20, 7);
        const QByteArray staleMd5 = stale->md5();
        const Videos videos = makeVideos();
        qint64 staleStartMs = -1;
        const auto sendStale = [&](quint32 seq) {
            auto payload = downloadPayload(stale, staleName.toUtf8(), staleMd5);
            payload->spreadMs = spreadMs;
            staleStartMs = m_run.master->now();
            m_run.master->streamFrame(staleType, seq, payload);
        };

        m_run.master->setRule([&](const MasterRequest& request) {
            MasterAnswer answer;
            const QByteArray md5 = requestedMd5(request);
            if (videos.md5s.contains(md5)) {
                if (queueAfterMs < 0 && md5 == videos.md5s.first())
                    sendStale(request.seq - 1);
                answer.afterEarlier = true;
                answer.streamed = downloadPayload(videos.files.at(videos.md5s.indexOf(md5)), "v.mp4", md5);
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        if (queueAfterMs >= 0) {
            // A copy of the hello's reply, as a download of another file.
            sendStale(m_run.master->requests.first().seq);
            QTest::qWait(queueAfterMs);
        }
        queueVideos(videos);
        QVERIFY(m_run.waitFinished(5, 40000));

        QVERIFY(staleStartMs >= 0);
        QVERIFY(!QFileInfo::exists(staleFolder + QLatin1Char('/') + staleName));
        const int givenUp = checkVideos(videos, 2, staleStartMs + spreadMs);
        QVERIFY(givenUp >= 0);
        QVERIFY(givenUp <= 1);
        // Passed over, the stale frame leaves the connection as it was; only a given-up request
        // replaces it.
        QCOMPARE(m_run.master->connections, 1 + givenUp);
        QCOMPARE(hiddenFiles(m_ppt), QStringList());
        QCOMPARE(hiddenFiles(m_video), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSlaveLateReplies)
#include "tst_slave_late_replies.moc"
