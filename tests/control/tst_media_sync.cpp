// The media-folder synchronisation, run by its MMCM command on real folders: what it deletes,
// what it asks the master for and in which order, and when it does nothing at all. The link is
// not started, so the requests it queues are read back from the queue; where downloads matter
// (runs one after the other while files are on their way, downloads that fail) it runs against a
// fake master.
#include "fake_master.h"
#include "slave_fixture.h"

#include <QScopeGuard>
#include <QtTest>

#include <cstring>
#include <functional>
#include <tuple>

#include <sys/stat.h>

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

// What the fake master handed out for downloads.
struct Served
{
    QMap<QString, int> asked;  // name -> times asked for
    qint64 bytes = 0;          // file bytes sent
};

// A download reply; the four kinds share its form.
QByteArray downloadReply(const QString& name, const QByteArray& content)
{
    protobuf_Data::Video_File_Download2 file;
    file.set_file_name(name.toStdString());
    file.set_file_md5(md5(content).toStdString());
    file.set_file_bytes(content.toStdString());
    return bytes(file);
}

bool isDownload(quint32 type)
{
    for (SlaveMedia::Kind kind : SlaveMedia::kinds()) {
        if (SlaveMedia::info(kind).downloadType == type)
            return true;
    }
    return false;
}

// An extension of the kind's own patterns.
QString ownExtension(SlaveMedia::Kind kind)
{
    switch (kind) {
    case SlaveMedia::Kind::Ppt:
        return QStringLiteral("ppt");
    case SlaveMedia::Kind::Video:
        return QStringLiteral("mp4");
    case SlaveMedia::Kind::Picture:
        return QStringLiteral("png");
    case SlaveMedia::Kind::Rar:
        return QStringLiteral("zip");
    }
    return QString();
}

// Every entry of the folder (hidden ones too) with its content.
QMap<QString, QByteArray> folderContents(const QString& folder)
{
    QMap<QString, QByteArray> contents;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        contents.insert(name, readFile(dir.filePath(name)));
    return contents;
}

QMap<QString, qint64> sizesOf(const QMap<QString, QByteArray>& contents)
{
    QMap<QString, qint64> sizes;
    for (auto it = contents.constBegin(); it != contents.constEnd(); ++it)
        sizes.insert(it.key(), it.value().size());
    return sizes;
}

// Every entry of the folder (hidden ones too) with its size: a look that reads no file.
QMap<QString, qint64> folderSizes(const QString& folder)
{
    QMap<QString, qint64> sizes;
    const QDir dir(folder);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        sizes.insert(entry.fileName(), entry.size());
    return sizes;
}

