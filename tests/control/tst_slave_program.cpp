// The real program as a slave against a fake master on loopback: its hello at start, a prompt
// end on SIGTERM and on the MMCM hello while the link is down (no connection, or a master behind
// a pulled cable that left a request unanswered), a media file that stays whole
// when the program is killed during a download, a synchronisation that no listed name which
// is not a regular file can hold up, what cut-off downloads left going at start and before each
// synchronisation, a name at the file system's limit, and commands answered at once while huge
// listed files are hashed. Commands arrive on TCP 5000 and UDP 6123. Each run uses a private
// copy of the program in a temporary folder and its own TMPDIR.
#include "fake_master.h"
#include "hall_network.h"
#include "helper_sql.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"
#include "program_copy.h"
#include "test_bytes.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

namespace {

constexpr quint32 kHello = 0x30010001;
constexpr quint32 kUploadConfig = 0x30010002;
constexpr quint32 kRestoreMouse = 0x30010006;
constexpr quint32 kVideoDownload = 0x3001000C;

// Bounds on what the program does at once: far below the hangs they catch (the link's own
// waits are 5 to 15 s, a program that does not end never does), far above a loaded machine's
// few seconds.
constexpr int kPromptMs = 8000;

using testbytes::md5;

constexpr quint32 kSyncCode = 0x10010001;

// The MD5 of 2 GiB of zero bytes.
const QByteArray kTwoGiBZerosMd5 = QByteArrayLiteral("a981130cf2b7e09f4686dc273cf7187e");

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

// A file of that size that holds no data blocks: it reads as zeros.
bool makeSparse(const QString& path, qint64 size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ::ftruncate(fd, off_t(size)) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

// A folder on tmpfs, for files of many GiB that are only read: a hole read there costs no page
// cache, which a disk file system fills a GiB for each GiB read (and the machine must reclaim).
// Null where /dev/shm is no tmpfs.
std::unique_ptr<QTemporaryDir> memoryFolder()
{
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        return nullptr;
    auto folder = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/qv-test-XXXXXX"));
    return folder->isValid() ? std::move(folder) : nullptr;
}

QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The master's answer to the hello: media distribution is on.
QByteArray helloWithMedia()
{
    protobuf_Data::Request_sn2 hello;
    hello.set_is_multimedia_ff(true);
    return MessageIo::toBytes(hello);
}

QByteArray videoFile(const std::string& name, const QByteArray& content)
{
    protobuf_Data::Video_File_Download2 file;
    file.set_file_name(name);
    file.set_file_md5(md5(content).toStdString());
    file.set_file_bytes(content.toStdString());
    return MessageIo::toBytes(file);
}

// This terminal's video list, as the settings keep it.
bool storeVideoList(const QMap<QString, QByteArray>& files)
{
    protobuf_Data::Video_Update2 list;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        protobuf_Data::FileName_Md5* entry = list.add_video_name_arry();
        entry->set_file_name(it.key().toStdString());
        entry->set_file_md5(md5(it.value()).toStdString());
    }
    return Helper_Sql::instance()->updateConfig(QStringLiteral("_Video_Array"), MessageIo::toBytes(list), QString(), 1);
}

}  // namespace

