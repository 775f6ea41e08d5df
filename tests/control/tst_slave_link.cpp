// The slave link in its own thread against a fake master on loopback: the hello at start, the
// follow-ups the replies' words ask for, one request at a time, broken replies, a master that
// closes the connection or sends more than asked, and the MMCM commands that drive the link.
#include "link_fixture.h"

#include <QFile>
#include <QtEndian>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace slavefixture;

namespace {

quint32 bitOf(quint32 type)
{
    for (const SlaveRequests::FollowUp& followUp : SlaveRequests::followUps()) {
        if (followUp.type == type)
            return followUp.bit;
    }
    return 0;
}

// A connection to the master's port waiting for its handshake to be answered, as the kernel lists
// it (state 02, SYN_SENT; the port in hex).
bool connectingToMaster()
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray port = QByteArray::number(Helper_Message_Push_Slave::kMasterPort, 16).toUpper();
    const QByteArray master = QByteArray("0100007F:") + port.rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(2) == master && fields.at(3) == "02")
            return true;
    }
    return false;
}

}  // namespace

class TestSlaveLink : public QObject
{
    Q_OBJECT
private:
    LinkRun m_run;

private slots:
    void initTestCase() { QVERIFY(m_run.slave.start()); }
    void init() { QVERIFY(m_run.startMaster()); }
    void cleanup() { m_run.stopAll(); }

