// The slave link's requests on their own: the frames they build, how a reply is read, which
// follow-ups its word queues, and what each reply handler stores, on a real database and real
// media folders. Replies are handed over as the link hands them; no socket is involved.
#include "slave_fixture.h"
#include "vesk_button.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QtTest>

using namespace slavefixture;

namespace {

// Type word the probe request puts in its frames; tests derive other types from it as kProbeType +
// 1 and kProbeType - 1.
constexpr quint32 kProbeType = 0x30010003;

// A request whose handler only notes what it was given.
class ProbeRequest : public BaseMessage2
{
public:
    explicit ProbeRequest(Helper_Message_Push_Slave* link) : BaseMessage2(link) { setType(kProbeType); }
    // Copies the payload into a new buffer, because the reference it gets belongs to the caller.
    // Returning 0 lets parseReply see that the handler ran once, and with which bytes.
    int handle(QByteArray& payload) override
    {
        ++handled;
        lastPayload = QByteArray(payload.constData(), payload.size());
        return 0;
    }
    int handled = 0;
    QByteArray lastPayload;
};

// Builds one row for the forward table. The name doubles as the command text, so restores can be
// checked by reading back the forward_name column alone.
protobuf_Data::Forward_Control forwardEntry(const QString& name)
{
    protobuf_Data::Forward_Control entry;
    entry.set_forward_name(name.toStdString());
    entry.set_function_number(0x10);
    entry.set_udp_adress("127.0.0.1");
    entry.set_udp_port(9);
    entry.set_forward_cmd(name.toStdString());
    return entry;
}

}  // namespace

// Each test starts from init(), which points the four media settings at folders under the slave's
// app directory and empties the follow-up queue. cleanup() then requires the queue to be empty
// again. So any follow-up a test triggers must be drained and checked inside that test.
class TestSlaveRequests : public QObject
{
    Q_OBJECT
private:
    // The running slave: its environment, database and app directory. It is started once for the
    // whole case and stopped at the end.
    Slave m_slave;
    Helper_Message_Push_Slave* m_link = nullptr;
    SysEnvironment* env() { return m_slave.env; }

    // Every setting row, the three action tables and every file beside the database.
    QStringList state()
    {
        // A snapshot of all stored state as strings. Refusal and mismatch tests compare one taken
        // before a reply with one taken after, so a change anywhere in these tables or files fails
        // them.
        QStringList all = tableRows(QStringLiteral("T_Config"));
        all << tableRows(QStringLiteral("T_Forward")) << tableRows(QStringLiteral("T_Keyboad"))
            << tableRows(QStringLiteral("T_Mouse")) << folderState(m_slave.appDir());
        return all;
    }

    // Replaces the forward table through the same helper the restores use, so the tests that
    // follow start from a known set of names.
    void setForwards(const QStringList& names)
    {
        protobuf_Data::Forward_Control_Update2 list;
        for (const QString& name : names)
            *list.add_forward_cmd_array() = forwardEntry(name);
        QVERIFY(Helper_Sql::instance()->replaceForwards(list));
    }

    // A request of the given type, built on the shared link. Because the link counts sequence
    // numbers, each call takes the next number.
    template <typename Request>
    std::unique_ptr<Request> built()
    {
        auto request = std::make_unique<Request>(m_link);
        request->buildRequest();
        return request;
    }

    // A download request for one media kind. The file name and MD5 text are fixed when it is
    // built, before any reply is fed.
    std::unique_ptr<Msg_File_Download> download(SlaveMedia::Kind kind, const QString& name, const QByteArray& md5Text)
    {
        auto request = std::unique_ptr<Msg_File_Download>(SlaveMedia::newDownload(kind, m_link));
        request->buildRequest(name, md5Text);
        return request;
    }

    // The payload a master would send for a download: the file's name, its MD5 text and its
    // content, serialised.
    static QByteArray downloadReply(const QString& name, const QByteArray& md5Text, const QByteArray& content)
    {
        protobuf_Data::Picture_File_Download2 reply;
        reply.set_file_name(name.toStdString());
        reply.set_file_md5(md5Text.toStdString());
        reply.set_file_bytes(content.toStdString());
        return bytes(reply);
    }

    // The frame as built with sequence number 1 (it carries the link's running count).
    static QByteArray withSeqOne(QByteArray frame)
    {
        // Offset 12 holds the sequence number. Overwriting it with 1 makes the byte-exact
        // comparisons independent of how many requests the link has already built.
        qToLittleEndian<quint32>(1, frame.data() + 12);
        return frame;
    }

private slots:
    void initTestCase()
    {
        // Every other test needs the slave running and one link to build requests on.
        QVERIFY(m_slave.start());
        m_link = m_slave.newLink();
        // Several tests compare the ipv4 field of messages with ownIpv4(), so this checks that it
        // is the loopback address as a host-order integer.
        QCOMPARE(ownIpv4(), 0x7F000001u);
    }

    void cleanupTestCase() { m_slave.stop(); }

    void init()
    {
        env()->setPPT(QStringLiteral("media/ppt"));
        env()->setVideo(QStringLiteral("media/video"));
        env()->setPicture(QStringLiteral("media/picture"));
        env()->setRAR(QStringLiteral("media/rar"));
        // Throws away follow-ups left by setup, so that each test sees only what it queued itself.
        m_slave.drainQueue();
    }