class TestSlaveProgram : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_program;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;

    void launch()
    {
        m_output.clear();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_dir.path());
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(m_program, QStringList());
    }

    bool waitForOutput(const QString& line, int timeoutMs = 60000)
    {
        return programcopy::waitForOutput(m_process.get(), line, &m_output, timeoutMs);
    }

    // The program ends by itself within the time, with status 0.
    void expectCleanEnd(int withinMs)
    {
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(m_process->waitForFinished(withinMs + 3000), m_output.constData());
        QVERIFY2(timer.elapsed() < withinMs, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_process->exitCode(), 0);
    }

    void sendCommand(QTcpSocket& device, quint32 code)
    {
        device.write(mmcm(code));
        QVERIFY(device.waitForBytesWritten(5000));
    }

    void connectDevice(QTcpSocket& device)
    {
        QVERIFY2(waitForOutput(QStringLiteral("TCP Server port 5000 Started!")), m_output.constData());
        device.connectToHost(QHostAddress::LocalHost, 5000);
        QVERIFY(device.waitForConnected(5000));
    }

    QString videoFolder() const { return m_dir.path() + QStringLiteral("/媒体/视频"); }

    // The program, linked to a master that answers the hello with media distribution on and each
    // video download with the content of the name asked for; the names asked for are noted.
    void launchServingVideos(FakeMaster& master, const QMap<QString, QByteArray>& contents, QStringList* asked,
                             QTcpSocket& device)
    {
        QVERIFY(master.listen());
        master.setRule([contents, asked](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == kHello) {
                answer.payload = helloWithMedia();
            } else if (request.type == kVideoDownload) {
                protobuf_Data::Video_File_Download wanted;
                const QString name =
                    MessageIo::parse(wanted, request.payload) ? QString::fromStdString(wanted.file_name()) : QString();
                *asked << name;
                answer.payload = videoFile(wanted.file_name(), contents.value(name));
            }
            return answer;
        });
        launchLinked(master, device);
    }

    // The program, linked to the master, with a device on its TCP 5000; the hello and the upload
    // that follows it are in.
    void launchLinked(FakeMaster& master, QTcpSocket& device)
    {
        launch();
        connectDevice(device);
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 2, 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_program = m_dir.path() + QStringLiteral("/quorvane");
        QVERIFY(programcopy::installCopy(QStringLiteral(QV_QUORVANE_BINARY), m_program));

        // The program's own first start would seed the same file; here the settings are set first.
        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("IS_TCP_CMD"), "1", QStringLiteral("true"), 1));
        QVERIFY(sql->updateConfig(QStringLiteral("center_control_Ipv4"), "127.0.0.1", QStringLiteral("127.0.0.1"), 1));
        QVERIFY(sql->updateConfig(QStringLiteral("Video"), "0", videoFolder(), 1));
    }

    void cleanup()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
    }

    void helloAtStartAndAPromptEndOnSigterm()
    {
        FakeMaster master;
        QVERIFY(master.listen());
        master.setRule([](const MasterRequest&) {
            MasterAnswer answer;
            answer.silent = true;  // the link sits in its wait for the reply
            return answer;
        });
        launch();
        // Timed from the program's own start, after its settings are loaded: the loading time
        // of a sanitizer build under load is not the link's.
        QVERIFY2(waitForOutput(QStringLiteral("中控从机模式运行")), m_output.constData());
        QElapsedTimer sinceStart;
        sinceStart.start();
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 1, 20000);
        QCOMPARE(master.requests.first().type, kHello);
        QVERIFY2(sinceStart.elapsed() < kPromptMs, qPrintable(QString::number(sinceStart.elapsed())));

        ::kill(pid_t(m_process->processId()), SIGTERM);
        expectCleanEnd(kPromptMs);
        // The link left its reply wait when asked to: the program says when it had to go without.
        m_output += m_process->readAll();
        QVERIFY2(!QString::fromUtf8(m_output).contains(QStringLiteral("从机连接线程未能及时结束")), m_output.constData());
    }

    void helloCommandWhileTheLinkIsDownEndsTheProgram()
    {
        launch();
        QTcpSocket device;
        connectDevice(device);
        QVERIFY2(waitForOutput(QStringLiteral("发送电脑配置数据到中控主机开始")), m_output.constData());
        sendCommand(device, kHello);
        expectCleanEnd(kPromptMs);
    }

    // The master's PC is on a LAN (network namespaces on a bridge); its cable is pulled once the
    // link is up. A mouse restore asked for then goes unanswered; from then on the link cannot
    // write, and an MMCM hello ends the program.
    void helloAfterAnUnansweredRequestOverAPulledCableEndsTheProgram()
    {
        HallNetwork network;
        QString error;
        QVERIFY2(network.create(HallNetwork::address(1), &error), qPrintable(error));
        const int pc = network.addPc({HallNetwork::address(2)}, &error);
        QVERIFY2(pc >= 0, qPrintable(error));
        const int fd = network.listenInside(pc, HallNetwork::address(2), 7123);
        QVERIFY(fd >= 0);
        FakeMaster master;
        QVERIFY(master.adoptPaused(fd));
        master.acceptAgain();
        Helper_Sql* sql = Helper_Sql::instance();
        const QString master2 = HallNetwork::address(2);
        QVERIFY(sql->updateConfig(QStringLiteral("center_control_Ipv4"), master2.toLatin1(), master2, 1));
        const auto restore = qScopeGuard([sql] {
            sql->updateConfig(QStringLiteral("center_control_Ipv4"), "127.0.0.1", QStringLiteral("127.0.0.1"), 1);
        });

        QTcpSocket device;
        launchLinked(master, device);
        if (QTest::currentTestFailed())
            return;
        QProcess cable;
        cable.start(QStringLiteral("ip"), {"link", "set", QStringLiteral("qvh%1").arg(pc), "down"});
        QVERIFY(cable.waitForFinished(10000) && cable.exitCode() == 0);
        sendCommand(device, kRestoreMouse);
        QVERIFY2(waitForOutput(QStringLiteral("放弃此连接"), 20000), m_output.constData());
        sendCommand(device, kHello);
        expectCleanEnd(kPromptMs);
        QCOMPARE(master.types(), (QList<quint32>{kHello, kUploadConfig}));
    }

    // A download of a file that is already there (a whole copy put in while the download was on
    // its way) is cut off by a kill: the file stays as it was.
    void aKillDuringADownloadLeavesTheFileWhole()
    {
        QByteArray content(4 << 20, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 131) ^ (i >> 9));
        QVERIFY(storeVideoList({{QStringLiteral("大片.mp4"), content}}));
        QVERIFY(QDir(videoFolder()).removeRecursively());

        FakeMaster master;
        QVERIFY(master.listen());
        master.setRule([&content](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == kHello) {
                answer.payload = helloWithMedia();
            } else if (request.type == kVideoDownload) {
                answer.payload = videoFile("大片.mp4", content);
                answer.splitGapMs = 600000;  // half now, the rest never
            }
            return answer;
        });
        QTcpSocket device;
        launchLinked(master, device);
        sendCommand(device, kSyncCode);
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 3, 10000);
        QCOMPARE(master.requests.at(2).type, kVideoDownload);
        const QString path = videoFolder() + QStringLiteral("/大片.mp4");
        QVERIFY(writeFile(path, content));
        // Half of the answer is out; let the slave take it in, then kill it.
        QTest::qWait(500);
        m_process->kill();
        QVERIFY(m_process->waitForFinished(10000));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == content);
        // The download cut off is written as it arrives: at most its hidden temporary stays beside
        // the file, for the next start's sweep.
        const QStringList files = QDir(videoFolder()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(files.filter(QRegularExpression(QStringLiteral("^[^.]"))), QStringList{"大片.mp4"});
        QVERIFY2(files.size() <= 2, qPrintable(files.join(QLatin1Char(' '))));
    }

    // Listed names that are no regular files: a link to a FIFO and a link to /dev/zero are asked
    // for again and replaced by the downloads; a real directory is left alone, named once in the
    // log and not asked for. Nothing of it holds the main thread: the synchronisation ends at
    // once, and a hello command after it goes out at once.
    void listedNamesThatAreNoFilesHoldNothingUp()
    {
        QVERIFY(QDir(videoFolder()).removeRecursively());
        QVERIFY(QDir().mkpath(videoFolder() + QStringLiteral("/folder.mp4")));
        const QString fifo = m_dir.path() + QStringLiteral("/fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link(fifo, videoFolder() + QStringLiteral("/fifo.mp4")));
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), videoFolder() + QStringLiteral("/zero.mp4")));
        const QMap<QString, QByteArray> contents = {
            {QStringLiteral("fifo.mp4"), "from the master: fifo"},
            {QStringLiteral("zero.mp4"), "from the master: zero"},
            {QStringLiteral("folder.mp4"), "from the master: folder"},
        };
        QVERIFY(storeVideoList(contents));

        FakeMaster master;
        QStringList asked;
        QTcpSocket device;
        launchServingVideos(master, contents, &asked, device);
        if (QTest::currentTestFailed())
            return;
        sendCommand(device, kSyncCode);
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 4, 10000);
        sendCommand(device, kHello);
        QTRY_COMPARE_WITH_TIMEOUT(master.types().count(kHello), 2, 10000);
        asked.sort();
        QCOMPARE(asked, (QStringList{QStringLiteral("fifo.mp4"), QStringLiteral("zero.mp4")}));
        for (const QString& name : {QStringLiteral("fifo.mp4"), QStringLiteral("zero.mp4")}) {
            const QString path = videoFolder() + QLatin1Char('/') + name;
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(path).isSymLink(), 10000);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), contents.value(name));
        }
        const QFileInfo folder(videoFolder() + QStringLiteral("/folder.mp4"));
        QVERIFY(folder.isDir() && !folder.isSymLink());
        QVERIFY(waitForOutput(QStringLiteral("folder.mp4"), 5000));
        QCOMPARE(QString::fromUtf8(m_output).count(QStringLiteral("folder.mp4")), 1);
        QVERIFY(QFileInfo(fifo).exists());
    }

    // Temporary files of downloads cut off at full size (a kill, a power cut) are gone after the
    // start, and those found before a synchronisation are gone after it; files a person named
    // much like them stay through both; a listed name of 250 bytes is written.
    void cutOffDownloadsLeaveNothingAndLongNamesAreWritten()
    {
        QVERIFY(QDir(videoFolder()).removeRecursively());
        QVERIFY(QDir().mkpath(videoFolder()));
        const QString longName = QStringLiteral("视").repeated(82) + QStringLiteral(".mp4");
        QCOMPARE(QFile::encodeName(longName).size(), 250);
        const QMap<QString, QByteArray> contents = {{longName, QByteArray(1 << 20, 'L')}};
        QVERIFY(storeVideoList(contents));
        const QByteArray fullSize(4 << 20, 'c');
        const QString atStart = videoFolder() + QStringLiteral("/.quorvane-1ogw4b1ob9x0c2m7.part");
        QVERIFY(writeFile(atStart, fullSize));
        const QStringList usersOwn{QStringLiteral(".holiday.part"), QStringLiteral(".a.part"), QStringLiteral(".2024.part"),
                                   QStringLiteral("film.mp4.part")};
        for (const QString& name : usersOwn)
            QVERIFY(writeFile(videoFolder() + QLatin1Char('/') + name, "the user's"));

        FakeMaster master;
        QStringList asked;
        QTcpSocket device;
        launchServingVideos(master, contents, &asked, device);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(atStart), 10000);

        const QString beforeSync = videoFolder() + QStringLiteral("/.quorvane-yjoctb4nw8k3t0qz.part");
        QVERIFY(writeFile(beforeSync, fullSize));
        sendCommand(device, kSyncCode);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(videoFolder() + QLatin1Char('/') + longName), contents.value(longName), 30000);
        QCOMPARE(asked, QStringList{longName});
        QStringList expected = usersOwn + QStringList{longName};
        expected.sort();
        QStringList left = folderEntries(videoFolder());
        left.sort();
        QCOMPARE(left, expected);
        for (const QString& name : usersOwn)
            QCOMPARE(readFile(videoFolder() + QLatin1Char('/') + name), QByteArray("the user's"));
    }

    // A listed file just past 4 GiB and a listed 2 GiB one (both sparse, all zeros: sizes a 32-bit
    // count or offset gets wrong, which a readAll cannot hold) are hashed at the first
    // synchronisation; meanwhile an MMCM hello and a volume command sent to UDP 6123 are carried
    // out within a second. The 2 GiB file matches its MD5 and stays; the other is fetched again.
    // Their 6 GiB take seconds to hash on a fast machine and well under the function's limit on
    // a loaded one. The video folder is on tmpfs where there is one.
    void hugeListedFilesHoldNoCommand()
    {
        const std::unique_ptr<QTemporaryDir> inMemory = memoryFolder();
        const QString folder = inMemory ? inMemory->path() + QStringLiteral("/视频") : videoFolder();
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QDir().mkpath(folder));
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("Video"), "0", folder, 1));
        const auto restore = qScopeGuard(
            [this, sql] { sql->updateConfig(QStringLiteral("Video"), "0", videoFolder(), 1); });
        const QString big = folder + QStringLiteral("/big.mp4");
        const QString two = folder + QStringLiteral("/two.mp4");
        QVERIFY(makeSparse(big, (qint64(4) << 30) + (1 << 20)));
        QVERIFY(makeSparse(two, qint64(2) << 30));
        const QMap<QString, QByteArray> contents = {{QStringLiteral("big.mp4"), "from the master: big"}};
        {
            protobuf_Data::Video_Update2 list;
            for (const auto& entry : {qMakePair(std::string("big.mp4"), md5(contents.first())),
                                      qMakePair(std::string("two.mp4"), kTwoGiBZerosMd5)}) {
                protobuf_Data::FileName_Md5* item = list.add_video_name_arry();
                item->set_file_name(entry.first);
                item->set_file_md5(entry.second.toStdString());
            }
            QVERIFY(sql->updateConfig(QStringLiteral("_Video_Array"), MessageIo::toBytes(list), QString(), 1));
        }

        QUdpSocket lumivar;
        QVERIFY(lumivar.bind(QHostAddress::LocalHost, 16123));
        QUdpSocket panel;
        FakeMaster master;
        QStringList asked;
        QTcpSocket device;
        launchServingVideos(master, contents, &asked, device);
        if (QTest::currentTestFailed())
            return;
        sendCommand(device, kSyncCode);

        for (int round = 0; round < 3; ++round) {
            QTest::qWait(300);
            const int hellos = master.types().count(kHello);
            QElapsedTimer timer;
            timer.start();
            panel.writeDatagram(mmcm(kHello), QHostAddress::LocalHost, 6123);
            panel.writeDatagram(QByteArrayLiteral("SOAD0104##"), QHostAddress::LocalHost, 6123);
            QVERIFY(QTest::qWaitFor([&] { return master.types().count(kHello) > hellos; }, 5000));
            const qint64 helloMs = timer.elapsed();
            QVERIFY(QTest::qWaitFor([&] { return lumivar.hasPendingDatagrams(); }, 5000));
            const qint64 volumeMs = timer.elapsed();
            QCOMPARE(lumivar.receiveDatagram().data(), QByteArrayLiteral("SOAD0104##"));
            QVERIFY2(helloMs < 1000 && volumeMs < 1000,
                     qPrintable(QStringLiteral("round %1: hello %2 ms, volume %3 ms").arg(round).arg(helloMs).arg(volumeMs)));
        }
        // The synchronisation was still hashing: nothing had been asked for yet.
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char(','))));

        QTRY_COMPARE_WITH_TIMEOUT(readFile(big), contents.first(), 300000);
        QCOMPARE(asked, QStringList{QStringLiteral("big.mp4")});
        QCOMPARE(QFileInfo(two).size(), qint64(2) << 30);
        QCOMPARE(folderEntries(folder), (QStringList{QStringLiteral("big.mp4"), QStringLiteral("two.mp4")}));
    }
};

QTEST_GUILESS_MAIN(TestSlaveProgram)
#include "tst_slave_program.moc"
