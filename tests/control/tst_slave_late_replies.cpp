// A download given up while the master was busy, whose reply then comes late (64 MiB over
// seconds, or a reply of the same type as the next request), with three video downloads queued
// behind it: the late frame is passed over to its end and never taken for another reply, so at
// most the request whose whole wait it spans is given up and every other download is written.
// Real time: the link waits 5 s for a reply.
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

    int outcomeOfType(quint32 type, int nth = 0) const
    {
        for (const auto& exchange : m_run.finished) {
            if (exchange.first == type && nth-- == 0)
                return exchange.second;
        }
        return 0;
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

    void lateReplyWithDownloadsQueued_data()
    {
        QTest::addColumn<SlaveMedia::Kind>("lateKind");
        QTest::addColumn<int>("lateMiB");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("spreadMs");
        QTest::addColumn<int>("queueAfterGiveUpMs");  // -1: queued right behind the late one
        // The late reply is whole before the first video's wait runs out (on a quick machine).
        QTest::newRow("short late reply") << SlaveMedia::Kind::Ppt << 16 << 5500 << 2000 << -1;
        // It spans the first video's whole wait: that one may be given up, no other.
        QTest::newRow("late reply spanning a wait") << SlaveMedia::Kind::Ppt << 64 << 6000 << 6500 << -1;
        // It starts while the link is idle; the videos are queued in its middle.
        QTest::newRow("late reply begun while idle") << SlaveMedia::Kind::Ppt << 16 << 5500 << 3000 << 1500;
        // A late video reply right before the first video's own: another request's, passed over.
        QTest::newRow("late reply of the same type") << SlaveMedia::Kind::Video << 4 << 6000 << 1000 << -1;
    }

    void lateReplyWithDownloadsQueued()
    {
        QFETCH(SlaveMedia::Kind, lateKind);
        QFETCH(int, lateMiB);
        QFETCH(int, delayMs);
        QFETCH(int, spreadMs);
        QFETCH(int, queueAfterGiveUpMs);

        const QString lateName = lateKind == SlaveMedia::Kind::Ppt ? QStringLiteral("late.ppt") : QStringLiteral("late.mp4");
        const QString lateFolder = lateKind == SlaveMedia::Kind::Ppt ? m_ppt : m_video;
        const quint32 lateType = SlaveMedia::info(lateKind).downloadType;
        const quint32 videoType = SlaveMedia::info(SlaveMedia::Kind::Video).downloadType;
        auto late = std::make_shared<const MadeFile>(qint64(lateMiB) << 20, 7);
        const QByteArray lateMd5 = late->md5();
        QList<std::shared_ptr<const MadeFile>> videos;
        QList<QByteArray> videoMd5s;
        for (quint32 i = 0; i < 3; ++i) {
            videos << std::make_shared<const MadeFile>(256 << 10, 100 + i);
            videoMd5s << videos.last()->md5();
        }

        m_run.master->setRule([&](const MasterRequest& request) {
            MasterAnswer answer;
            const QByteArray md5 = requestedMd5(request);
            if (md5 == lateMd5) {
                answer.delayMs = delayMs;
                answer.streamed = downloadPayload(late, lateName.toUtf8(), md5);
                answer.streamed->spreadMs = spreadMs;
            } else if (videoMd5s.contains(md5)) {
                // A busy master answers in order.
                answer.afterEarlier = true;
                answer.streamed = downloadPayload(videos.at(videoMd5s.indexOf(md5)), "v.mp4", md5);
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        queueDownload(m_run.link, lateKind, lateName, lateMd5);
        const auto queueVideos = [&] {
            for (int i = 0; i < 3; ++i)
                queueDownload(m_run.link, SlaveMedia::Kind::Video, QStringLiteral("v%1.mp4").arg(i), videoMd5s.at(i));
        };
        if (queueAfterGiveUpMs < 0) {
            queueVideos();
        } else {
            QVERIFY(m_run.waitFinished(3, 10000));
            QTest::qWait(queueAfterGiveUpMs);
            queueVideos();
        }
        QVERIFY(m_run.waitFinished(6, 40000));

        QCOMPARE(outcomeOfType(lateType), int(Helper_Message_Push_Slave::NoReply));
        QVERIFY(!QFileInfo::exists(lateFolder + QLatin1Char('/') + lateName));
        // The master answers in order: hello, upload, the late reply, then the videos. A video
        // may be given up only when the late reply spanned its whole wait (on a slow machine the
        // late reply takes longer than it is spread over, and may span more than one).
        QCOMPARE(m_run.master->answeredAtMs.size(), 6);
        const qint64 lateDoneMs = m_run.master->answeredAtMs.at(2);
        const int skipLate = lateType == videoType ? 1 : 0;
        int givenUp = 0;
        for (int i = 0; i < 3; ++i) {
            const QString path = m_video + QStringLiteral("/v%1.mp4").arg(i);
            const int outcome = outcomeOfType(videoType, skipLate + i);
            const qint64 waitEndMs = m_run.master->requests.at(3 + i).atMs + Helper_Message_Push_Slave::kReplyDataMs;
            if (outcome == int(Helper_Message_Push_Slave::NoReply) && waitEndMs <= lateDoneMs + 500) {
                ++givenUp;
                QVERIFY(!QFileInfo::exists(path));
                continue;
            }
            QVERIFY2(outcome == 1, qPrintable(QStringLiteral("video %1: outcome %2, its wait ended %3 ms after the late reply")
                                                  .arg(i).arg(outcome).arg(waitEndMs - lateDoneMs)));
            QCOMPARE(fileMd5(path), videoMd5s.at(i));
        }
        qInfo("videos given up: %d", givenUp);
        QCOMPARE(hiddenFiles(m_ppt), QStringList());
        QCOMPARE(hiddenFiles(m_video), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSlaveLateReplies)
#include "tst_slave_late_replies.moc"
