// No media request reaches a path outside the four media folders: registration, upload, download
// and deletion take the MD5 text only as 32 hex digits and the type only as 1 to 4, and refuse
// anything else before the disk or the database is touched. Around the host's folder sit a
// stand-in program file, a file planted beside the database and one beside the program whose name
// is 26 hex digits; none of them, nor the working folder, may change.
#include "handler_fixture.h"

#include "manager_mediashow.pb.h"

#include <QCryptographicHash>
#include <QDirIterator>

#include <sys/stat.h>

using namespace handlerfixture;

namespace {

// The one terminal the host knows. Its number, in decimal, is the distribution list that
// registration and deletion probes send.
const QString kTerminal = QStringLiteral("127.0.0.21");
const QString kClient = QStringLiteral("127.0.0.51");

// Log text expected with status 402 for refused registrations and deletions.
const QString k402 = QStringLiteral("服务器端消息格式服务器解释出错！");
// Valid MD5 text: 32 lower-case hex digits. Rows that send it are refused only for their type.
const QByteArray kGoodMd5 = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const QByteArray kBeside = "abcdef0123456789abcdef0123";  // 26 hex digits: "../../" + it is 32 characters

// Bit flags choosing which of the four requests a row of refused sends; Every is 1|2|4|8.
enum Operation { Download = 1, Upload = 2, Registration = 4, Deletion = 8, Every = 15 };

// Relative path -> size and digest of every file (or "folder") below `root`, minus the database
// files, which the operation rows change.
QMap<QString, QString> snapshot(const QString& root)
{
    // Paths are stored relative to root, so snapshots of one folder taken at different times
    // compare directly. Content is stored as size plus MD5, so even a rewrite of equal size shows.
    // An unreadable file gets a fixed marker.
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        // startsWith also leaves out any file whose name begins with the database's name, such as
        // a journal beside it.
        if (relative.startsWith(QLatin1String("db/Center_Control.db")))
            continue;
        // Folders get a marker of their own, so a folder made or removed changes the map.
        if (it.fileInfo().isDir()) {
            entries.insert(relative, QStringLiteral("folder"));
            continue;
        }
        QFile file(path);
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        entries.insert(relative, QStringLiteral("%1 %2").arg(content.size()).arg(QString::fromLatin1(
                                     QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())));
    }
    return entries;
}

// Returns 0 when stat fails, which initTestCase rejects. An unchanged inode shows the database was
// not replaced by another file, even one with equal content.
quint64 inode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// QVERIFY here returns only from this helper on failure; the calling slot has already been marked
// as failed.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
}

}  // namespace

