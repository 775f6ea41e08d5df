// The real program as a slave against a fake master on loopback: its hello at start, a prompt
// end on SIGTERM and on the MMCM hello while the link is down, a media file that stays whole
// when the program is killed during a download, and a synchronisation that no listed name which
// is not a regular file can hold up. Commands arrive on TCP 5000. Each run uses a
// private copy of the program in a temporary folder and its own TMPDIR.
#include "fake_master.h"
#include "helper_sql.h"
#include "manager_mediashow.pb.h"
#include "message_io.h"
#include "program_copy.h"
#include "test_bytes.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

constexpr quint32 kHello = 0x30010001;
constexpr quint32 kVideoDownload = 0x3001000C;

using testbytes::md5;

QByteArray mmcm(quint32 code)
{
    QByteArray bytes("MMCM");
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((code >> shift) & 0xFF));
    return bytes + "##";
}

constexpr quint32 kSyncCode = 0x10010001;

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
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 1, 10000);
        QCOMPARE(master.requests.first().type, kHello);
        QVERIFY2(sinceStart.elapsed() < 2000, qPrintable(QString::number(sinceStart.elapsed())));

        ::kill(pid_t(m_process->processId()), SIGTERM);
        expectCleanEnd(2000);
    }

    void helloCommandWhileTheLinkIsDownEndsTheProgram()
    {
        launch();
        QTcpSocket device;
        connectDevice(device);
        QVERIFY2(waitForOutput(QStringLiteral("发送电脑配置数据到中控主机开始")), m_output.constData());
        sendCommand(device, kHello);
        expectCleanEnd(2000);
    }

    // A second download of a file that is already there is cut off by a kill: the file stays
    // as the first download wrote it.
    void aKillDuringADownloadLeavesTheFileWhole()
    {
        QByteArray content(4 << 20, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 131) ^ (i >> 9));
        QVERIFY(storeVideoList({{QStringLiteral("大片.mp4"), content}}));

        FakeMaster master;
        QVERIFY(master.listen());
        int downloads = 0;
        master.setRule([&content, &downloads](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == kHello) {
                answer.payload = helloWithMedia();
            } else if (request.type == kVideoDownload) {
                answer.payload = videoFile("大片.mp4", content);
                // The first is held so that the second sync asks again; the second never ends.
                if (++downloads == 1)
                    answer.delayMs = 1500;
                else
                    answer.splitGapMs = 600000;
            }
            return answer;
        });
        QTcpSocket device;
        launchLinked(master, device);
        sendCommand(device, kSyncCode);
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 3, 10000);
        sendCommand(device, kSyncCode);
        QTRY_COMPARE_WITH_TIMEOUT(master.requests.size(), 4, 10000);
        QCOMPARE(master.requests.at(3).type, kVideoDownload);
        QCOMPARE(master.answeredAtMs.size(), 3);
        const QString path = videoFolder() + QStringLiteral("/大片.mp4");
        QCOMPARE(QFileInfo(path).size(), qint64(content.size()));
        // Half of the second answer is out; let the slave take it in, then kill it.
        QTest::qWait(500);
        m_process->kill();
        QVERIFY(m_process->waitForFinished(10000));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == content);
        QCOMPARE(QDir(videoFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{"大片.mp4"});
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
        QVERIFY(master.listen());
        QStringList asked;
        master.setRule([&contents, &asked](const MasterRequest& request) {
            MasterAnswer answer;
            if (request.type == kHello) {
                answer.payload = helloWithMedia();
            } else if (request.type == kVideoDownload) {
                protobuf_Data::Video_File_Download wanted;
                const QString name =
                    MessageIo::parse(wanted, request.payload) ? QString::fromStdString(wanted.file_name()) : QString();
                asked << name;
                answer.payload = videoFile(wanted.file_name(), contents.value(name));
            }
            return answer;
        });
        QTcpSocket device;
        launchLinked(master, device);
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
};

QTEST_GUILESS_MAIN(TestSlaveProgram)
#include "tst_slave_program.moc"
