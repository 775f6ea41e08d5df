// The media library from a management client: registering a file puts it on the named
// terminals' lists and raises their pending bits, uploads are written whole under the MD5's
// lower-case name, listings select by select_type, and distribution changes, forbidding and
// deletion edit exactly the terminals concerned. A failed statement is answered as a failure.
// What cut-off uploads left goes at start and before each upload to that folder.
#include "handler_fixture.h"
#include "hosthandlertable.h"

#include "manager_mediashow.pb.h"

#include <QCryptographicHash>

using namespace handlerfixture;

namespace {

// Order matters: masks() reports the three terminals in this order.
const QString kT1 = QStringLiteral("127.0.0.11");
const QString kT2 = QStringLiteral("127.0.0.12");
const QString kT3 = QStringLiteral("127.0.0.13");
const QString kClient = QStringLiteral("127.0.0.50");  // a management client, no terminal

// Log texts expected with status 500 and with status 501.
const QString k500 = QStringLiteral("服务器端新增数据存储失败！");
const QString k501 = QStringLiteral("服务器端数据库查询出错！");

// A distribution list text: the terminals' numbers in decimal, joined by ",", plus `extra`.
QString numbers(const QStringList& addresses, const QString& extra = QString())
{
    // For two addresses this gives "n1,n2". An extra such as ",99,," is appended unchanged to form
    // lists with unknown numbers and empty parts.
    QStringList parts;
    for (const QString& address : addresses)
        parts << QString::number(ipv4(address));
    return parts.join(QLatin1Char(',')) + extra;
}

// 32 hex digits made from a short tag, so each test's files are told apart.
QByteArray md5Of(const char* tag)
{
    // toHex gives lower-case digits, so every result is valid lower-case MD5 text. A fixed tag
    // always gives the same name.
    return QCryptographicHash::hash(tag, QCryptographicHash::Md5).toHex();
}

QByteArray checkFile(const QByteArray& md5, int type, const QString& name, const QString& list)
{
    // Only md5, type, name and list vary; distribution on, a fixed time and a four-byte thumbnail
    // are the same in every request.
    protobuf_Data::Check_File request;
    request.set_file_md5(stdBytes(md5));
    request.set_file_type(type);
    request.set_file_name(name.toStdString());
    request.set_discribute_teminal_array(list.toStdString());
    request.set_is_discribute(true);
    request.set_discribute_time(1700000000);
    request.set_thumbnail("\x89PNG");
    return bytes(request);
}

QByteArray uploadRequest(const QByteArray& md5, int type, const QByteArray& content)
{
    protobuf_Data::File_Upload request;
    request.set_file_md5(stdBytes(md5));
    request.set_file_type(quint32(type));
    request.set_file_bytes(stdBytes(content));
    // The upload's file name is ignored: the stored file is named after the MD5, as the upload
    // test checks.
    request.set_file_name("ignored.bin");
    return bytes(request);
}

QByteArray distributionRequest(const QByteArray& md5, int type, const QString& name, const QString& list)
{
    protobuf_Data::Discribute_Update request;
    request.set_sn(77);
    request.set_file_md5(stdBytes(md5));
    request.set_file_type(quint32(type));
    request.set_file_name(name.toStdString());
    request.set_discribute_teminals(list.toStdString());
    return bytes(request);
}

// Forbidding and deletion share one wire shape.
QByteArray forbidOrDelete(const QByteArray& md5, int type, const QString& name, const QString& list)
{
    protobuf_Data::File_Delete request;
    request.set_sn(9);
    request.set_file_md5(stdBytes(md5));
    request.set_file_name(name.toStdString());
    request.set_file_type(quint32(type));
    request.set_software_id("soft-1");
    request.set_discribute_teminals(list.toStdString());
    return bytes(request);
}

QVariant mediaColumn(const QString& column, const QByteArray& md5)
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    // The column name is pasted into the statement, so only fixed column names are passed. When no
    // row matches, the result is an invalid QVariant, which deletion uses to show the row is gone.
    q.prepare(QStringLiteral("select %1 from T_Multimedia where media_md5=:md5").arg(column));
    q.bindValue(QStringLiteral(":md5"), md5);
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

// Indexed by media type 1 to 4; entry 0 is empty because types start at 1. file() uses the same
// layout for folder names.
const char* const kColumns[] = {"", "ppt_array", "video_array", "picture_array", "rar_array"};

}  // namespace

