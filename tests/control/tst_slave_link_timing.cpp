// The slave link's waits in real time against a fake master: answers held back, no answer at
// all, an answer in two parts, and an answer that comes after its request was given up.
#include "captured_log.h"
#include "link_fixture.h"

using namespace slavefixture;

// Declared before the data table uses it: an optimised build resolves the type id right there.
Q_DECLARE_METATYPE(MasterAnswer::Breakage)

class TestSlaveLinkTiming : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;

private slots:
    void initTestCase() { QVERIFY(m_run.slave.start()); }
    void init() { QVERIFY(m_run.startMaster()); }
    void cleanup() { m_run.stopAll(); }

    void noByteOfARequestBeforeThePreviousReply()
    {
        m_run.master->setRule([](const MasterRequest& request) {
            MasterAnswer answer;
            answer.delayMs = 2000;
            answer.flags = request.type == H ? 0x3 : 0;
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(3, 15000));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, P, V}));
        for (int i = 1; i < 3; ++i) {
            const qint64 sent = m_run.master->requests.at(i).atMs;
            const qint64 answered = m_run.master->answeredAtMs.at(i - 1);
            QVERIFY2(sent >= answered, qPrintable(QStringLiteral("%1 < %2").arg(sent).arg(answered)));
        }
    }

    void withoutAnAnswerTheNextRequestGoesFiveSecondsLater()
    {
        m_run.master->setRule([](const MasterRequest& request) {
            MasterAnswer answer;
            answer.flags = request.type == H ? 0x3 : 0;
            answer.silent = request.type == P;
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(3, 15000));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, P, V}));
        QCOMPARE(m_run.outcomeOf(1), int(Helper_Message_Push_Slave::NoReply));
        const qint64 gap = m_run.master->requests.at(2).atMs - m_run.master->requests.at(1).atMs;
        QVERIFY2(gap >= 4500 && gap <= 5500, qPrintable(QString::number(gap)));
    }

    void anAnswerInTwoPartsASecondApartIsHandled()
    {
        const QByteArray list = mediaList({{QStringLiteral("分段.ppt"), md5("s")}});
        m_run.master->setRule([&list](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == H) {
                answer.flags = 0x1;
            } else {
                answer.payload = list;
                answer.splitGapMs = 1000;
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2, 10000));
        QCOMPARE(m_run.outcomeOf(1), 1);
        QCOMPARE(Helper_Sql::instance()->configBytes(QStringLiteral("_PPT_Array")), list);
    }

    // A reply that comes after its request was given up is not taken for the next one's. The
    // link has replaced the connection by then; the master sends it on the new one.
    void anAnswerAfterTheDropPairsWithNothing()
    {
        QVERIFY(Helper_Sql::instance()->replaceForwards(protobuf_Data::Forward_Control_Update2()));
        int forwardAsks = 0;
        FakeMaster* master = m_run.master.get();
        QObject held;  // the late answer goes with the test
        m_run.master->setRule([&forwardAsks, &held, master](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == F && ++forwardAsks == 1) {
                answer.silent = true;
                QTimer::singleShot(6000, &held, [master] {
                    MasterAnswer late;
                    late.payload = forwardList({QStringLiteral("late")});
                    master->sendRaw(FakeMaster::frameFor(F, late));
                    master->answeredAtMs << master->now();
                });
            } else if (request.type == F) {
                answer.payload = forwardList({QStringLiteral("own")});
            } else if (request.type == K) {
                answer.payload = keyboadList({QStringLiteral("k-own")});
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        m_run.command(F);
        QVERIFY(m_run.waitFinished(3, 10000));
        QCOMPARE(m_run.outcomeOf(2), int(Helper_Message_Push_Slave::NoReply));
        QTRY_COMPARE_WITH_TIMEOUT(m_run.master->answeredAtMs.size(), 3, 5000);
        QTest::qWait(300);
        m_run.command(K);
        m_run.command(F);
        QVERIFY(m_run.waitFinished(5));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, F, K, F}));
        QCOMPARE(m_run.outcomeOf(3), 1);
        QCOMPARE(m_run.outcomeOf(4), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Keyboad"), QStringLiteral("remarks")), QStringList{"k-own"});
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), QStringList{"own"});
    }

    // The master holds the forward restore's reply past the link's wait, then sends it right
    // before the keyboard restore's reply: the late frame is passed over and the keyboard table
    // is stored. A late frame that is not sound is no frame to pass over: both are cleared.
    void aLateReplyRightBeforeTheAwaitedOne_data()
    {
        QTest::addColumn<MasterAnswer::Breakage>("late");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QStringList>("keyboad");
        QTest::newRow("sound late reply") << MasterAnswer::Intact << 1 << QStringList{"k-own"};
        QTest::newRow("late reply with a bad checksum")
            << MasterAnswer::WrongChecksum << int(Helper_Message_Push_Slave::TailMismatch) << QStringList{"k-kept"};
    }

    void aLateReplyRightBeforeTheAwaitedOne()
    {
        QFETCH(MasterAnswer::Breakage, late);
        QVERIFY(Helper_Sql::instance()->replaceForwards(protobuf_Data::Forward_Control_Update2()));
        protobuf_Data::Keyboad_Control_Update2 kept;
        QVERIFY(MessageIo::parse(kept, keyboadList({QStringLiteral("k-kept")})));
        QVERIFY(Helper_Sql::instance()->replaceKeyboads(kept));
        FakeMaster* master = m_run.master.get();
        m_run.master->setRule([master, late](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == F) {
                answer.silent = true;
            } else if (request.type == K) {
                MasterAnswer held;
                held.payload = forwardList({QStringLiteral("late")});
                held.breakage = late;
                master->sendRaw(FakeMaster::frameFor(F, held));
                answer.payload = keyboadList({QStringLiteral("k-own")});
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        m_run.command(F);
        m_run.command(K);
        QVERIFY(m_run.waitFinished(4, 15000));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, F, K}));
        QCOMPARE(m_run.outcomeOf(2), int(Helper_Message_Push_Slave::NoReply));
        QTEST(m_run.outcomeOf(3), "outcome");
        QTEST(columnOf(QStringLiteral("T_Keyboad"), QStringLiteral("remarks")), "keyboad");
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), QStringList());
    }

    // The master answers the keyboard restore with nothing but heartbeat-type frames for longer
    // than the reply wait: whole ones every 200 ms, or ones a byte longer each time, sent in two
    // pieces 0.5 s apart. Their bytes never extend the wait: the exchange ends at its deadline,
    // the queued mouse restore goes out, and the frames passed over make one log line, not one
    // each.
    void framesOfAnotherTypeDoNotHoldTheExchange_data()
    {
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<bool>("inPieces");
        QTest::newRow("whole frames") << 200 << false;
        QTest::newRow("growing frames in two pieces") << 500 << true;
    }

    void framesOfAnotherTypeDoNotHoldTheExchange()
    {
        QFETCH(int, intervalMs);
        QFETCH(bool, inPieces);
        FakeMaster* master = m_run.master.get();
        QTimer stream;
        stream.setInterval(intervalMs);
        int ticks = 0;
        QByteArray frame;
        connect(&stream, &QTimer::timeout, this, [master, inPieces, &ticks, &frame] {
            if (!inPieces) {
                master->sendRaw(FakeMaster::frameFor(FrameCodec::kHeartbeatType, MasterAnswer()));
            } else if (ticks % 2 == 0) {
                MasterAnswer longer;
                longer.payload = QByteArray(ticks / 2 + 1, 'x');
                frame = FakeMaster::frameFor(FrameCodec::kHeartbeatType, longer);
                master->sendRaw(frame.left(frame.size() / 2));
            } else {
                master->sendRaw(frame.mid(frame.size() / 2));
            }
            ++ticks;
        });
        m_run.master->setRule([&stream](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == K) {
                answer.silent = true;
                stream.start();
            } else if (request.type == M) {
                stream.stop();
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QStringList skipped;
        {
            CapturedLog log;
            m_run.command(K);
            m_run.command(M);
            const bool ended = m_run.waitFinished(4, 15000);
            stream.stop();
            m_run.master->setRule(FakeMaster::Rule());
            QVERIFY(ended);
            skipped = log.holding(QString::number(FrameCodec::kHeartbeatType, 16));
        }
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, K, M}));
        QCOMPARE(m_run.outcomeOf(2), int(Helper_Message_Push_Slave::NoReply));
        // A piece in flight when the mouse restore went out may stand before its reply.
        if (!inPieces)
            QCOMPARE(m_run.outcomeOf(3), 1);
        const qint64 gap = m_run.master->requests.at(3).atMs - m_run.master->requests.at(2).atMs;
        QVERIFY2(gap >= 4500 && gap <= 9000, qPrintable(QString::number(gap)));
        QVERIFY2(ticks * intervalMs >= 4000, qPrintable(QString::number(ticks)));
        // One line for the keyboard restore's exchange (the mouse restore's may have its own).
        const QStringList forKeyboad = skipped.filter(QString::number(K, 16));
        QCOMPARE(forKeyboad.size(), 1);
        QVERIFY2(skipped.size() <= 2, qPrintable(skipped.join(QLatin1Char('\n'))));
    }

    // A hundred thousand sound frames of as many other types ahead of the awaited reply: the
    // reply is handled and the frames passed over make one short line that names their count
    // and the first ten types.
    void manySkippedFramesMakeOneShortLine()
    {
        constexpr int kFrames = 100000;
        constexpr quint32 kFirstType = 0x70020000;
        QByteArray others;
        others.reserve(kFrames * FrameCodec::kReplyOverhead);
        for (int i = 0; i < kFrames; ++i)
            FrameCodec::appendReplyFrame(others, kFirstType + quint32(i), 1, 0, 200, nullptr, 0);
        FakeMaster* master = m_run.master.get();
        m_run.master->setRule([master, &others](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == K) {
                master->sendRaw(others);
                answer.payload = keyboadList({QStringLiteral("k-after-many")});
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QStringList lines;
        {
            CapturedLog log;
            m_run.command(K);
            QVERIFY(m_run.waitFinished(3, 30000));
            lines = log.holding(QString::number(kFirstType, 16));
        }
        QCOMPARE(m_run.outcomeOf(2), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Keyboad"), QStringLiteral("remarks")), QStringList{"k-after-many"});
        QCOMPARE(lines.size(), 1);
        const QString& line = lines.first();
        QVERIFY2(line.size() < 250, qPrintable(QString::number(line.size())));
        QVERIFY2(line.contains(QString::number(kFrames)), qPrintable(line));
        QVERIFY2(line.contains(QString::number(kFirstType + 9, 16)), qPrintable(line));
        QVERIFY2(!line.contains(QString::number(kFirstType + 10, 16)), qPrintable(line));
    }

    // Sound frames ahead of the keyboard restore's reply: of other types, of its own type but
    // answering another request (another sequence number), or both. The reply is handled, and
    // the log says what was passed over: one line per kind, each with its count.
    void skippedFramesAreNamedByWhatTheyWere_data()
    {
        QTest::addColumn<int>("otherTypes");
        QTest::addColumn<int>("sameType");
        QTest::newRow("other types") << 3 << 0;
        QTest::newRow("own type, another request") << 0 << 2;
        QTest::newRow("both") << 1 << 4;
    }

    void skippedFramesAreNamedByWhatTheyWere()
    {
        QFETCH(int, otherTypes);
        QFETCH(int, sameType);
        FakeMaster* master = m_run.master.get();
        m_run.master->setRule([master, otherTypes, sameType](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == K) {
                QByteArray ahead;
                for (int i = 0; i < otherTypes; ++i)
                    FrameCodec::appendReplyFrame(ahead, FrameCodec::kHeartbeatType, request.seq, 0, 200, nullptr, 0);
                for (int i = 0; i < sameType; ++i)
                    FrameCodec::appendReplyFrame(ahead, K, request.seq + 1 + quint32(i), 0, 200, nullptr, 0);
                master->sendRaw(ahead);
                answer.payload = keyboadList({QStringLiteral("k-after-skipped")});
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QStringList lines;
        {
            CapturedLog log;
            m_run.command(K);
            QVERIFY(m_run.waitFinished(3, 15000));
            lines = log.holding(QStringLiteral("跳过了"));
        }
        QCOMPARE(m_run.outcomeOf(2), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Keyboad"), QStringLiteral("remarks")), QStringList{"k-after-skipped"});
        const QString keyboad = QString::number(K, 16);
        const QStringList others = lines.filter(QStringLiteral("其他类型"));
        const QStringList same = lines.filter(QStringLiteral("同类型（应答其他请求）"));
        QCOMPARE(others.size(), otherTypes > 0 ? 1 : 0);
        QCOMPARE(same.size(), sameType > 0 ? 1 : 0);
        QCOMPARE(lines.size(), others.size() + same.size());
        if (otherTypes > 0) {
            const QString expected = QStringLiteral("等待请求%1的回复时跳过了%2个其他类型的帧：%3")
                                         .arg(keyboad)
                                         .arg(otherTypes)
                                         .arg(QString::number(FrameCodec::kHeartbeatType, 16));
            QCOMPARE(others.first(), expected);
        }
        if (sameType > 0)
            QCOMPARE(same.first(), QStringLiteral("等待请求%1的回复时跳过了%2个同类型（应答其他请求）的帧").arg(keyboad).arg(sameType));
    }
};

QTEST_GUILESS_MAIN(TestSlaveLinkTiming)
#include "tst_slave_link_timing.moc"
