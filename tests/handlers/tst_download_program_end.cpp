// What a host ended by SIGTERM logs of its downloads, from outside: a private copy of the program
// in host mode, clients that ask for downloads and read nothing, then the signal. Every download
// that the end cut off or never began gets its 500 row, and the program still ends at once.
#include "framecodec.h"
#include "helper_sql.h"
#include "host_copy.h"
#include "loopback_client.h"
#include "message_io.h"

#include "manager_mediashow.pb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {

constexpr quint16 kPort = 7123;
constexpr quint32 kVideoDownload = 0x3001000c;
const QByteArray kLargeMd5 = "0123456789abcdef0123456789abcdef";
const QByteArray kSmallMd5 = "fedcba9876543210fedcba9876543210";
constexpr int kSmallBytes = 100 * 1024;
constexpr int kOpenFileLimit = 1024;
// The end is quick (well under a second beside the connections below); a loaded machine may add
// to it, a hang (a wait on a thread, rows written one by one to disk) is far longer.
constexpr qint64 kQuickEndMs = 4000;
const QString kEnded = QStringLiteral("程序结束，多媒体文件未发送完：");

QByteArray downloadRequest(const QByteArray& md5, quint32 seq)
{
    protobuf_Data::Video_File_Download request;
    request.set_file_md5(md5.constData(), size_t(md5.size()));
    request.set_file_name("展厅片头.mp4");
    return FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, seq, MessageIo::toBytes(request));
}

// A blocking client of the host's port from 127.0.0.1.
class RawClient : public loopbackclient::BlockingClient
{
public:
    RawClient() : BlockingClient(kPort) {}
};

// The download rows since `mark` as "code|text".
QStringList downloadRows(int mark)
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    q.exec(QStringLiteral("select message_code,tip_message from T_Log where sn>%1 and operator_name='Msg_TM_Download' "
                          "order by sn")
               .arg(mark));
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1|%2").arg(q.value(0).toInt()).arg(q.value(1).toString());
    return rows;
}

int logMark()
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    return q.exec(QStringLiteral("select coalesce(max(sn),0) from T_Log")) && q.next() ? q.value(0).toInt() : -1;
}

}  // namespace

class TestDownloadProgramEnd : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString video = m_dir.path() + QStringLiteral("/multimedia/video/");
        QVERIFY(QDir().mkpath(video));
        // Far more than the kernel holds for a client that reads nothing; sparse.
        QFile large(video + QString::fromLatin1(kLargeMd5));
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(64 << 20));
        QFile small(video + QString::fromLatin1(kSmallMd5));
        QVERIFY(small.open(QIODevice::WriteOnly) && small.write(QByteArray(kSmallBytes, 's')) == kSmallBytes);
    }

    // SIGTERM while `streaming` clients each have a 64 MiB download under way and a second one
    // queued behind it: one 500 row for each, written before the end, and exit 0 at once. With
    // nothing streaming (a download taken whole, an idle connection) the end adds no row.
    void endOfProgram_data()
    {
        QTest::addColumn<int>("streaming");
        QTest::newRow("nothing streaming") << 0;
        QTest::newRow("20 streaming, 20 queued") << 20;
    }
    void endOfProgram()
    {
        QFETCH(int, streaming);
        // Each row starts its own copy in the same folder.
        QFile::remove(m_dir.path() + QStringLiteral("/quorvane"));
        QProcess host;
        QByteArray output;
        QVERIFY2(programcopy::startHostWithFileLimit(&host, QStringLiteral(QV_QUORVANE_BINARY), m_dir.path(),
                                                     kOpenFileLimit, &output),
                 output.constData());
        const int mark = logMark();
        QVERIFY(mark >= 0);

        QStringList expected;
        const QString ok = QStringLiteral("200|成功下载多媒体文件到智能终端！");
        RawClient taken;
        RawClient idle;
        QVERIFY(taken.connected() && idle.connected());
        QVERIFY(taken.send(downloadRequest(kSmallMd5, 1)));
        QVERIFY(taken.readReply().size() > kSmallBytes);
        expected << ok;

        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < streaming; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            QVERIFY(clients.back()->connected());
            QVERIFY(clients.back()->send(downloadRequest(kLargeMd5, 1) + downloadRequest(kLargeMd5, 2)));
            expected << ok << ok;
        }
        // Every request answered 200: each connection's first file is being sent, its second waits.
        QTRY_COMPARE_WITH_TIMEOUT(downloadRows(mark).size(), expected.size(), 60000);
        for (int i = 0; i < 2 * streaming; ++i)
            expected << QStringLiteral("500|") + kEnded + QString::fromLatin1(kLargeMd5);

        QElapsedTimer timer;
        timer.start();
        host.terminate();
        QVERIFY2(host.waitForFinished(30000), "no end within 30 s");
        const qint64 took = timer.elapsed();
        output += host.readAll();
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QVERIFY2(host.exitCode() == 0, output.right(2000).constData());
        QVERIFY2(took < kQuickEndMs, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
        qInfo("ended %lld ms after SIGTERM", took);
        QCOMPARE(downloadRows(mark), expected);
    }
};

QTEST_GUILESS_MAIN(TestDownloadProgramEnd)
#include "tst_download_program_end.moc"