    // An empty queue here proves that no test left an unchecked follow-up. It also proves silent
    // cases, such as a refused reply or the upload's answer, queued nothing.
    void cleanup() { QCOMPARE(m_slave.drainQueue(), QList<quint32>()); }

    // ---- frames ----

    void baseRestoreRequestIsByteExact()
    {
        // Checks the whole built frame against a fixed byte string, with only the sequence number
        // normalised.
        const auto request = built<Msg_Restore_BaseConfig>();
        QCOMPARE(withSeqOne(request->requestFrame()), hex("0A 0D 6F 5E 4D 3C 2B 1A 03 00 01 30 01 00 00 00 06 00 00 00 08 81 80 80 "
                                              "F8 07 89 02 32 08 00 00 00 00 03 00 01 30"));
    }

    void emptyPayloadIsA32ByteFrameWithChecksumOne()
    {
        ProbeRequest probe(m_link);
        // Packing an empty payload still yields a full frame. The test name records its length of
        // 32 bytes and its checksum of one.
        probe.packRequest(QByteArray());
        QCOMPARE(withSeqOne(probe.requestFrame()), hex("0A 0D 6F 5E 4D 3C 2B 1A 03 00 01 30 01 00 00 00 00 00 00 00 "
                                           "01 00 00 00 00 00 00 00 03 00 01 30"));
    }

    // Each request its own sequence number, one up from the last, so that a late reply to one is
    // never taken for another's.
    void everyCommandedRequestCarriesItsOwnSeqAndNoSession()
    {
        quint32 last = 0;
        for (const quint32 type : SlaveRequests::commandTypes()) {
            // Every type listed as a command must be creatable, otherwise the QVERIFY below fails.
            std::unique_ptr<BaseMessage2> request(SlaveRequests::create(type, m_link));
            QVERIFY(request);
            const QByteArray frame = request->requestFrame();
            // The frame layout read here: 8 bytes of session at offset 0, the type at offset 8,
            // the sequence number at offset 12, and the type again in the last 4 bytes.
            QCOMPARE(qFromLittleEndian<quint64>(frame.constData()), FrameCodec::kNoSession);
            QCOMPARE(qFromLittleEndian<quint32>(frame.constData() + 8), type);
            const quint32 seq = qFromLittleEndian<quint32>(frame.constData() + 12);
            QCOMPARE(request->requestSeq(), seq);
            // The first request is not compared with anything. Each later one must be exactly one
            // above the previous, because all of them share m_link.
            if (last != 0)
                QCOMPARE(seq, last + 1);
            last = seq;
            QCOMPARE(qFromLittleEndian<quint32>(frame.constData() + frame.size() - 4), type);
        }
        // Pins the list at ten types, so adding or removing one has to be done on purpose.
        QCOMPARE(SlaveRequests::commandTypes().size(), 10);
    }

    // ---- reading a reply ----

    void parseReply_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("handled");
        QTest::addColumn<QByteArray>("payload");

        // Reply frames made with the fixture: an empty one of 30 bytes and one carrying five
        // bytes. The variants below each spoil one field of these.
        const QByteArray empty = reply(kProbeType, 200, QByteArray());
        const QByteArray five = reply(kProbeType, 200, "hello");
        QByteArray otherType = five;
        // In a reply the type sits at offset 0, so this changes only the type and leaves the tail
        // as it was.
        qToLittleEndian<quint32>(0x12345678, otherType.data());
        QByteArray badChecksum = five;
        // Flips one bit of the byte 12 from the end. The row name calls the result a bad checksum,
        // which parseReply expects to give -2.
        badChecksum[five.size() - 12] = char(badChecksum.at(five.size() - 12) ^ 1);
        QByteArray huge = empty;
        // The length field sits at offset 14. A length near 2^32 must be rejected with -1, not
        // awaited as more bytes.
        qToLittleEndian<quint32>(0xFFFFFFF0u, huge.data() + 14);