class TestMediaLibraryRequests : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    Client* m_client = nullptr;

    // A terminal's list of one type as "name=md5" entries, from the record; the stored row must
    // hold the same bytes.
    QStringList listOf(const QString& address, int type)
    {
        // The record's list is copied while recordMapsLock is held. It is then compared with the
        // stored column, and a difference gives a one-entry list showing the stored bytes in hex.
        QByteArray list;
        {
            QMutexLocker locker(&SysEnvironment::instance()->recordMapsLock());
            list = m_host.terminal(address)->mediaArray(type);
        }
        const QByteArray stored = terminalColumn(QLatin1String(kColumns[type]), ipv4(address)).toByteArray();
        if (stored != list)
            return {QStringLiteral("row differs: %1").arg(QString::fromLatin1(stored.toHex()))};
        protobuf_Data::Video_Update2 parsed;
        // Every type's list is read as a Video_Update2. An empty list parses as an empty message
        // and gives an empty QStringList.
        if (!MessageIo::parse(parsed, list))
            return {QStringLiteral("does not parse")};
        QStringList entries;
        for (const protobuf_Data::FileName_Md5& entry : parsed.video_name_arry())
            entries << QString::fromStdString(entry.file_name()) + QLatin1Char('=')
                           + QString::fromStdString(entry.file_md5());
        return entries;
    }

    void zeroMasks()
    {
        // Called before a step so that masks() shows only the bits that step raised.
        for (const QString& address : {kT1, kT2, kT3})
            m_host.setMask(address, 0);
    }

    // Record and row of the three terminals, in order.
    QList<quint64> masks() const
    {
        QList<quint64> out;
        for (const QString& address : {kT1, kT2, kT3}) {
            const quint64 record = m_host.recordMask(address);
            // When record and row disagree, the entry becomes all ones, which matches no expected
            // value. The tests show one bit per type: type 1 is 0x1, 2 is 0x2, 3 is 0x4, 4 is 0x8.
            out << (record == m_host.rowMask(address) ? record : ~quint64(0));
        }
        return out;
    }

    QString file(int type, const QByteArray& name) const
    {
        static const char* const folders[] = {"", "ppt", "video", "picture", "rar"};
        return QStringLiteral("%1/multimedia/%2/%3").arg(m_host.appDir(), QLatin1String(folders[type]),
                                                          QString::fromLatin1(name));
    }

    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }

    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    protobuf_Data::Check_File2 registered(const QByteArray& md5, int type, const QString& name, const QString& list)
    {
        const Reply reply = m_client->ask(0x30030001, checkFile(md5, type, name, list));
        protobuf_Data::Check_File2 answer;
        // A non-200 status or an answer that does not parse gives sn 0xDEAD, which callers compare
        // against.
        if (reply.status != 200 || !MessageIo::parse(answer, reply.payload))
            answer.set_sn(0xDEAD);
        return answer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({{kT1, QStringLiteral("一号"), 0}, {kT2, QStringLiteral("二号"), 0}, {kT3, QStringLiteral("三号"), 0}}));
        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
        // Waits until the host has made the media folders for the new connection.
        QTRY_VERIFY(QFileInfo(m_host.appDir() + QStringLiteral("/multimedia/picture")).isDir());
    }

    void cleanupTestCase() { delete m_client; }

    void registration()
    {
        zeroMasks();
        const QByteArray b = md5Of("b");
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply first = m_client->ask(0x30030001, checkFile(b, 2, QStringLiteral("b.mp4"), numbers({kT1, kT2})));
        QCOMPARE(first.status, quint16(200));
        protobuf_Data::Check_File2 answer;
        QVERIFY(MessageIo::parse(answer, first.payload));
        // A new file gets a positive sn, is_exist false and no downloads.
        QVERIFY(answer.sn() > 0);
        QVERIFY(!answer.is_exist());
        QCOMPARE(answer.download_count(), 0u);
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Check_File", 200, QStringLiteral("成功检测多媒体文件状态数据！"))});
        const QStringList expected{QStringLiteral("b.mp4=") + QString::fromLatin1(b)};
        QCOMPARE(listOf(kT1, 2), expected);
        QCOMPARE(listOf(kT2, 2), expected);
        QCOMPARE(listOf(kT3, 2), QStringList());
        // Type 2 raises 0x2 on T1 and T2 only.
        QCOMPARE(masks(), (QList<quint64>{0x2, 0x2, 0}));
        // Registered but not yet uploaded.
        QCOMPARE(mediaColumn(QStringLiteral("is_upload_over"), b).toInt(), 0);

        // Known already: the same sn.
        const protobuf_Data::Check_File2 again = registered(b, 2, QStringLiteral("b.mp4"), QString());
        QCOMPARE(again.sn(), answer.sn());
        QVERIFY(again.is_exist());

        // One entry per name, in name order: a new file under a listed name replaces it.
        const QByteArray b2 = md5Of("b2");
        const QByteArray a = md5Of("a");
        // b2 under the listed name b.mp4 takes b's place on T1 only; T2 was not named and keeps b.
        QVERIFY(registered(b2, 2, QStringLiteral("b.mp4"), numbers({kT1})).sn() != 0xDEAD);
        QVERIFY(registered(a, 2, QStringLiteral("a.mp4"), numbers({kT1})).sn() != 0xDEAD);
        QCOMPARE(listOf(kT1, 2), (QStringList{QStringLiteral("a.mp4=") + QString::fromLatin1(a),
                                              QStringLiteral("b.mp4=") + QString::fromLatin1(b2)}));
        QCOMPARE(listOf(kT2, 2), expected);

        // Unknown numbers and empty parts are skipped; the rest are edited.
        zeroMasks();
        const QByteArray c = md5Of("c");
        // The list text is "n1,99,,n3,". 99 names no terminal and the empty parts are skipped, so
        // T1 and T3 receive c and bit 0x4 for type 3, while T2 gets nothing.
        QVERIFY(registered(c, 3, QStringLiteral("c.png"), numbers({kT1}, QStringLiteral(",99,,")) + numbers({kT3}, QStringLiteral(","))).sn()
                != 0xDEAD);
        QCOMPARE(listOf(kT1, 3), QStringList{QStringLiteral("c.png=") + QString::fromLatin1(c)});
        QCOMPARE(listOf(kT3, 3), QStringList{QStringLiteral("c.png=") + QString::fromLatin1(c)});
        QCOMPARE(masks(), (QList<quint64>{0x4, 0, 0x4}));

        // An empty list touches no terminal.
        zeroMasks();
        QVERIFY(registered(md5Of("d"), 1, QStringLiteral("d.pptx"), QString()).sn() != 0xDEAD);
        QCOMPARE(masks(), (QList<quint64>{0, 0, 0}));
        QCOMPARE(listOf(kT1, 1), QStringList());
    }

    void upload()
    {
        const QByteArray p = md5Of("p");
        // An empty list leaves every terminal alone. The sn is kept to check the upload's answer.
        const quint32 sn = registered(p, 3, QStringLiteral("p.png"), QString()).sn();
        // 70003 bytes with a distinct tail, so a write that stopped early or was cut shows in the
        // comparison.
        const QByteArray content = QByteArray(70000, 'x') + "end";
        const int mark = logMark();
        Reply reply = m_client->ask(0x30030002, uploadRequest(p, 3, content));
        QCOMPARE(reply.status, quint16(200));
        protobuf_Data::File_Upload2 answer;
        QVERIFY(MessageIo::parse(answer, reply.payload));
        QCOMPARE(answer.sn(), sn);
        QCOMPARE(readAll(file(3, p)), content);
        QCOMPARE(mediaColumn(QStringLiteral("is_upload_over"), p).toInt(), 1);
        // A successful upload writes no operation-log row.
        QCOMPARE(Host::logsAfter(mark).size(), 0);

        // Never registered, sent in upper case: kept under the lower-case name, sn 0, and replaced
        // by the next upload; no temporary file stays beside it.
        const QByteArray u = md5Of("u");
        reply = m_client->ask(0x30030002, uploadRequest(u.toUpper(), 4, "first"));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload, QByteArray());
        QCOMPARE(readAll(file(4, u)), QByteArray("first"));
        QCOMPARE(m_client->ask(0x30030002, uploadRequest(u.toUpper(), 4, "second")).status, quint16(200));
        QCOMPARE(readAll(file(4, u)), QByteArray("second"));
        // Hidden entries are listed too, so a leftover dot-named temporary file would show.
        QCOMPARE(QDir(m_host.appDir() + QStringLiteral("/multimedia/rar")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::fromLatin1(u)});

        // A folder where the file goes: nothing written, nothing marked.
        const QByteArray f = md5Of("f");
        registered(f, 3, QStringLiteral("f.png"), QString());
        // A folder made at the file's own path, so the upload cannot write its file there.
        QVERIFY(QDir().mkpath(file(3, f)));
        reply = m_client->ask(0x30030002, uploadRequest(f, 3, "bytes"));
        QCOMPARE(reply.status, quint16(500));
        QCOMPARE(reply.payload, QByteArray());
        QCOMPARE(mediaColumn(QStringLiteral("is_upload_over"), f).toInt(), 0);
        QVERIFY(QFileInfo(file(3, f)).isDir());
        // The picture folder holds only p's file: the failed upload left nothing behind.
        QCOMPARE(QDir(m_host.appDir() + QStringLiteral("/multimedia/picture")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::fromLatin1(p)});
    }

    void listing_data()
    {
        QTest::addColumn<quint32>("selectType");
        QTest::addColumn<int>("mediaType");
        QTest::addColumn<QString>("names");
        QTest::newRow("0: usable") << 0u << 0 << "A B";
        QTest::newRow("2: usable of one type") << 2u << 2 << "B";
        QTest::newRow("8: forbidden") << 8u << 0 << "C";
        QTest::newRow("20: none") << 20u << 0 << "";
        QTest::newRow("24: every uploaded file") << 24u << 0 << "A B C";
        QTest::newRow("33: none") << 33u << 0 << "";
    }
    void listing()
    {
        QFETCH(quint32, selectType);
        QFETCH(int, mediaType);
        QFETCH(QString, names);
        // Emptied first so rows from earlier slots cannot appear in the listing.
        query(QStringLiteral("delete from T_Multimedia"));
        // A is type 1, B is type 2, C is type 2 and forbidden, and D is type 2 but not uploaded.
        // Going by the rows, 0 gives A B, 2 with media type 2 gives B, 8 gives C, and 24 gives A B
        // C; D appears in none of them.
        query(QStringLiteral("insert into T_Multimedia(media_name,media_type,media_md5,is_forbidden,is_upload_over,lastUpdateTime) values "
                             "('A',1,'a',0,1,10),('B',2,'b',0,1,10),('C',2,'c',1,1,10),('D',2,'d',0,0,10)"));
        protobuf_Data::File_List request;
        request.set_media_count(7);
        request.set_page_sn(3);
        request.set_select_type(selectType);
        request.set_media_type(mediaType);
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply reply = m_client->ask(0x30030003, bytes(request));
        QCOMPARE(reply.status, quint16(200));
        protobuf_Data::File_List2 answer;
        QVERIFY(MessageIo::parse(answer, reply.payload));
        // media_count and page_sn are echoed as sent, not computed from the result.
        QCOMPARE(answer.media_count(), 7u);
        QCOMPARE(answer.page_sn(), 3u);
        QStringList got;
        for (const protobuf_Data::Multimedia& entry : answer.file_array())
            got << QString::fromStdString(entry.media_name());
        QCOMPARE(got.join(QLatin1Char(' ')), names);
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_List_Media_File", 200, QStringLiteral("成功列表查询多媒体文件！"))});
    }

    void distribution()
    {
        zeroMasks();
        const QByteArray d = md5Of("dist");
        const QString name = QStringLiteral("d.rar");
        registered(d, 4, name, numbers({kT1, kT2}));
        const QStringList entry{name + QLatin1Char('=') + QString::fromLatin1(d)};
        // T2 fetches its new list, which clears its bit.
        {
            // T2 fetches on a connection of its own, closed when the block ends.
            Client t2(kT2);
            QVERIFY(t2.connected());
            protobuf_Data::RAR_Update fetch;
            fetch.set_ipv4(ipv4(kT2));
            QCOMPARE(t2.ask(0x3001000a, bytes(fetch)).word, 0u);
        }
        // T1 never fetches, so its bit is cleared by hand.
        m_host.setMask(kT1, 0);
        QCOMPARE(masks(), (QList<quint64>{0, 0, 0}));

        int mark = logMark();
        qint64 since = QDateTime::currentSecsSinceEpoch();
        // The list moves from T1,T2 to T2,T3. Only terminals whose list changes get 0x8: T1 loses
        // the entry and T3 gains it, while T2, on both lists, gets nothing.
        Reply reply = m_client->ask(0x30030004, distributionRequest(d, 4, name, numbers({kT2, kT3})));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload, QByteArray());
        QCOMPARE(listOf(kT1, 4), QStringList());
        QCOMPARE(listOf(kT2, 4), entry);
        QCOMPARE(listOf(kT3, 4), entry);
        QCOMPARE(masks(), (QList<quint64>{0x8, 0, 0x8}));
        QCOMPARE(mediaColumn(QStringLiteral("discribute_terminal"), d).toString(), numbers({kT2, kT3}));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Update_Multimedia", 200, QStringLiteral("成功更新多媒体文件！"))});

        // The same text: 400 under its own tag, nothing edited.
        zeroMasks();
        mark = logMark();
        reply = m_client->ask(0x30030004, distributionRequest(d, 4, name, numbers({kT2, kT3})));
        // Identical list text is refused with 400 and logged under a tag different from the 200
        // case.
        QCOMPARE(reply.status, quint16(400));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_File_Discribute_Update", 400,
                                 QStringLiteral("新旧分发地址相同，无需修改文件分发地址！"))});
        QCOMPARE(masks(), (QList<quint64>{0, 0, 0}));

        // The same terminals in another order: stored, no list edited.
        reply = m_client->ask(0x30030004, distributionRequest(d, 4, name, numbers({kT3, kT2})));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(masks(), (QList<quint64>{0, 0, 0}));
        QCOMPARE(mediaColumn(QStringLiteral("discribute_terminal"), d).toString(), numbers({kT3, kT2}));
    }

    void forbidding()
    {
        const QByteArray f = md5Of("forbid");
        const QString name = QStringLiteral("f.pptx");
        registered(f, 1, name, numbers({kT1, kT2}));
        QFile kept(file(1, f));
        // The file on disk must survive the forbidding.
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("slides") == 6);
        kept.close();
        zeroMasks();

        // Only T1 is named: T1 loses the entry and gets 0x1, while T2 keeps it.
        const QByteArray request = forbidOrDelete(f, 1, name, numbers({kT1}));
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply reply = m_client->ask(0x30030005, request);
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload.toHex(' '), request.toHex(' '));
        QCOMPARE(mediaColumn(QStringLiteral("is_forbidden"), f).toInt(), 1);
        QCOMPARE(listOf(kT1, 1), QStringList());
        QCOMPARE(listOf(kT2, 1), QStringList{name + QLatin1Char('=') + QString::fromLatin1(f)});
        QCOMPARE(masks(), (QList<quint64>{0x1, 0, 0}));
        QCOMPARE(readAll(file(1, f)), QByteArray("slides"));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Forbidden_File", 200, QStringLiteral("成功禁用多媒体文件！"))});
    }

    void deletion()
    {
        const QByteArray g = md5Of("delete");
        const QString name = QStringLiteral("g.png");
        // T1's picture list before registration. After the deletion it must be exactly this again.
        const QStringList t1Before = listOf(kT1, 3);
        registered(g, 3, name, numbers({kT1, kT3}));
        const QString entry = name + QLatin1Char('=') + QString::fromLatin1(g);
        QVERIFY(listOf(kT1, 3).contains(entry));
        QFile planted(file(3, g));
        QVERIFY(planted.open(QIODevice::WriteOnly) && planted.write("png") == 3);
        planted.close();
        zeroMasks();

        // Deletion names only T1. T3 keeps its entry and gets no bit, even though the row and the
        // file are gone.
        const QByteArray request = forbidOrDelete(g, 3, name, numbers({kT1}));
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        Reply reply = m_client->ask(0x30030006, request);
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload.toHex(' '), request.toHex(' '));
        QVERIFY(!mediaColumn(QStringLiteral("sn"), g).isValid());
        QVERIFY(!QFileInfo::exists(file(3, g)));
        QCOMPARE(listOf(kT1, 3), t1Before);
        QVERIFY(listOf(kT3, 3).contains(entry));
        QCOMPARE(masks(), (QList<quint64>{0x4, 0, 0}));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Delete_File", 200, QStringLiteral("成功删除多媒体文件！"))});

        // Row and file gone already: still 200.
        reply = m_client->ask(0x30030006, request);
        QCOMPARE(reply.status, quint16(200));

        // A file kept without a row (uploaded, never registered) stays: no row, no file removed.
        const QByteArray kept = md5Of("kept without a row");
        // Uploaded without registration, then deleted with an empty list: answered 200, but a file
        // with no row is not removed.
        QCOMPARE(m_client->ask(0x30030002, uploadRequest(kept, 3, "unlisted")).status, quint16(200));
        reply = m_client->ask(0x30030006, forbidOrDelete(kept, 3, QStringLiteral("k.png"), QString()));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(readAll(file(3, kept)), QByteArray("unlisted"));
    }

    // The MD5 text names its file whatever the case of its hex digits: a request in the other
    // case than the registration finds the row, which keeps the text it was registered with.
    void otherCase_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<bool>("registeredUpper");
        QTest::newRow("registration again, lower after upper") << 0x30030001u << true;
        QTest::newRow("distribution, lower after upper") << 0x30030004u << true;
        QTest::newRow("distribution, upper after lower") << 0x30030004u << false;
        QTest::newRow("forbidding, lower after upper") << 0x30030005u << true;
        QTest::newRow("forbidding, upper after lower") << 0x30030005u << false;
        QTest::newRow("deletion, lower after upper") << 0x30030006u << true;
        QTest::newRow("deletion, upper after lower") << 0x30030006u << false;
    }
    void otherCase()
    {
        QFETCH(quint32, type);
        QFETCH(bool, registeredUpper);

        // Each row gets its own MD5 from its data tag, so the rows do not meet in the table or on
        // disk.
        const QByteArray lower = md5Of(QTest::currentDataTag());
        const QByteArray registeredText = registeredUpper ? lower.toUpper() : lower;
        const QByteArray sent = registeredUpper ? lower : lower.toUpper();
        const QString name = QStringLiteral("case.png");
        // Only this name's entry: the terminals' picture lists hold earlier tests' files too.
        const auto entries = [&](const QString& address) {
            QStringList out;
            for (const QString& entry : listOf(address, 3)) {
                if (entry.startsWith(name + QLatin1Char('=')))
                    out << entry;
            }
            return out;
        };
        const quint32 sn = registered(registeredText, 3, name, numbers({kT1})).sn();
        // Uploaded under the registered text; the file itself is kept under the lower-case name
        // that file(3, lower) reads.
        QCOMPARE(m_client->ask(0x30030002, uploadRequest(registeredText, 3, "png")).status, quint16(200));
        zeroMasks();
        const QString listed = name + QLatin1Char('=') + QString::fromLatin1(registeredText);
        QCOMPARE(entries(kT1), QStringList{listed});

        Reply reply;
        if (type == 0x30030001u) {
            reply = m_client->ask(type, checkFile(sent, 3, name, QString()));
            protobuf_Data::Check_File2 answer;
            QVERIFY(MessageIo::parse(answer, reply.payload));
            QVERIFY(answer.is_exist());
            QCOMPARE(answer.sn(), sn);
        } else if (type == 0x30030004u) {
            reply = m_client->ask(type, distributionRequest(sent, 3, name, numbers({kT2})));
        } else {
            reply = m_client->ask(type, forbidOrDelete(sent, 3, name, numbers({kT1})));
        }
        QCOMPARE(reply.status, quint16(200));

        // Counts the rows whose lower-cased MD5 matches and joins their stored texts: "0 " once
        // the row is deleted, otherwise "1 " followed by the text it was registered with.
        const QVariant rows = scalar(QStringLiteral("select count(*)||' '||coalesce(group_concat(media_md5),'') "
                                                    "from T_Multimedia where lower(media_md5)='%1'")
                                         .arg(QString::fromLatin1(lower)));
        if (type == 0x30030006u) {
            QCOMPARE(rows.toString(), QStringLiteral("0 "));
            QVERIFY(!QFileInfo::exists(file(3, lower)));
            QCOMPARE(entries(kT1), QStringList());
            // T1 loses its entry, raising 0x4 for type 3.
            QCOMPARE(masks(), (QList<quint64>{0x4, 0, 0}));
            return;
        }
        QCOMPARE(rows.toString(), QStringLiteral("1 ") + QString::fromLatin1(registeredText));
        QCOMPARE(readAll(file(3, lower)), QByteArray("png"));
        if (type == 0x30030001u) {
            QCOMPARE(mediaColumn(QStringLiteral("is_upload_over"), registeredText).toInt(), 0);
        } else if (type == 0x30030004u) {
            QCOMPARE(mediaColumn(QStringLiteral("discribute_terminal"), registeredText).toString(), numbers({kT2}));
            QCOMPARE(entries(kT1), QStringList());
            // T2's new entry carries the text of this request, not the registered text.
            QCOMPARE(entries(kT2), QStringList{name + QLatin1Char('=') + QString::fromLatin1(sent)});
            // T1 losing the entry and T2 gaining it each raise 0x4.
            QCOMPARE(masks(), (QList<quint64>{0x4, 0x4, 0}));
        } else {
            QCOMPARE(mediaColumn(QStringLiteral("is_forbidden"), registeredText).toInt(), 1);
            QCOMPARE(entries(kT1), QStringList());
            QCOMPARE(masks(), (QList<quint64>{0x4, 0, 0}));
        }
    }

    // A statement that fails is answered as a failure, with no terminal list or file touched.
    void failedStatements_data()
    {
        QTest::addColumn<quint32>("type");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("breakIt");
        QTest::addColumn<QString>("mendIt");
        QTest::addColumn<quint16>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("rows");

        const QByteArray md5 = md5Of("failing");
        // The trigger aborts only the chosen kind of statement on T_Multimedia, so the other steps
        // of a request still run; drop removes it afterwards.
        const QString trigger = QStringLiteral("create trigger refuse before %1 on T_Multimedia begin select raise(abort, 'refused'); end");
        const QString drop = QStringLiteral("drop trigger refuse");
        const QString list = numbers({kT1});
        QTest::newRow("registration, insert fails")
            << 0x30030001u << checkFile(md5Of("new"), 2, QStringLiteral("n.mp4"), list) << trigger.arg(QLatin1String("insert"))
            << drop << quint16(500) << QByteArray() << QStringList{logRow("Msg_Check_File", 500, k500)};
        // The update trigger lets the file be written ("bytes" at the end of failedStatements) but
        // makes the marking fail: 500, no log row.
        QTest::newRow("upload, mark fails") << 0x30030002u << uploadRequest(md5, 2, "bytes") << trigger.arg(QLatin1String("update"))
                                            << drop << quint16(500) << QByteArray() << QStringList();
        // Renaming the table makes the listing's select fail. The row expects 501 and a fixed
        // answer payload.
        QTest::newRow("listing, query fails")
            << 0x30030003u << hex("08 05 10 02") << QStringLiteral("alter table T_Multimedia rename to T_Gone")
            << QStringLiteral("alter table T_Gone rename to T_Multimedia") << quint16(501) << hex("10 05 18 02")
            << QStringList{logRow("Msg_List_Media_File", 501, k501)};
        QTest::newRow("distribution, store fails")
            << 0x30030004u << distributionRequest(md5, 2, QStringLiteral("x.mp4"), numbers({kT2})) << trigger.arg(QLatin1String("update"))
            << drop << quint16(500) << QByteArray() << QStringList{logRow("Msg_Update_Multimedia", 500, k500)};
        QTest::newRow("forbidding, store fails")
            << 0x30030005u << forbidOrDelete(md5, 2, QStringLiteral("x.mp4"), list) << trigger.arg(QLatin1String("update"))
            << drop << quint16(500) << forbidOrDelete(md5, 2, QStringLiteral("x.mp4"), list)
            << QStringList{logRow("Msg_Forbidden_File", 500, k500)};
        QTest::newRow("deletion, delete fails")
            << 0x30030006u << forbidOrDelete(md5, 2, QStringLiteral("x.mp4"), list) << trigger.arg(QLatin1String("delete"))
            << drop << quint16(500) << forbidOrDelete(md5, 2, QStringLiteral("x.mp4"), list)
            << QStringList{logRow("Msg_Delete_File", 500, k500)};
    }
    void failedStatements()
    {
        QFETCH(quint32, type);
        QFETCH(QByteArray, payload);
        QFETCH(QString, breakIt);
        QFETCH(QString, mendIt);
        QFETCH(quint16, status);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, rows);

        // A library file on T1's list, on disk and uploaded, for the statements to fail on.
        const QByteArray md5 = md5Of("failing");
        // The earlier row of this MD5 is deleted so that each row registers it anew.
        query(QStringLiteral("delete from T_Multimedia where media_md5='%1'").arg(QString::fromLatin1(md5)));
        registered(md5, 2, QStringLiteral("x.mp4"), numbers({kT1}));
        QCOMPARE(m_client->ask(0x30030002, uploadRequest(md5, 2, "kept")).status, quint16(200));
        zeroMasks();
        const QStringList t1Before = listOf(kT1, 2);

        // The break is applied only after the setup, so the setup's own statements succeed.
        query(breakIt);
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply reply = m_client->ask(type, payload);
        // Mended before any comparison: a failing QCOMPARE returns at once, and a trigger or
        // renamed table left in place would break every later row and slot.
        query(mendIt);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.payload.toHex(' '), answer.toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), rows);
        QCOMPARE(masks(), (QList<quint64>{0, 0, 0}));
        QCOMPARE(listOf(kT1, 2), t1Before);
        // Only the upload row expects the file replaced, because the write happens before the
        // failing update.
        QCOMPARE(readAll(file(2, md5)), QByteArray(type == 0x30030002 ? "bytes" : "kept"));
        QCOMPARE(mediaColumn(QStringLiteral("discribute_terminal"), md5).toString(), numbers({kT1}));
        QCOMPARE(mediaColumn(QStringLiteral("is_forbidden"), md5).toInt(), 0);
    }

    // Uploads cut off by a kill or a power cut leave their temporary files: the start-up removes
    // them from the four folders, and each upload from its own folder; stored files stay.
    void cutOffUploadsLeaveNothing()
    {
        const QString root = m_host.appDir() + QStringLiteral("/multimedia");
        // 1 MiB per leftover file.
        const QByteArray full(1 << 20, 'c');
        const QByteArray kept = md5Of("kept");
        // A stored file that the clean-ups must leave alone.
        QVERIFY(writeFile(root + QStringLiteral("/video/") + QString::fromLatin1(kept), "kept"));
        for (const char* kind : {"ppt", "video", "picture", "rar"})
            QVERIFY(writeFile(root + QLatin1Char('/') + QLatin1String(kind) + QStringLiteral("/.quorvane-yjoctb4nw8k3t0qz.part"), full));
        // As at start.
        QVERIFY(HostHandlerTable::install());
        for (const char* kind : {"ppt", "video", "picture", "rar"})
            QVERIFY2(!QFileInfo::exists(root + QLatin1Char('/') + QLatin1String(kind) + QStringLiteral("/.quorvane-yjoctb4nw8k3t0qz.part")), kind);

        for (const char* kind : {"video", "picture"})
            QVERIFY(writeFile(root + QLatin1Char('/') + QLatin1String(kind) + QStringLiteral("/.quorvane-1ogw4b1ob9x0c2m7.part"), full));
        const QByteArray v = md5Of("v");
        // The expected list is the visible video files plus v, sorted. The listing below includes
        // hidden files, so a remaining .part file would make the two differ.
        QStringList expected = QDir(root + QStringLiteral("/video")).entryList(QDir::Files);
        expected << QString::fromLatin1(v);
        expected.sort();
        QCOMPARE(m_client->ask(0x30030002, uploadRequest(v, 2, "video")).status, quint16(200));
        QCOMPARE(QDir(root + QStringLiteral("/video")).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/picture/.quorvane-1ogw4b1ob9x0c2m7.part")));
        // The picture leftover is removed so later slots do not find it.
        QVERIFY(QFile::remove(root + QStringLiteral("/picture/.quorvane-1ogw4b1ob9x0c2m7.part")));
    }

    // Media folders that went missing are made again at the next connection, before any request;
    // an upload on an older connection makes its own folder.
    void missingFoldersAreMadeAtEachConnection()
    {
        const QString root = m_host.appDir() + QStringLiteral("/multimedia");
        // The whole media tree is removed while the test's client stays connected.
        QVERIFY(QDir(root).removeRecursively());

        const QByteArray g = md5Of("g");
        // An upload on the older connection makes its own video folder. ppt still missing shows
        // nothing else was made.
        QCOMPARE(m_client->ask(0x30030002, uploadRequest(g, 2, "video")).status, quint16(200));
        QCOMPARE(readAll(file(2, g)), QByteArray("video"));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/ppt")));

        Client late(kClient);
        QVERIFY(late.connected());
        // The heartbeat is the new connection's first request; by its answer all four folders
        // exist again.
        QCOMPARE(late.heartbeat().status, quint16(200));
        for (const char* kind : {"ppt", "video", "picture", "rar"})
            QVERIFY2(QFileInfo(root + QLatin1Char('/') + QLatin1String(kind)).isDir(), kind);
    }
};

QTEST_GUILESS_MAIN(TestMediaLibraryRequests)
#include "tst_media_library_requests.moc"