class TestMediaGuard : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    QTemporaryDir m_work;
    QTemporaryDir m_outside;  // under /tmp: a target for the deep "../" walks that write and delete
    Client* m_client = nullptr;
    // Snapshots taken in initTestCase; after every row of refused the folders must match them
    // again.
    QMap<QString, QString> m_appBefore;
    QMap<QString, QString> m_workBefore;
    QMap<QString, QString> m_outsideBefore;
    // Contents of /etc/passwd at start. Only a download row reaches it, and the file is compared
    // after every row.
    QByteArray m_passwdBefore;
    quint64 m_databaseInode = 0;

    // The probe paths a refused type or a bare name would reach if joined onto a folder.
    QStringList probes(const QByteArray& md5) const
    {
        // Names holding '/' are checked by the snapshots instead, because their targets are the
        // planted files. An empty name gives no probe.
        const QString name = QString::fromLatin1(md5);
        if (name.isEmpty() || name.contains(QLatin1Char('/')))
            return {};
        return {QStringLiteral("/") + name, QStringLiteral("/tmp/") + name,
                m_host.appDir() + QStringLiteral("/multimedia/") + name};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid() && m_outside.isValid());
        QVERIFY(m_host.start({{kTerminal, QStringLiteral("展台"), 0}}));
        // The working folder is made current so that a path resolved against it lands in m_work,
        // whose snapshot must not change.
        QVERIFY(QDir::setCurrent(m_work.path()));
        writeFile(m_work.path() + QStringLiteral("/work.txt"), "working folder");
        // The planted files are written before the snapshots, so their unchanged contents are part
        // of m_appBefore.
        writeFile(m_host.appDir() + QStringLiteral("/quorvane"), "#!stand-in program");
        writeFile(m_host.appDir() + QStringLiteral("/db/planted.txt"), "planted beside the database");
        writeFile(m_host.appDir() + QLatin1Char('/') + QString::fromLatin1(kBeside), "beside the program");
        // The copy named passwd under m_outside is the target of the walks that write and delete.
        // The real /etc/passwd is only ever asked for by a download.
        writeFile(m_outside.path() + QStringLiteral("/passwd"), "root:x:0:0::/root:/bin/sh\n");
        QFile passwd(QStringLiteral("/etc/passwd"));
        QVERIFY(passwd.open(QIODevice::ReadOnly));
        m_passwdBefore = passwd.readAll();

        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
        // Polls until the host has made the media folders after the connection, so the snapshots
        // include them.
        QTRY_VERIFY(QFileInfo(m_host.appDir() + QStringLiteral("/multimedia/rar")).isDir());
        m_appBefore = snapshot(m_host.appDir());
        m_workBefore = snapshot(m_work.path());
        m_outsideBefore = snapshot(m_outside.path());
        m_databaseInode = inode(m_host.appDir() + QStringLiteral("/db/Center_Control.db"));
        QVERIFY(m_databaseInode != 0);
    }

    void cleanupTestCase() { delete m_client; }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("md5");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("operations");

        QString deep;
        // Sixteen "../" climb to / from any folder up to sixteen levels deep, because ".." at the
        // root stays at the root.
        for (int i = 0; i < 16; ++i)
            deep += QStringLiteral("../");
        // Files are kept at appDir/multimedia/<type>/<md5>, so "../../" from there reaches appDir
        // and then db/Center_Control.db.
        QTest::newRow("the database") << QByteArray("../../db/Center_Control.db") << 2 << int(Every);
        QTest::newRow("a file beside the database") << QByteArray("../../db/planted.txt") << 3 << int(Every);
        // A system file is only read: a guard that failed must not be able to harm the machine.
        QTest::newRow("/etc/passwd, read") << (deep + QStringLiteral("etc/passwd")).toUtf8() << 1 << int(Download);
        // mid(1) drops the leading '/' of the absolute temporary path, so that deep followed by it
        // forms one relative path ending at the planted passwd.
        QTest::newRow("a file under /tmp") << (deep + m_outside.path().mid(1) + QStringLiteral("/passwd")).toUtf8() << 4
                                           << int(Every);
        // "../../" plus the 26 hex digits is 6 + 26 = 32 characters. A length check alone would
        // pass it, but the '.' and '/' are not hex digits.
        QTest::newRow("32 characters reaching a file beside the program") << QByteArray("../../") + kBeside << 2
                                                                          << int(Every);
        QTest::newRow("the program") << QByteArray("../../quorvane") << 1 << int(Every);
        QTest::newRow("abc") << QByteArray("abc") << 2 << int(Every);
        QTest::newRow("empty") << QByteArray() << 2 << int(Every);
        // The last character 'g' is the only one outside 0-9a-f.
        QTest::newRow("32 characters, one not hex") << QByteArray("0f1e2d3c4b5a69788796a5b4c3d2e1fg") << 2 << int(Every);
        // Download is left out: the request carries no type field, and its kind comes from
        // mediaTypeOr instead.
        QTest::newRow("a good MD5, type 0") << kGoodMd5 << 0 << int(Upload | Registration | Deletion);
        QTest::newRow("a good MD5, type 5") << kGoodMd5 << 5 << int(Upload | Registration | Deletion);
    }
    void refused()
    {
        QFETCH(QByteArray, md5);
        QFETCH(int, type);
        QFETCH(int, operations);
        const QString md5Text = QString::fromUtf8(md5);
        // A distribution list of this terminal only, as decimal text.
        const QString list = QString::number(ipv4(kTerminal));
        const qint64 since = QDateTime::currentSecsSinceEpoch();

        if (operations & Download) {
            protobuf_Data::PPT_File_Download request;
            request.set_file_md5(stdBytes(md5));
            request.set_file_name("probe");
            protobuf_Data::PPT_File_Download2 echo;
            echo.set_file_md5(stdBytes(md5));
            echo.set_file_name("probe");
            // The download kind follows the type where it names one.
            const quint32 downloadType = 0x3001000a + quint32(mediaTypeOr(type, 2));
            const int mark = logMark();
            const Reply reply = m_client->ask(downloadType, bytes(request));
            // A refused download is answered like any missing file: 400, its md5 and name echoed,
            // and a "file does not exist" log row carrying the MD5 text.
            QCOMPARE(reply.status, quint16(400));
            QCOMPARE(reply.payload.toHex(' '), bytes(echo).toHex(' '));
            QCOMPARE(Host::briefLogsAfter(mark, since),
                     QStringList{logRow("Msg_TM_Download", 400, QStringLiteral("文件不存在！文件名是：") + md5Text)});
        }
        if (operations & Upload) {
            protobuf_Data::File_Upload request;
            request.set_file_md5(stdBytes(md5));
            request.set_file_type(quint32(type));
            request.set_file_bytes("overwritten by an upload");
            const int mark = logMark();
            const Reply reply = m_client->ask(0x30030002, bytes(request));
            // A refused upload answers 402 with an empty payload and writes no log row.
            QCOMPARE(reply.status, quint16(402));
            QCOMPARE(reply.payload, QByteArray());
            QCOMPARE(Host::briefLogsAfter(mark, since), QStringList());
        }
        if (operations & Registration) {
            protobuf_Data::Check_File request;
            request.set_file_md5(stdBytes(md5));
            request.set_file_type(type);
            request.set_file_name("probe.mp4");
            request.set_discribute_teminal_array(list.toStdString());
            const int mark = logMark();
            const Reply reply = m_client->ask(0x30030001, bytes(request));
            QCOMPARE(reply.status, quint16(402));
            QCOMPARE(reply.payload, QByteArray());
            QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Check_File", 402, k402)});
            // The table and both pending masks stay empty: nothing of the refused registration was
            // stored.
            QCOMPARE(scalar(QStringLiteral("select count(*) from T_Multimedia")).toInt(), 0);
            QCOMPARE(m_host.recordMask(kTerminal), quint64(0));
            QCOMPARE(m_host.rowMask(kTerminal), quint64(0));
        }
        if (operations & Deletion) {
            // A row of that MD5 stays when its deletion is refused.
            QSqlQuery insert = Helper_Sql::instance()->newQuery();
            // A row carrying the refused MD5 text, so that a deletion matching on it would remove
            // it; the count of 1 below shows it stays.
            insert.prepare(QStringLiteral("insert into T_Multimedia(media_name,media_type,media_md5,is_upload_over) values('probe',:type,:md5,1)"));
            insert.bindValue(QStringLiteral(":type"), type);
            // A null QByteArray would bind as SQL NULL. The empty row therefore binds "" so the
            // stored text equals the empty MD5 that is sent.
            insert.bindValue(QStringLiteral(":md5"), md5.isNull() ? QByteArray("") : md5);
            QVERIFY(insert.exec());
            protobuf_Data::File_Delete request;
            request.set_sn(4);
            request.set_file_md5(stdBytes(md5));
            request.set_file_type(quint32(type));
            request.set_file_name("probe");
            request.set_discribute_teminals(list.toStdString());
            const int mark = logMark();
            const Reply reply = m_client->ask(0x30030006, bytes(request));
            QCOMPARE(reply.status, quint16(402));
            // A refused deletion echoes the request bytes unchanged.
            QCOMPARE(reply.payload.toHex(' '), bytes(request).toHex(' '));
            QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Delete_File", 402, k402)});
            QCOMPARE(scalar(QStringLiteral("select count(*) from T_Multimedia")).toInt(), 1);
            // Emptied so the next row's registration check can count against zero.
            query(QStringLiteral("delete from T_Multimedia"));
            QCOMPARE(m_host.recordMask(kTerminal), quint64(0));
        }

        QCOMPARE(snapshot(m_host.appDir()), m_appBefore);
        QCOMPARE(snapshot(m_work.path()), m_workBefore);
        QCOMPARE(snapshot(m_outside.path()), m_outsideBefore);
        // Each probe is removed before the assertion, so one failing row does not leave a file
        // that fails every later row too.
        for (const QString& probe : probes(md5)) {
            const bool found = QFileInfo::exists(probe);
            QFile::remove(probe);
            QVERIFY2(!found, qPrintable(probe));
        }
        const QString database = m_host.appDir() + QStringLiteral("/db/Center_Control.db");
        // The same inode together with the 16-byte SQLite header shows the database file was
        // neither replaced nor overwritten.
        QCOMPARE(inode(database), m_databaseInode);
        QFile db(database);
        QVERIFY(db.open(QIODevice::ReadOnly));
        QCOMPARE(db.read(16), QByteArray("SQLite format 3", 16));
        QFile passwd(QStringLiteral("/etc/passwd"));
        QVERIFY(passwd.open(QIODevice::ReadOnly));
        QCOMPARE(passwd.readAll(), m_passwdBefore);
    }

    // An upper-case MD5 is no refusal: it names the file of its lower-case text.
    void upperCaseMd5IsTaken()
    {
        const QByteArray upper = kGoodMd5.toUpper();
        protobuf_Data::File_Upload request;
        request.set_file_md5(stdBytes(upper));
        request.set_file_type(2);
        request.set_file_bytes("video bytes");
        QCOMPARE(m_client->ask(0x30030002, bytes(request)).status, quint16(200));
        // Type 2 files go to multimedia/video, under the lower-case form of the text that was
        // sent.
        const QString stored = m_host.appDir() + QStringLiteral("/multimedia/video/") + QString::fromLatin1(kGoodMd5);
        QFile file(stored);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("video bytes"));
        // Removed so the media folder again holds only what initTestCase saw.
        QVERIFY(file.remove());
    }

private:
    // mediaTypeOr(3, 2) is 3; mediaTypeOr(0, 2) and mediaTypeOr(5, 2) are both 2.
    static int mediaTypeOr(int type, int fallback) { return type >= 1 && type <= 4 ? type : fallback; }
};

QTEST_GUILESS_MAIN(TestMediaGuard)
#include "tst_media_guard.moc"