        // A result of 0 means not enough bytes yet: one byte short of the 30-byte minimum, or of
        // L+30 for a payload of length L.
        QTest::newRow("29 bytes") << empty.left(29) << 0 << 0 << QByteArray();
        QTest::newRow("30 bytes, length 0") << empty << 1 << 1 << QByteArray();
        QTest::newRow("L+29 bytes") << five.left(five.size() - 1) << 0 << 0 << QByteArray();
        QTest::newRow("L+30 bytes") << five << 1 << 1 << QByteArray("hello");
        // Bytes after a complete frame are ignored and do not change the payload.
        QTest::newRow("bytes after the frame") << five + "tail" << 1 << 1 << QByteArray("hello");
        // The head says whose reply a frame is: one that names another request must be sound to
        // be passed over.
        QTest::newRow("another type at offset 0, tail matches") << otherType << -1 << 0 << QByteArray();
        // Offset 4 holds the reply's sequence number. A frame of the right type that answers
        // another sequence number is passed over and leaves the request waiting.
        QByteArray otherSeq = five;
        qToLittleEndian<quint32>(2, otherSeq.data() + 4);
        // A whole reply carrying sequence number 2, placed before the real one, so the parser has
        // to skip it first.
        const QByteArray otherSeqOwn = reply(kProbeType, 200, "earlier").replace(4, 4, hex("02 00 00 00"));
        QTest::newRow("the awaited type, another request's seq, alone") << otherSeq << 0 << 0 << QByteArray();
        QTest::newRow("the awaited type, another request's seq, then the reply")
            << otherSeqOwn + five << 1 << 1 << QByteArray("hello");
        // A sound reply to another request is passed over: this one's may still follow.
        QTest::newRow("a sound frame of another type alone")
            << reply(kProbeType + 1, 200, "hello") << 0 << 0 << QByteArray();
        // A late reply to an earlier request may come right before this one's.
        const QByteArray late = reply(kProbeType + 1, 200, "late");
        // A late reply of another type with a spoiled checksum. Skipping it needs a sound frame,
        // so the rows using it expect -1, not a skip.
        QByteArray lateBroken = late;
        lateBroken[late.size() - 12] = char(lateBroken.at(late.size() - 12) ^ 1);
        QTest::newRow("sound frames of other types, then the reply")
            << late + reply(kProbeType - 1, 200, QByteArray()) + five << 1 << 1 << QByteArray("hello");
        QTest::newRow("a sound frame of another type, the reply still coming")
            << late + five.left(10) << 0 << 0 << QByteArray();
        QTest::newRow("another type with a bad checksum, then the reply")
            << lateBroken + five << -1 << 0 << QByteArray();
        QTest::newRow("another type, tail of a third, then the reply")
            << late.left(late.size() - 4) + QByteArray(4, 'x') + five << -1 << 0 << QByteArray();
        QTest::newRow("a bad checksum, then the right reply") << badChecksum + five << -2 << 0 << QByteArray();
        QTest::newRow("bad checksum") << badChecksum << -2 << 0 << QByteArray();
        QTest::newRow("length 0xFFFFFFF0") << huge << -1 << 0 << QByteArray();
        // A refused status completes the exchange with 1, but the handler is never called.
        QTest::newRow("refused with 400") << reply(kProbeType, 400, "hello") << 1 << 0 << QByteArray();
    }

    // The same whether the bytes come at once, one by one or seven at a time.
    void parseReply()
    {
        QFETCH(QByteArray, bytes);
        // A piece of 0 is passed for the whole-at-once case, then 1 and 7. Every way of feeding
        // must give the same result, handler count and payload.
        for (const int piece : {0, 1, 7}) {
            ProbeRequest probe(m_link);
            // The third argument of feed is 1 here and 7 in replyHeaderIsTaken, which is the
            // sequence number the reply carries in each case.
            QTEST(feed(probe, bytes, 1, piece), "result");
            QTEST(probe.handled, "handled");
            QTEST(probe.lastPayload, "payload");
        }
    }

    void replyHeaderIsTaken()
    {
        ProbeRequest probe(m_link);
        // A reply with status 402 still counts as taken (1). Its header fields are kept on the
        // request even though the handler does not run.
        QCOMPARE(feed(probe, FrameCodec::replyFrame(kProbeType, 7, 0xF03, 402, QByteArray()), 7), 1);
        QCOMPARE(probe.getSeq(), 7u);
        QCOMPARE(probe.updateFlags(), 0xF03u);
        QCOMPARE(probe.getStatus(), quint16(402));
        QCOMPARE(probe.handled, 0);
    }

    // ---- follow-ups ----

    void followUps_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<QList<quint32>>("queued");
        // Bits 0 to 3 each queue one list request in bit order, and bits 8 to 11 queue B, F, K and
        // M in that order. For 0x0F03, bits 0, 1 and 8 to 11 are set, which gives P, V, B, F, K,
        // M. Other bits queue nothing.
        QTest::newRow("0x0F03") << 0x0F03u << QList<quint32>{P, V, B, F, K, M};
        QTest::newRow("all media and all configuration")
            << 0x0F0Fu << QList<quint32>{P, V, SlaveRequests::kPictureList, SlaveRequests::kRarList, B, F, K, M};
        QTest::newRow("bits 4 to 7") << 0xF0u << QList<quint32>();
        QTest::newRow("bits above 11") << 0xFFFFF000u << QList<quint32>();
        QTest::newRow("bit 0") << 0x1u << QList<quint32>{P};
    }

    void followUps()
    {
        QFETCH(quint32, flags);
        // setUpdateFlags stands in for the update word a reply would carry, so requestFollowUps
        // can be tested without any frame.
        ProbeRequest probe(m_link);
        probe.setUpdateFlags(flags);
        probe.requestFollowUps();
        QTEST(m_slave.drainQueue(), "queued");
    }

    // ---- hello ----

    void helloCarriesThisPcAndItsCatalogue()
    {
        // Screen size set here so it can be read back from the hello message.
        env()->setScreenX(1920);
        env()->setScreenY(1080);
        // A button whose id is not a number, added to the catalogue only while the hello is built.
        // It is removed before any check, and the unique_ptr on the following lines then owns and
        // deletes it.
        auto* odd = new Vesk_Button(6);
        odd->setButton_id(QStringLiteral("x7"));
        odd->setName(QStringLiteral("程序"));
        odd->setCmd_ascii(QStringLiteral("ZZZZ0007##"));
        const QString oddKey = QStringLiteral("5A5A5A5A303030372323");
        env()->commandCatalogue()->insert(oddKey, odd);

        const auto hello = built<Msg_Authorization>();
        env()->commandCatalogue()->remove(oddKey);
        std::unique_ptr<Vesk_Button> keep(odd);

        protobuf_Data::Request_sn sent;
        // The hello's payload parses as a Request_sn message carrying this PC's MAC, address,
        // version and screen size.
        QVERIFY(MessageIo::parse(sent, payloadOf(hello->requestFrame())));
        QCOMPARE(QString::fromStdString(sent.device_id()), env()->hostMac());
        QCOMPARE(QString::fromStdString(sent.ip_address()), QStringLiteral("127.0.0.1"));
        QCOMPARE(sent.version(), env()->versionNumber());
        QCOMPARE(sent.screen_w(), 1920u);
        QCOMPARE(sent.screen_h(), 1080u);
        const QString ports = QString::fromStdString(sent.serial_port_array());
        // Serial ports are joined with commas, with no empty entries at either end or in between.
        QVERIFY(!ports.startsWith(QLatin1Char(',')) && !ports.endsWith(QLatin1Char(',')) && !ports.contains(",,"));

        const QStringList keys = env()->commandCatalogue()->keys();
        // One entry for each catalogue key, plus the button added above.
        QCOMPARE(sent.cmd_array_size(), keys.size() + 1);
        QStringList sentKeys;
        for (const auto& entry : sent.cmd_array())
            sentKeys << QString::fromStdString(entry.media_cmd_hex());
        QStringList expectedKeys = keys;
        expectedKeys << oddKey;
        expectedKeys.sort();
        // The sent entries must appear in sorted key order, including the added button.
        QCOMPARE(sentKeys, expectedKeys);
        const auto& oddEntry = sent.cmd_array(sentKeys.indexOf(oddKey));
        // The id "x7" is not a number, so the button id sent is 0. QString::toUInt returns 0 when
        // parsing fails.
        QCOMPARE(oddEntry.buttonid(), 0u);
        QCOMPARE(oddEntry.type(), 6);
        QCOMPARE(QString::fromStdString(oddEntry.medianame()), QStringLiteral("程序"));
        QCOMPARE(QString::fromStdString(oddEntry.media_cmd_ascii()), QStringLiteral("ZZZZ0007##"));
        const Vesk_Button* first = env()->commandCatalogue()->first();
        // The first entry also carries the button's numeric id, executable path and argument,
        // taken from the catalogue's first button.
        QCOMPARE(sent.cmd_array(0).buttonid(), first->getButton_id().toUInt());
        QCOMPARE(QString::fromStdString(sent.cmd_array(0).mediaexepath()), first->getExe_path());
        QCOMPARE(QString::fromStdString(sent.cmd_array(0).mediaarg()), first->getArgument());
    }

    void helloReplyStoresTheSevenSettings_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<QList<quint32>>("queued");
        // An update word of 0 makes the hello reply queue the configuration upload. Any pending
        // list bit queues that list instead, with no upload.
        QTest::newRow("nothing pending: upload") << 0u << QList<quint32>{SlaveRequests::kUploadConfig};
        QTest::newRow("PPT list pending") << 0x1u << QList<quint32>{P};
    }

    void helloReplyStoresTheSevenSettings()
    {
        QFETCH(quint32, flags);
        protobuf_Data::Request_sn2 answer;
        answer.set_is_internet(true);
        answer.set_is_multicast(true);
        answer.set_is_multimedia_ff(true);
        answer.set_multicast_ip("239.1.2.3");
        answer.set_multicast_port(6000);
        answer.set_main_mac("00:11:22:33:44:55");
        answer.set_terminal_name("展台一");
        const auto hello = built<Msg_Authorization>();
        // The answer's seven settings go into the environment, and the terminal name is also
        // written to T_Config.
        QCOMPARE(feed(*hello, reply(SlaveRequests::kHello, 200, bytes(answer), flags)), 1);
        QVERIFY(env()->getIs_internet());
        QVERIFY(env()->getIs_multicast());
        QVERIFY(env()->getIs_multimedia_ff());
        QCOMPARE(env()->getMulticast_Ip(), QStringLiteral("239.1.2.3"));
        QCOMPARE(env()->getMulticast_Port(), quint16(6000));
        QCOMPARE(env()->getMain_Mac(), QStringLiteral("00:11:22:33:44:55"));
        QCOMPARE(env()->getTerminal_Name(), QStringLiteral("展台一"));
        QCOMPARE(Helper_Sql::instance()->configText(QStringLiteral("Terminal_Name")), QStringLiteral("展台一"));
        QTEST(m_slave.drainQueue(), "queued");
    }

    // ---- configuration upload ----

    void uploadCarriesBaseSettingsWithEmptyTables()
    {
        // Empties the three action tables, so the upload must send zero entries for each.
        QVERIFY(Helper_Sql::instance()->recreateForwardTable());
        QVERIFY(Helper_Sql::instance()->recreateKeyboadTable());
        QVERIFY(Helper_Sql::instance()->recreateMouseTable());
        // Settings given here, against the media/video left by init(), show that the upload reads
        // the live environment.
        env()->setRAR(QStringLiteral("D:/archive"));
        env()->setWin_rar_path(QStringLiteral("C:/WinRAR/WinRAR.exe"));
        env()->setHTML5_URL(QStringLiteral("http://展厅/"));
        const auto upload = built<Msg_Upload_Config>();
        protobuf_Data::Config_Upload sent;
        QVERIFY(MessageIo::parse(sent, payloadOf(upload->requestFrame())));
        QCOMPARE(sent.forward_cmd_array_size(), 0);
        QCOMPARE(sent.keyboad_cmd_array_size(), 0);
        QCOMPARE(sent.mouse_cmd_array_size(), 0);
        QVERIFY(sent.has_tm_config());
        // The upload's base settings carry this terminal's ipv4 and the center-control address.
        QCOMPARE(sent.tm_config().ipv4(), ownIpv4());
        QCOMPARE(QString::fromStdString(sent.tm_config().rar()), QStringLiteral("D:/archive"));
        QCOMPARE(QString::fromStdString(sent.tm_config().win_rar_path()), QStringLiteral("C:/WinRAR/WinRAR.exe"));
        QCOMPARE(QString::fromStdString(sent.tm_config().video()), QStringLiteral("media/video"));
        QCOMPARE(QString::fromStdString(sent.tm_config().center_control_ipv4()), QStringLiteral("127.0.0.1"));
        QCOMPARE(QString::fromStdString(sent.tm_config().html5_url()), QStringLiteral("http://展厅/"));

        // The spy is attached before feeding, because the status tip is emitted while the reply is
        // handled.
        QSignalSpy tips(upload.get(), &BaseMessage2::changeStatusTip);
        protobuf_Data::Config_Upload2 answer;
        answer.set_ipv4(ownIpv4());
        QCOMPARE(feed(*upload, reply(SlaveRequests::kUploadConfig, 200, bytes(answer), 0x1)), 1);
        QCOMPARE(tips.value(0).value(0).toString(), QStringLiteral("Config Backup OK!"));
        // The upload's answer starts nothing, whatever its word says.
    }

    // ---- refusals ----

    void refusedRepliesChangeNothing_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<int>("status");
        // Every request type, including the four downloads, each tried with the three refusal
        // statuses.
        const QList<quint32> types{SlaveRequests::kHello, SlaveRequests::kUploadConfig, B, F, K, M, P, V,
                                   SlaveRequests::kPictureList, SlaveRequests::kRarList, SlaveRequests::kPptDownload,
                                   SlaveRequests::kVideoDownload, SlaveRequests::kPictureDownload,
                                   SlaveRequests::kRarDownload};
        for (const quint32 type : types) {
            for (const int status : {400, 402, 800})
                QTest::addRow("%x %d", type, status) << type << status;
        }
    }

    void refusedRepliesChangeNothing()
    {
        QFETCH(quint32, type);
        QFETCH(int, status);
        // Seeds every place a reply could write: a forward row, each kind's media list and one
        // file in each media folder.
        setForwards({QStringLiteral("kept")});
        for (SlaveMedia::Kind kind : SlaveMedia::kinds()) {
            const SlaveMedia::KindInfo& info = SlaveMedia::info(kind);
            QVERIFY(Helper_Sql::instance()->updateConfig(QLatin1String(info.listKey),
                                                         mediaList({{QStringLiteral("a.x"), md5("A")}}), QString(), 1));
            // The folder comes from the kind's own setting through a member-function pointer and
            // is resolved the way the slave resolves it.
            QVERIFY(writeFile(env()->resolveFolder((env()->*info.folderSetting)()) + QStringLiteral("/a.x"), "A"));
        }
        env()->setIs_multimedia_ff(true);
        env()->setTerminal_Name(QStringLiteral("展台"));
        const QStringList before = state();

        std::unique_ptr<BaseMessage2> request;
        // Download types follow kPptDownload in the same order as SlaveMedia::Kind, so subtracting
        // gives the kind.
        if (type >= SlaveRequests::kPptDownload)
            request = download(SlaveMedia::Kind(type - SlaveRequests::kPptDownload), QStringLiteral("a.x"),
                               md5(QByteArray()));
        else
            request.reset(SlaveRequests::create(type, m_link));
        // Update word 0x0F0F would queue eight follow-ups if acted on. cleanup() finding the queue
        // empty proves refusals queue none.
        QCOMPARE(feed(*request, reply(type, quint16(status), QByteArray(), 0x0F0F)), 1);
        QCOMPARE(state(), before);
        QVERIFY(env()->getIs_multimedia_ff());
        QCOMPARE(env()->getTerminal_Name(), QStringLiteral("展台"));
    }

    // ---- restores ----

    void tableRestoreReplacesTheTable()
    {
        setForwards({QStringLiteral("old")});
        protobuf_Data::Forward_Control_Update2 answer;
        answer.set_ipv4(ownIpv4());
        for (const char* name : {"f1", "f2", "f3"})
            *answer.add_forward_cmd_array() = forwardEntry(QString::fromLatin1(name));
        const auto restore = built<Msg_Restore_ForwardConfig>();
        QSignalSpy tips(restore.get(), &BaseMessage2::changeStatusTip);
        // Update word 0x400 sets bit 10, so after the table is replaced only K is queued.
        QCOMPARE(feed(*restore, reply(F, 200, bytes(answer), 0x400)), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), (QStringList{"f1", "f2", "f3"}));
        QCOMPARE(tips.value(0).value(0).toString(), QStringLiteral("串口指令配置恢复成功！"));
        QCOMPARE(m_slave.drainQueue(), QList<quint32>{K});

        protobuf_Data::Keyboad_Control_Update2 keys;
        for (const char* remark : {"k3", "k1", "k2"})
            keys.add_keyboad_cmd_array()->set_remarks(remark);
        const auto keyboad = built<Msg_Restore_KeyboadConfig>();
        QCOMPARE(feed(*keyboad, reply(K, 200, bytes(keys))), 1);
        // The keyboard table keeps the rows in the order they were sent, not sorted.
        QCOMPARE(columnOf(QStringLiteral("T_Keyboad"), QStringLiteral("remarks")), (QStringList{"k3", "k1", "k2"}));
    }

    // Another connection holds the database: the replacement fails after its busy wait, the
    // table stays, the tip says so, and the follow-ups are queued all the same.
    void aFailedReplacementIsNotReportedRestored()
    {
        setForwards({QStringLiteral("kept")});
        {
            // A second connection to the same file holds an exclusive transaction, so the
            // restore's replacement fails after its busy wait.
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            other.setDatabaseName(Helper_Sql::instance()->databasePath());
            QVERIFY(other.open());
            QSqlQuery hold(other);
            QVERIFY(hold.exec(QStringLiteral("begin exclusive")));

            protobuf_Data::Forward_Control_Update2 answer;
            answer.set_ipv4(ownIpv4());
            *answer.add_forward_cmd_array() = forwardEntry(QStringLiteral("new"));
            const auto restore = built<Msg_Restore_ForwardConfig>();
            QSignalSpy tips(restore.get(), &BaseMessage2::changeStatusTip);
            // The reply is still taken (1), and bit 0 still queues P even though the write failed.
            QCOMPARE(feed(*restore, reply(F, 200, bytes(answer), 0x1)), 1);
            QCOMPARE(tips.size(), 1);
            QCOMPARE(tips.at(0).at(0).toString(), QStringLiteral("串口指令配置恢复失败！"));
            QCOMPARE(m_slave.drainQueue(), QList<quint32>{P});
            // The rollback and close must happen inside this scope. QSqlDatabase::removeDatabase
            // below expects no handle or query on the connection to be left.
            QVERIFY(hold.exec(QStringLiteral("rollback")));
            other.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), QStringList{"kept"});
    }

    void emptyRestoreReplyKeepsTheTable()
    {
        setForwards({QStringLiteral("kept")});
        const auto restore = built<Msg_Restore_ForwardConfig>();
        // An empty payload leaves the table alone, while emptiedListEmptiesTheTable shows that a
        // message carrying this terminal's ipv4 and no entries clears it. Bit 11 of 0x800 still
        // queues M.
        QCOMPARE(feed(*restore, reply(F, 200, QByteArray(), 0x800)), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), QStringList{"kept"});
        QCOMPARE(m_slave.drainQueue(), QList<quint32>{M});
    }

    void emptiedListEmptiesTheTable()
    {
        setForwards({QStringLiteral("gone")});
        protobuf_Data::Forward_Control_Update2 answer;
        answer.set_ipv4(ownIpv4());
        const auto restore = built<Msg_Restore_ForwardConfig>();
        QSignalSpy tips(restore.get(), &BaseMessage2::changeStatusTip);
        // A message with this terminal's ipv4 and no entries empties the table, and the tip
        // reports a clearing rather than a restore.
        QCOMPARE(feed(*restore, reply(F, 200, bytes(answer))), 1);
        QCOMPARE(columnOf(QStringLiteral("T_Forward"), QStringLiteral("forward_name")), QStringList());
        QCOMPARE(tips.value(0).value(0).toString(), QStringLiteral("串口指令配置清除成功！"));
    }

    void baseRestoreAppliesOnlyThisTerminalsSettings()
    {
        // Serial settings set beforehand, to show that a base restore leaves them alone.
        env()->setIS_SERIAL_CMD(false);
        env()->setSerial_port_recieve(QStringLiteral("COM1"));
        protobuf_Data::Base_Config base;
        base.set_center_control_ipv4("127.0.0.2");
        base.set_ppt("P:/ppt");
        base.set_video("V:/video");
        base.set_picture("I:/picture");
        base.set_rar("R:/rar");
        base.set_execute_file_path_02("程序二.exe");
        base.set_is_tcp_cmd(true);
        base.set_is_serial_cmd(true);
        base.set_serial_port_recieve("COM9");
        base.set_html5_url("http://h5/");

        // An ipv4 one above this terminal's makes the settings belong to another terminal. Nothing
        // is stored, but 0x201 (bits 0 and 9) still queues P and F.
        base.set_ipv4(ownIpv4() + 1);
        const QStringList before = state();
        auto restore = built<Msg_Restore_BaseConfig>();
        QCOMPARE(feed(*restore, reply(B, 200, bytes(base), 0x201)), 1);
        QCOMPARE(state(), before);
        QCOMPARE(m_slave.drainQueue(), (QList<quint32>{P, F}));

        // With this terminal's ipv4 the paths, commands and HTML5 address are applied and saved.
        // The serial switch and receive port keep their earlier values.
        base.set_ipv4(ownIpv4());
        restore = built<Msg_Restore_BaseConfig>();
        QCOMPARE(feed(*restore, reply(B, 200, bytes(base))), 1);
        QCOMPARE(env()->getCenter_control_Ipv4(), QStringLiteral("127.0.0.2"));
        QCOMPARE(env()->getPPT(), QStringLiteral("P:/ppt"));
        QCOMPARE(env()->getVideo(), QStringLiteral("V:/video"));
        QCOMPARE(env()->getPicture(), QStringLiteral("I:/picture"));
        QCOMPARE(env()->getRAR(), QStringLiteral("R:/rar"));
        QCOMPARE(env()->getExecute_file_path_02(), QStringLiteral("程序二.exe"));
        QVERIFY(env()->getIS_TCP_CMD());
        QCOMPARE(env()->getHTML5_URL(), QStringLiteral("http://h5/"));
        QVERIFY(!env()->getIS_SERIAL_CMD());
        QCOMPARE(env()->getSerial_port_recieve(), QStringLiteral("COM1"));
        QCOMPARE(Helper_Sql::instance()->configText(QStringLiteral("PPT")), QStringLiteral("P:/ppt"));
        // Puts back the center-control address and TCP switch changed by this restore, because
        // init() resets only the four media folders.
        env()->setCenter_control_Ipv4(QStringLiteral("127.0.0.1"));
        env()->setIS_TCP_CMD(false);
    }

    // ---- media lists ----

    void listReplyIsStoredAsTheMastersList()
    {
        const QByteArray two = mediaList({{QStringLiteral("一.ppt"), md5("1")}, {QStringLiteral("b.pptx"), md5("2")}});
        auto list = built<Msg_PPT_Update_List>();
        QSignalSpy downloads(list.get(), &Msg_Media_List::Download_Media_File);
        // The list bytes are stored as they came under _PPT_Array. The download signal fires once,
        // and bit 1 of 0x2 queues V.
        QCOMPARE(feed(*list, reply(P, 200, two, 0x2)), 1);
        QCOMPARE(Helper_Sql::instance()->configBytes(QStringLiteral("_PPT_Array")), two);
        QCOMPARE(downloads.count(), 1);
        QCOMPARE(m_slave.drainQueue(), QList<quint32>{V});
        // Reloading the configuration rebuilds the name-to-MD5 map from the stored list.
        env()->loadConfig();
        QCOMPARE(env()->pptMd5Map()->value(QStringLiteral("一.ppt")), md5("1"));
        QCOMPARE(env()->pptMd5Map()->value(QStringLiteral("b.pptx")), md5("2"));

        list = built<Msg_PPT_Update_List>();
        // An empty list payload is stored as an empty value.
        QCOMPARE(feed(*list, reply(P, 200, QByteArray())), 1);
        QCOMPARE(Helper_Sql::instance()->configBytes(QStringLiteral("_PPT_Array")), QByteArray());

        auto video = built<Msg_Video_Update_List>();
        QSignalSpy videoDownloads(video.get(), &Msg_Media_List::Download_Media_File);
        QSignalSpy tips(video.get(), &BaseMessage2::changeStatusTip);
        QCOMPARE(feed(*video, reply(V, 200, two)), 1);
        // The video list, unlike the PPT list, emits no download signal, and reports success
        // through its tip.
        QCOMPARE(videoDownloads.count(), 0);
        QCOMPARE(tips.value(0).value(0).toString(), QStringLiteral("Video File Update OK!"));

        auto broken = built<Msg_Video_Update_List>();
        QSignalSpy brokenTips(broken.get(), &BaseMessage2::changeStatusTip);
        // A payload that does not parse gives a failure tip and keeps the previous stored list.
        // cleanup() shows that its 0x1 word queued nothing.
        QCOMPARE(feed(*broken, reply(V, 200, "\xFF\xFF\xFF", 0x1)), 1);
        QCOMPARE(brokenTips.value(0).value(0).toString(), QStringLiteral("Video Download Fail!"));
        QCOMPARE(Helper_Sql::instance()->configBytes(QStringLiteral("_Video_Array")), two);
    }

    // ---- file downloads ----

    void downloadWritesOnlyAProvenPlainFile_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("replyName");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("folder");  // the picture folder afterwards: name=md5
        QTest::addColumn<bool>("written");

        // Content with an embedded zero byte, so any loss at a terminating zero would change the
        // MD5 and fail the check.
        const QByteArray fresh("new picture\0bytes", 17);
        const QString old = QStringLiteral("old.jpg=") + QString::fromLatin1(md5("OLD"));
        const QString freshOld = QStringLiteral("old.jpg=") + QString::fromLatin1(md5(fresh));
        QTest::newRow("Chinese name with a space")
            << "图 1.jpg" << "图 1.jpg" << fresh << QStringList{old, "图 1.jpg=" + QString::fromLatin1(md5(fresh))} << true;
        QTest::newRow("over an old file") << "old.jpg" << "old.jpg" << fresh << QStringList{freshOld} << true;
        // A reply naming another file is still written under the requested name.
        QTest::newRow("reply names another file") << "old.jpg" << "other.jpg" << fresh << QStringList{freshOld} << true;
        QTest::newRow("no bytes keep the old file") << "old.jpg" << "old.jpg" << QByteArray() << QStringList{old} << false;
        QTest::newRow("wrong MD5 keeps the old file")
            << "old.jpg" << "old.jpg" << QByteArray("other") << QStringList{old} << false;
        // Names that are paths, dot entries, a backslash or empty must write nothing, neither in
        // the folder nor anywhere else.
        for (const char* name : {"../evil.jpg", "/tmp/x", "a/b", "..", ".", "a\\b", ""})
            QTest::addRow("name \"%s\"", name) << name << name << fresh << QStringList{old} << false;
    }

    void downloadWritesOnlyAProvenPlainFile()
    {
        QFETCH(QString, requested);
        QFETCH(QString, replyName);
        QFETCH(QByteArray, content);
        const QString folder = m_slave.path(QStringLiteral("media/picture"));
        QDir(folder).removeRecursively();
        QVERIFY(writeFile(folder + QStringLiteral("/old.jpg"), "OLD"));
        // Matches every entry that is not under media/picture/, so the checks below can compare
        // everything outside the picture folder.
        const QRegularExpression outsideFolder(QStringLiteral("^(?!media/picture/)"));
        const QStringList outside = folderState(m_slave.appDir()).filter(outsideFolder);
        // /tmp/x is read before the reply, because one of the rejected names points at it.
        const QByteArray tmpX = readFile(QStringLiteral("/tmp/x"));

        const auto request = download(SlaveMedia::Kind::Picture, requested, md5(QByteArray("new picture\0bytes", 17)));
        // Initialization_Multimedia is emitted once after a file is written and not at all when
        // the write is refused.
        QSignalSpy written(request.get(), &Msg_File_Download::Initialization_Multimedia);
        QCOMPARE(feed(*request, reply(SlaveRequests::kPictureDownload, 200,
                                      downloadReply(replyName, md5(QByteArray("new picture\0bytes", 17)), content))),
                 1);
        QTEST(folderState(folder), "folder");
        QTEST(written.count() == 1, "written");
        // Nothing outside the folder changes.
        QCOMPARE(folderState(m_slave.appDir()).filter(outsideFolder), outside);
        QCOMPARE(readFile(QStringLiteral("/tmp/x")), tmpX);
    }

    // The download reply's reader, fed whole or a byte at a time, agrees with the generated parser
    // on whether the payload is a reply and on the file's bytes.
    void downloadReplyReadInPieces_data()
    {
        QTest::addColumn<QByteArray>("payload");
        const QByteArray whole = downloadReply(QStringLiteral("名.jpg"), md5("x"), QByteArray("x"));
        QTest::newRow("whole") << whole;
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("file first") << hex("1A 02 79 7A") + downloadReply(QStringLiteral("a.jpg"), md5("yz"), QByteArray());
        QTest::newRow("unknown fields") << hex("48 05") + whole + hex("52 02 61 62 5D 01 02 03 04 49 01 02 03 04 05 06 07 08");
        QTest::newRow("a field twice, the last counts") << whole + hex("1A 03 61 62 63");
        QTest::newRow("bytes field as a number") << hex("18 07") + whole;
        QTest::newRow("a group holding a field 3") << hex("23 1A 01 61 24") + whole;
        QTest::newRow("a group left open") << whole + hex("23 08 01");
        QTest::newRow("a group ended that never began") << hex("24") + whole;
        QTest::newRow("cut short") << whole.left(whole.size() - 1);
        QTest::newRow("cut in a tag") << whole + hex("C8");
        QTest::newRow("length past the end") << hex("1A 7F 61");
        QTest::newRow("tag 0") << hex("00 00");
    }

    void downloadReplyReadInPieces()
    {
        QFETCH(QByteArray, payload);
        protobuf_Data::Picture_File_Download2 generated;
        const bool parsed = MessageIo::parse(generated, payload);
        // The reader runs twice: once with the whole payload as one piece and once a byte at a
        // time.
        for (const int piece : {payload.size(), 1}) {
            SlaveMedia::DownloadReplyReader reader;
            QByteArray file;
            // fileStarts clears what was collected, so when the file field appears twice only the
            // last copy's bytes remain, matching the generated parser.
            reader.fileStarts = [&file] { file.clear(); };
            reader.fileBytes = [&file](const char* data, std::size_t size) { file.append(data, int(size)); };
            // The reader is told the total length up front, so it can tell a payload cut short
            // from a complete one.
            reader.begin(quint64(payload.size()));
            bool taken = true;
            // For an empty payload the piece is 0. qMax(piece, 1) keeps the step at 1 so the loop
            // still ends.
            for (int at = 0; at < payload.size(); at += qMax(piece, 1))
                taken = reader.take(payload.constData() + at, std::size_t(qMin(qMax(piece, 1), payload.size() - at))) && taken;
            // The reader's verdict must agree with the generated parser's on every row, malformed
            // ones included.
            QCOMPARE(taken && reader.complete(), parsed);
            if (parsed)
                QCOMPARE(file, QByteArray::fromStdString(generated.file_bytes()));
        }
    }

    void downloadWithoutAFolderSettingWritesNothing()
    {
        // The picture setting is empty only while the request is built. It is restored before the
        // reply is fed, so the request keeps the empty setting it saw when built and writes
        // nothing.
        env()->setPicture(QString());
        const QByteArray content("picture");
        const auto request = download(SlaveMedia::Kind::Picture, QStringLiteral("p.jpg"), md5(content));
        env()->setPicture(QStringLiteral("media/picture"));
        const QStringList before = folderState(m_slave.appDir());
        QCOMPARE(feed(*request,
                      reply(SlaveRequests::kPictureDownload, 200, downloadReply("p.jpg", md5(content), content))),
                 1);
        QCOMPARE(folderState(m_slave.appDir()), before);
    }
};

// No GUI is needed, so the test runs under QCoreApplication.
QTEST_GUILESS_MAIN(TestSlaveRequests)
#include "tst_slave_requests.moc"