    void helloFirstThenThePendingUpdatesWithoutUpload()
    {
        m_run.master->setRule(answerAll(0x0F03));
        m_run.startLink();
        QVERIFY(m_run.waitFinished(7));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, P, V, B, F, K, M}));
        QVERIFY2(m_run.master->requests.first().atMs < 2000, qPrintable(QString::number(m_run.master->requests.first().atMs)));
        quint32 seq = 0;
        for (const MasterRequest& request : m_run.master->requests) {
            // Each request its own number, in sending order.
            QCOMPARE(request.seq, ++seq);
            QCOMPARE(request.session, FrameCodec::kNoSession);
            QCOMPARE(request.connection, 1);
        }
        for (int i = 0; i < 7; ++i)
            QCOMPARE(m_run.outcomeOf(i), 1);
        // The last reply's word was 0: nothing more is coming, an upload least of all.
        QCOMPARE(m_run.link->queuedTypes(), QList<quint32>());
        QCOMPARE(m_run.master->requests.size(), 7);
    }

    void helloWithoutPendingUpdatesUploads()
    {
        m_run.master->setRule(answerAll(0));
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U}));
        protobuf_Data::Config_Upload upload;
        QVERIFY(MessageIo::parse(upload, m_run.master->requests.at(1).payload));
        QCOMPARE(upload.tm_config().ipv4(), ownIpv4());
    }

    // The master clears one bit per answer and reports the rest; a bit still set when a later
    // reply arrives is asked for again, behind what is already queued.
    void aMasterClearingOneBitPerAnswer()
    {
        quint32 mask = 0xF03;
        m_run.master->setRule([&mask](const MasterRequest& request) {
            mask &= ~bitOf(request.type);
            MasterAnswer answer;
            answer.flags = mask;
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(22, 20000));
        const QList<quint32> expected{H, P, V, B, F, K, M, V, B, F, K, M, B, F, K, M, F, K, M, K, M, M};
        QCOMPARE(m_run.master->types(), expected);
        QCOMPARE(m_run.link->queuedTypes(), QList<quint32>());
    }

    void brokenReplyIsDroppedAndTheNextRequestGoesAtOnce_data()
    {
        QTest::addColumn<int>("breakage");
        QTest::addColumn<int>("outcome");
        QTest::newRow("wrong tail") << int(MasterAnswer::WrongTail) << int(Helper_Message_Push_Slave::TailMismatch);
        QTest::newRow("wrong checksum") << int(MasterAnswer::WrongChecksum)
                                        << int(Helper_Message_Push_Slave::ChecksumMismatch);
    }

    void brokenReplyIsDroppedAndTheNextRequestGoesAtOnce()
    {
        QFETCH(int, breakage);
        const QByteArray before = Helper_Sql::instance()->configBytes(QStringLiteral("_PPT_Array"));
        m_run.master->setRule([breakage](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == H)
                answer.flags = 0x3;
            if (request.type == P) {
                answer.breakage = MasterAnswer::Breakage(breakage);
                answer.payload = mediaList({{QStringLiteral("x.ppt"), md5("x")}});
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(3));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, P, V}));
        QTEST(m_run.outcomeOf(1), "outcome");
        QCOMPARE(m_run.outcomeOf(2), 1);
        const qint64 gap = m_run.master->requests.at(2).atMs - m_run.master->answeredAtMs.at(1);
        QVERIFY2(gap < 1000, qPrintable(QString::number(gap)));
        QCOMPARE(Helper_Sql::instance()->configBytes(QStringLiteral("_PPT_Array")), before);
    }

    // The master breaks the frame format in the middle of a run, in the answer to a base restore
    // or while the link is idle. The request waiting, if any, fails; the connection goes, and
    // the forward restore asked for next is answered on a new one. Beside them, a sound answer
    // keeps its connection.
    void aFrameOutOfStepEndsItsConnection_data()
    {
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<int>("restoreOutcome");
        QTest::addColumn<int>("connectionsAfter");
        const int tail = Helper_Message_Push_Slave::TailMismatch;
        QTest::newRow("sound answer") << "none" << 1 << 1;
        QTest::newRow("head with an impossible length") << "impossible length" << tail << 2;
        QTest::newRow("wrong tail") << "wrong tail" << tail << 2;
        QTest::newRow("wrong checksum") << "wrong checksum" << int(Helper_Message_Push_Slave::ChecksumMismatch) << 2;
        QTest::newRow("broken frame of another type first") << "broken other" << tail << 2;
        QTest::newRow("impossible length while idle") << "idle" << 1 << 2;
    }

    void aFrameOutOfStepEndsItsConnection()
    {
        QFETCH(QString, breakage);
        // A reply head of the request's own type that announces 2 GiB, and what follows it.
        const auto impossibleHead = [](quint32 type, quint32 seq) {
            QByteArray head(FrameCodec::kReplyHeadSize, '\0');
            qToLittleEndian(type, head.data());
            qToLittleEndian(seq, head.data() + 4);
            qToLittleEndian(quint16(200), head.data() + 12);
            qToLittleEndian(quint32(0x80000000u), head.data() + 14);
            return head + FrameCodec::replyFrame(type, seq, 0, 200, QByteArray(40, 'x'));
        };
        FakeMaster* master = m_run.master.get();
        m_run.master->setRule([master, breakage, impossibleHead](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type != B)
                return answer;
            if (breakage == QLatin1String("impossible length")) {
                master->sendRaw(impossibleHead(B, request.seq));
                answer.silent = true;
            } else if (breakage == QLatin1String("wrong tail")) {
                answer.breakage = MasterAnswer::WrongTail;
            } else if (breakage == QLatin1String("wrong checksum")) {
                answer.breakage = MasterAnswer::WrongChecksum;
            } else if (breakage == QLatin1String("broken other")) {
                MasterAnswer other;
                other.breakage = MasterAnswer::WrongTail;
                master->sendRaw(FakeMaster::frameFor(K, other, request.seq));
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QTRY_VERIFY(m_run.link->isWritable());
        if (breakage == QLatin1String("idle")) {
            m_run.master->sendRaw(impossibleHead(K, 99));
            // The link lets the connection go as the bytes come, and makes a new one.
            QTRY_COMPARE_WITH_TIMEOUT(m_run.master->connections, 2, 10000);
        }
        m_run.command(B);
        QVERIFY(m_run.waitFinished(3, 15000));
        QTEST(m_run.outcomeOf(2), "restoreOutcome");
        m_run.command(F);
        QVERIFY(m_run.waitFinished(4, 15000));
        QCOMPARE(m_run.finished.at(3), qMakePair(F, 1));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, B, F}));
        QTEST(m_run.master->requests.last().connection, "connectionsAfter");
        QTEST(m_run.master->connections, "connectionsAfter");
    }

    // The master closes the connection after its answer to the hello: the list request behind it
    // goes on a new connection. When the request crosses the close (it reaches the master as the
    // master closes, and is never answered there), it goes once more on a new connection.
    void aMasterClosingBetweenRequestsIsLinkedAgain_data()
    {
        QTest::addColumn<bool>("crossing");
        QTest::newRow("closed before the next request") << false;
        QTest::newRow("the next request crossing the close") << true;
    }

    void aMasterClosingBetweenRequestsIsLinkedAgain()
    {
        QFETCH(bool, crossing);
        const QByteArray list = mediaList({{QStringLiteral("new.ppt"), md5("n")}});
        FakeMaster* master = m_run.master.get();
        m_run.master->setRule([&list, crossing, master](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == H) {
                answer.flags = 0x1;
                answer.closeAfter = !crossing;
            } else if (request.type == P) {
                if (crossing && request.connection == 1) {
                    answer.silent = true;
                    QTimer::singleShot(0, [master] { master->dropClient(); });
                }
                answer.payload = list;
            }
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QCOMPARE(m_run.master->types(), crossing ? (QList<quint32>{H, P, P}) : (QList<quint32>{H, P}));
        QCOMPARE(m_run.master->requests.last().connection, 2);
        QCOMPARE(m_run.outcomeOf(1), 1);
        QCOMPARE(Helper_Sql::instance()->configBytes(QStringLiteral("_PPT_Array")), list);
    }

    // Bytes the master sends beyond a reply never pass for the next request's reply.
    void bytesBeyondAReplyAreNotTheNextReply()
    {
        QVERIFY(Helper_Sql::instance()->recreateForwardTable());
        m_run.master->setRule([](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == H) {
                // A stray second frame right behind the hello's answer.
                MasterAnswer stray;
                stray.payload = forwardList({QStringLiteral("stray")});
                answer.extra = FakeMaster::frameFor(F, stray);
            }
            if (request.type == F)
                answer.payload = forwardList({QStringLiteral("own")});
            return answer;
        });
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QTest::qWait(200);
        m_run.command(F);
        QVERIFY(m_run.waitFinished(3));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, F}));
        QCOMPARE(m_run.outcomeOf(1), 1);
        QCOMPARE(m_run.outcomeOf(2), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), QStringList{"own"});
    }

    // The master's accept queue is full, so the link's first connection attempt hangs in its
    // handshake: a request appended meanwhile waits in the queue and goes out, first, once the
    // master takes the connection.
    void aRequestAppendedWhileConnectingGoesOnceTheMasterAccepts()
    {
        m_run.master.reset();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(Helper_Message_Push_Slave::kMasterPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        // Room for one connection that nobody takes: the next handshake's first packet is dropped.
        QVERIFY(::listen(listener, 0) == 0);
        m_run.master = std::make_unique<FakeMaster>();
        QVERIFY(m_run.master->adoptPaused(listener));
        QTcpSocket filler;
        filler.connectToHost(QHostAddress::LocalHost, Helper_Message_Push_Slave::kMasterPort);
        QVERIFY(filler.waitForConnected(5000));
        m_run.master->setRule(answerAll(0));

        m_run.startLink();
        QVERIFY(QTest::qWaitFor([] { return connectingToMaster(); }, 5000));
        m_run.command(F);
        QCOMPARE(m_run.link->queuedTypes(), QList<quint32>{F});
        QVERIFY(!m_run.link->isWritable());
        QVERIFY(m_run.master->requests.isEmpty());

        m_run.master->acceptAgain();
        QVERIFY(m_run.waitFinished(3, 15000));
        QCOMPARE(m_run.master->types().mid(0, 2), (QList<quint32>{F, H}));
        QCOMPARE(m_run.master->types().count(F), 1);
        QCOMPARE(m_run.outcomeOf(0), 1);
        QCOMPARE(m_run.master->requests.first().connection, 2);
    }

    void commandsQueueTheirRequestsInOrder()
    {
        m_run.master->setRule(answerAll(0));
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        QTRY_VERIFY(m_run.link->isWritable());
        const QList<quint32> codes{U, 0x3001000A, K, H, 0x30010009};
        for (const quint32 code : codes)
            m_run.command(code);
        // Known codes in lower case, other lengths and other codes are not commands.
        m_run.slave.env->Exec_Command(SlaveMode::commandText(U).toLower());
        m_run.slave.env->Exec_Command(SlaveMode::commandText(SlaveRequests::kPptDownload));
        m_run.slave.env->Exec_Command(SlaveMode::commandText(U) + QStringLiteral("00"));
        // The second hello's own word is 0, so it brings one more upload.
        QVERIFY(m_run.waitFinished(8));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, U, 0x3001000A, K, H, 0x30010009, U}));
        QTest::qWait(300);
        QCOMPARE(m_run.master->requests.size(), 8);
    }

    // From the eighth socket error on, the link closes its connection and links again; the count
    // starts over once that was asked for.
    void eightSocketErrorsMakeTheLinkConnectAnew()
    {
        m_run.master->setRule(answerAll(0));
        m_run.startLink();
        QVERIFY(m_run.waitFinished(2));
        for (int i = 0; i < 7; ++i)
            m_run.link->OnSocketError(QAbstractSocket::NetworkError);
        m_run.command(B);
        QVERIFY(m_run.waitFinished(3));
        QCOMPARE(m_run.master->requests.at(2).connection, 1);
        QCOMPARE(m_run.link->errorCount(), 7);

        m_run.link->OnSocketError(QAbstractSocket::NetworkError);
        m_run.command(F);
        QVERIFY(m_run.waitFinished(4));
        QCOMPARE(m_run.master->types(), (QList<quint32>{H, U, B, F}));
        QCOMPARE(m_run.master->requests.at(3).connection, 2);
        QCOMPARE(m_run.outcomeOf(3), 1);
        QCOMPARE(m_run.link->errorCount(), 0);
    }

    void helloCommandWithoutAWritableLinkEndsTheEventLoop()
    {
        m_run.master->close();
        m_run.startLink();
        QVERIFY(m_run.waitFinished(1));
        QCOMPARE(m_run.outcomeOf(0), int(Helper_Message_Push_Slave::NotConnected));
        QVERIFY(!m_run.link->isWritable());
        QTimer::singleShot(0, [this] { m_run.command(H); });
        QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(m_run.link->queuedTypes(), QList<quint32>());
    }

    void stoppingEndsAWaitAtOnce()
    {
        m_run.master->setRule([](const MasterRequest&) {
            MasterAnswer answer;
            answer.silent = true;
            return answer;
        });
        m_run.startLink();
        QTRY_COMPARE(m_run.master->requests.size(), 1);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(m_run.link->stopLink(2000));
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestSlaveLink)
#include "tst_slave_link.moc"