QMap<QString, QByteArray> md5s(const QMap<QString, QByteArray>& contents)
{
    QMap<QString, QByteArray> listed;
    for (auto it = contents.constBegin(); it != contents.constEnd(); ++it)
        listed.insert(it.key(), md5(it.value()));
    return listed;
}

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

    QMap<QString, QByteArray> videoFolderContents() const { return folderContents(videoFolder()); }

    // Gives the kind a folder of its own and returns its path.
    QString useFolder(SlaveMedia::Kind kind)
    {
        const QString folder = QStringLiteral("media/kind%1").arg(int(kind));
        switch (kind) {
        case SlaveMedia::Kind::Ppt:
            env()->setPPT(folder);
            break;
        case SlaveMedia::Kind::Video:
            env()->setVideo(folder);
            break;
        case SlaveMedia::Kind::Picture:
            env()->setPicture(folder);
            break;
        case SlaveMedia::Kind::Rar:
            env()->setRAR(folder);
            break;
        }
        return m_slave.path(folder);
    }

    // A running link to a fake master that answers the hello with media distribution on and each
    // download, of any kind, with the bytes of the name asked for, shaped by `shape`; the link is
    // made unstarted again when the guard goes.
    auto runLink(FakeMaster& master, const QMap<QString, QByteArray>& contents, Served& served,
                 std::function<void(const QString&, int, MasterAnswer&)> shape)
    {
        master.setRule([&contents, &served, shape](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == SlaveRequests::kHello) {
                protobuf_Data::Request_sn2 hello;
                hello.set_is_multimedia_ff(true);
                answer.payload = bytes(hello);
            } else if (isDownload(request.type)) {
                protobuf_Data::Video_File_Download wanted;  // the four kinds share this form
                if (!MessageIo::parse(wanted, request.payload))
                    qWarning("unreadable download request");
                const QString name = QString::fromStdString(wanted.file_name());
                const int time = ++served.asked[name];
                served.bytes += contents.value(name).size();
                answer.payload = downloadReply(name, contents.value(name));
                if (shape)
                    shape(name, time, answer);
            }
            return answer;
        });
        m_link = m_slave.newLink();
        m_link->start();
        return qScopeGuard([this] { m_link = m_slave.newLink(); });
    }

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

    // A name of the program's own temporary form would be swept as a leftover: never asked for.
    // Hidden names a person gives, of the same ending, are media like any other.
    void listedNamesOfTheTemporaryFormAreNotAskedFor()
    {
        m_slave.setListed(SlaveMedia::Kind::Video, {{QStringLiteral(".quorvane-0123456789abcdef.part"), md5("t")},
                                                    {QStringLiteral(".a.part"), md5("a")},
                                                    {QStringLiteral(".holiday.part"), md5("h")}});
        sync();
        QStringList names;
        for (const Queued& request : takeQueued())
            names << request.name;
        QCOMPARE(names, (QStringList{".a.part", ".holiday.part"}));
    }

    // A listed name outside the kind's patterns (another extension, a hidden name) counts as there
    // by its MD5, as the kind's own files do: over three runs, each begun once the downloads of the
    // one before have ended, it is fetched once when missing or different and never when present
    // and right. Neither it nor an unlisted file of its extension is deleted; beside it the kind's
    // own files are brought in step as ever.
    void listedFilesOfAnyNameAreFetchedOnlyWhileNotRight_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("unlisted");  // an unlisted file of the same extension, or none
        QTest::addColumn<QString>("state");     // the listed file at the start
        struct Case
        {
            SlaveMedia::Kind kind;
            const char* folder;
            const char* name;
            const char* unlisted;
        };
        const Case cases[] = {
            {SlaveMedia::Kind::Ppt, "PPT", "notes.pdf", "spare.pdf"},
            {SlaveMedia::Kind::Ppt, "PPT", "same.mp4", "spare.mp4"},
            {SlaveMedia::Kind::Picture, "picture", "photo.jpeg", "spare.jpeg"},
            {SlaveMedia::Kind::Video, "video", "clip.mov", "spare.mov"},
            {SlaveMedia::Kind::Video, "video", "film.mkv", "spare.mkv"},
            {SlaveMedia::Kind::Rar, "RAR", "pack.7z", "spare.7z"},
            {SlaveMedia::Kind::Video, "video", ".intro.mp4", ""},
        };
        for (const Case& c : cases) {
            for (const char* state : {"missing", "different", "right"}) {
                QTest::addRow("%s in the %s folder, %s", c.name, c.folder, state)
                    << int(c.kind) << QString::fromUtf8(c.name) << QString::fromUtf8(c.unlisted)
                    << QString::fromUtf8(state);
            }
        }
    }

    void listedFilesOfAnyNameAreFetchedOnlyWhileNotRight()
    {
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(QString, unlisted);
        QFETCH(QString, state);
        const SlaveMedia::Kind kindId = SlaveMedia::Kind(kind);
        const QString folder = useFolder(kindId) + QLatin1Char('/');
        const QString kept = QStringLiteral("kept.") + ownExtension(kindId);
        const QString fetched = QStringLiteral("fetched.") + ownExtension(kindId);
        QMap<QString, QByteArray> contents;
        for (const QString& listed : {name, kept, fetched})
            contents.insert(listed, QByteArray(64 << 10, 'm') + listed.toUtf8());
        m_slave.setListed(kindId, md5s(contents));
        if (state != QLatin1String("missing"))
            QVERIFY(writeFile(folder + name,
                              state == QLatin1String("right") ? contents.value(name) : QByteArray("old")));
        QVERIFY(writeFile(folder + kept, contents.value(kept)));
        QVERIFY(writeFile(folder + QStringLiteral("stray.") + ownExtension(kindId), "S"));
        QVERIFY(writeFile(folder + QStringLiteral("readme.txt"), "R"));
        QMap<QString, QByteArray> expected = contents;
        expected.insert(QStringLiteral("readme.txt"), "R");
        if (!unlisted.isEmpty()) {
            QVERIFY(writeFile(folder + unlisted, "U"));
            expected.insert(unlisted, "U");
        }

        Served served;
        FakeMaster master;
        QVERIFY(master.listen());
        const auto linkGoes = runLink(master, contents, served, nullptr);
        int marks = 0;
        QObject context;
        connect(m_link, &Helper_Message_Push_Slave::requestFinished, &context,
                [&](quint32 type, int) { marks += type == FrameCodec::kHeartbeatType; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(master.requests.size() >= 2, 30000);  // the hello and the upload behind it
        for (int run = 1; run <= 3; ++run) {
            sync();
            // The link works through its queue in order: once a request queued behind the run's
            // downloads has ended, so have they.
            m_link->Append(SlaveRequests::create(FrameCodec::kHeartbeatType, m_link));
            QTRY_COMPARE_WITH_TIMEOUT(marks, run, 30000);
            QCOMPARE(folderContents(folder), expected);
        }
        QMap<QString, int> asked{{fetched, 1}};
        if (state != QLatin1String("right"))
            asked.insert(name, 1);
        QCOMPARE(served.asked, asked);
    }

    // Whatever stands under a listed name is looked at before anything is opened: a FIFO or a
    // device (or a link to one) is never read, so the run ends, and is asked for; a directory is
    // left alone and not asked for; a link to a file with the listed MD5 counts as there.
    void listedNamesThatAreNoFilesAreNeverRead_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("asked");
        QTest::newRow("a link to a FIFO, another extension") << "pipe.mov" << "link to FIFO" << true;
        QTest::newRow("a link to a device, another extension") << "zero.pdf" << "link to device" << true;
        QTest::newRow("a FIFO, another extension") << "pipe.mkv" << "FIFO" << true;
        QTest::newRow("a FIFO, the kind's extension") << "pipe.mp4" << "FIFO" << true;
        QTest::newRow("a directory, another extension") << "folder.mkv" << "directory" << false;
        QTest::newRow("a link to the listed file, another extension") << "linked.pdf" << "link to file" << false;
    }

    void listedNamesThatAreNoFilesAreNeverRead()
    {
        QFETCH(QString, name);
        QFETCH(QString, entry);
        QFETCH(bool, asked);
        const QByteArray content("listed content");
        m_slave.setListed(SlaveMedia::Kind::Video, {{name, md5(content)}});
        const QString path = videoFolder() + QLatin1Char('/') + name;
        QVERIFY(QDir().mkpath(videoFolder()));
        const QString fifo = m_slave.path(QStringLiteral("media/fifo"));
        const QString file = m_slave.path(QStringLiteral("media/file"));
        QVERIFY(writeFile(file, content));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (entry == QLatin1String("link to FIFO"))
            QVERIFY(QFile::link(fifo, path));
        else if (entry == QLatin1String("link to device"))
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        else if (entry == QLatin1String("FIFO"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (entry == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(QFile::link(file, path));

        sync();
        const QList<Queued> queued = takeQueued();
        QCOMPARE(queued.size(), asked ? 1 : 0);
        if (asked)
            QCOMPARE(queued.first().name, name);
        QVERIFY(QFileInfo(path).isSymLink() || QFileInfo::exists(path));
        QVERIFY(QFileInfo::exists(fifo));
        QCOMPARE(readFile(file), content);
    }

    // Commands to synchronise come again and again while the files are on their way: while runs
    // read a large listed file, while one large download is under way, and while the list changes
    // under a large download. Each missing file is asked for once (what the run ahead already
    // asked for is not asked again), and at the end the folder holds exactly the last list.
    void repeatedSyncsFetchEachMissingFileOnce_data()
    {
        QTest::addColumn<int>("presentMiB");     // a listed file in place, which every run reads
        QTest::addColumn<int>("bigMiB");         // a missing file asked for first, sent evenly over 3 s
        QTest::addColumn<int>("answerDelayMs");  // the small files' answers held back this long
        QTest::addColumn<bool>("listChanges");   // the list drops the large file and one more, and gains one
        QTest::newRow("during runs") << 64 << 0 << 1000 << false;
        QTest::newRow("during one large download") << 0 << 16 << 0 << false;
        QTest::newRow("the list changes during a large download") << 0 << 16 << 0 << true;
    }

    void repeatedSyncsFetchEachMissingFileOnce()
    {
        QFETCH(int, presentMiB);
        QFETCH(int, bigMiB);
        QFETCH(int, answerDelayMs);
        QFETCH(bool, listChanges);
        const QString big = QStringLiteral("a-big.mp4");
        QMap<QString, QByteArray> contents;
        for (const char* name : {"b.mp4", "c.mp4", "d.mp4"})
            contents.insert(QLatin1String(name), QByteArray(256 << 10, name[0]) + name);
        if (bigMiB > 0)
            contents.insert(big, QByteArray(bigMiB << 20, 'B'));
        QMap<QString, QByteArray> first = contents;
        first.remove(QStringLiteral("d.mp4"));
        QMap<QString, QByteArray> last = first;
        if (listChanges) {
            last.remove(big);
            last.remove(QStringLiteral("c.mp4"));
            last.insert(QStringLiteral("d.mp4"), contents.value(QStringLiteral("d.mp4")));
        }
        if (presentMiB > 0) {
            const QByteArray present(presentMiB << 20, 'K');
            QVERIFY(writeFile(videoFolder() + QStringLiteral("/keep.mp4"), present));
            first.insert(QStringLiteral("keep.mp4"), present);
            last.insert(QStringLiteral("keep.mp4"), present);
        }
        m_slave.setListed(SlaveMedia::Kind::Video, md5s(first));

        Served served;
        FakeMaster master;
        QVERIFY(master.listen());
        const auto linkGoes = runLink(master, contents, served, [&](const QString& name, int, MasterAnswer& answer) {
            if (name != big) {
                answer.delayMs = answerDelayMs;
                return;
            }
            // On its way through many runs, and never still for as long as the link would wait
            // for a master gone silent.
            auto streamed = std::make_shared<StreamedPayload>();
            const QByteArray payload = answer.payload;
            streamed->size = payload.size();
            streamed->fill = [payload](qint64 offset, char* out, qint64 size) {
                memcpy(out, payload.constData() + offset, size_t(size));
            };
            streamed->spreadMs = 3000;
            answer.streamed = streamed;
        });
        int downloadsEnded = 0;
        int marks = 0;
        QObject context;
        connect(m_link, &Helper_Message_Push_Slave::requestFinished, &context,
                [&](quint32 type, int) {
                    downloadsEnded += type == kVideoDownload;
                    marks += type == FrameCodec::kHeartbeatType;
                },
                Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(master.requests.size() >= 2, 30000);  // the hello and the upload behind it

        const auto downloadsAsked = [&] { return master.types().count(kVideoDownload); };
        // Settled: every answer out and taken, nothing queued, the folder as listed (names and sizes
        // first: the contents of a folder of 64 MiB are read only once they may match).
        const auto settled = [&] {
            return master.answeredAtMs.size() == master.requests.size() && m_link->queuedTypes().isEmpty()
                   && downloadsEnded == downloadsAsked() && folderSizes(videoFolder()) == sizesOf(last)
                   && videoFolderContents() == last;
        };
        const auto askedTwice = [&] {
            for (const int times : served.asked) {
                if (times > 1)
                    return true;
            }
            return false;
        };
        // No bound on the whole: a loaded machine slows every step. It stops only when nothing has
        // moved for a long while, or once a file was asked for twice (reported below).
        const auto moved = [&] {
            return std::make_tuple(master.requests.size(), master.answeredAtMs.size(), downloadsEnded,
                                   folderSizes(videoFolder()));
        };
        auto lastMove = moved();
        QElapsedTimer still;
        still.start();
        int syncs = 0;
        bool changed = false;
        while (!settled() && !askedTwice() && still.elapsed() < 30000) {
            env()->Exec_Command(SlaveMode::commandText(SlaveMode::kSyncCode));
            ++syncs;
            QTest::qWait(15);
            if (listChanges && !changed && served.asked.contains(big)) {
                m_slave.setListed(SlaveMedia::Kind::Video, md5s(last));
                changed = true;
            }
            const auto now = moved();
            if (now != lastMove) {
                lastMove = now;
                still.restart();
            }
        }
        QVERIFY(m_slave.waitForSync());
        // Each file of either list asked for at most once; the missing files of the last list and
        // the large file (on its way when the list changed) exactly once.
        QMap<QString, QByteArray> wanted = first;
        wanted.insert(last);
        wanted.remove(QStringLiteral("keep.mp4"));
        for (auto it = served.asked.constBegin(); it != served.asked.constEnd(); ++it)
            QVERIFY2(wanted.contains(it.key()) && it.value() == 1,
                     qPrintable(QStringLiteral("%1 asked for %2 times").arg(it.key()).arg(it.value())));
        QVERIFY2(settled(), qPrintable(QStringList(videoFolderContents().keys()).join(QLatin1Char(','))));
        QVERIFY2(syncs >= 10, qPrintable(QString::number(syncs)));
        // One more, with nothing left to fetch: nothing asked. The link keeps its queue's order, so
        // once a request queued behind the run has ended, whatever the run asked for was sent.
        const int requests = master.requests.size();
        sync();
        m_link->Append(SlaveRequests::create(FrameCodec::kHeartbeatType, m_link));
        QTRY_COMPARE_WITH_TIMEOUT(marks, 1, 30000);
        QCOMPARE(master.requests.size(), requests + 1);

        qint64 missingBytes = 0;
        for (const QByteArray& content : wanted)
            missingBytes += content.size();
        QStringList mustAsk = last.keys();
        mustAsk.removeAll(QStringLiteral("keep.mp4"));
        if (bigMiB > 0)
            mustAsk << big;
        for (const QString& name : mustAsk)
            QVERIFY2(served.asked.contains(name), qPrintable(name));
        QVERIFY2(served.bytes <= missingBytes, qPrintable(QStringLiteral("%1 > %2").arg(served.bytes).arg(missingBytes)));
        QCOMPARE(videoFolderContents(), last);
    }

    // A download that failed leaves the folder as it was and is asked for again by the next run;
    // the file then arrives. An old copy under a name outside the kind's patterns stays until then.
    void aFailedDownloadIsAskedForAgainByTheNextRun_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("old");  // in place before, or nothing
        QTest::newRow("garbled") << "garbled" << "f.mp4" << QByteArray();
        QTest::newRow("wrong MD5") << "wrong MD5" << "f.mp4" << QByteArray();
        QTest::newRow("cut") << "cut" << "f.mp4" << QByteArray();
        QTest::newRow("given up") << "given up" << "f.mp4" << QByteArray();
        QTest::newRow("wrong MD5, another extension, an old copy") << "wrong MD5" << "f.mov" << QByteArray("old");
        QTest::newRow("given up, another extension, an old copy") << "given up" << "f.mov" << QByteArray("old");
    }

    void aFailedDownloadIsAskedForAgainByTheNextRun()
    {
        QFETCH(QString, failure);
        QFETCH(QString, name);
        QFETCH(QByteArray, old);
        const QMap<QString, QByteArray> contents{{name, QByteArray(64 << 10, 'f')}};
        m_slave.setListed(SlaveMedia::Kind::Video, md5s(contents));
        QMap<QString, QByteArray> before;
        if (!old.isEmpty()) {
            QVERIFY(writeFile(videoFolder() + QLatin1Char('/') + name, old));
            before.insert(name, old);
        }
        Served served;
        FakeMaster master;
        QVERIFY(master.listen());
        FakeMaster* cutting = &master;
        const auto linkGoes = runLink(master, contents, served, [&](const QString& asked, int time, MasterAnswer& answer) {
            if (time > 1)
                return;
            if (failure == QLatin1String("garbled")) {
                answer.breakage = MasterAnswer::WrongChecksum;
            } else if (failure == QLatin1String("wrong MD5")) {
                answer.payload = downloadReply(asked, "other bytes");
            } else {
                answer.silent = true;
                if (failure == QLatin1String("cut")) {
                    MasterAnswer whole;
                    whole.payload = downloadReply(asked, contents.value(asked));
                    const QByteArray frame = FakeMaster::frameFor(kVideoDownload, whole);
                    QTimer::singleShot(50, [cutting, frame] {
                        cutting->sendRaw(frame.left(frame.size() / 2));
                        cutting->dropClient();
                    });
                }
            }
        });
        int downloadsEnded = 0;
        int marks = 0;
        QObject context;
        connect(m_link, &Helper_Message_Push_Slave::requestFinished, &context,
                [&](quint32 type, int) {
                    downloadsEnded += type == kVideoDownload;
                    marks += type == FrameCodec::kHeartbeatType;
                },
                Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(master.requests.size() >= 2, 30000);

        sync();
        QTRY_COMPARE_WITH_TIMEOUT(downloadsEnded, 1, 30000);
        QCOMPARE(served.asked.value(name), 1);
        QCOMPARE(videoFolderContents(), before);
        // The link has let go of the request by the next run.
        QVERIFY(QTest::qWaitFor([&] {
            sync();
            return served.asked.value(name) == 2;
        }, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(videoFolderContents(), contents, 30000);
        // Once a request queued behind the next run's has ended, whatever that run asked for was sent.
        sync();
        m_link->Append(SlaveRequests::create(FrameCodec::kHeartbeatType, m_link));
        QTRY_COMPARE_WITH_TIMEOUT(marks, 1, 30000);
        QCOMPARE(served.asked.value(name), 2);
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
