// The writer of files that arrive over the network, on real folders: whatever stands under the
// name (nothing, a file, a link to an outside file, a dangling link, a directory) and what is
// left afterwards, the outside folder and the writer's temporary files included; names up to the
// file system's limit; the removal of what cut-off writes left, also beside writes under way.
#include "wholefile.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

class TestWholeFile : public QObject
{
    Q_OBJECT
private:
    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

private slots:
    void write_data()
    {
        QTest::addColumn<QString>("before");  // "none", "file", "link", "dangling" or "directory"
        QTest::addColumn<bool>("written");
        QTest::newRow("nothing under the name") << "none" << true;
        QTest::newRow("a file") << "file" << true;
        QTest::newRow("a link to an outside file") << "link" << true;
        QTest::newRow("a dangling link") << "dangling" << true;
        QTest::newRow("a directory") << "directory" << false;
    }

    void write()
    {
        QFETCH(QString, before);
        QFETCH(bool, written);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path() + QStringLiteral("/media");
        const QString outside = dir.path() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(outside));
        const QString target = outside + QStringLiteral("/target.mp4");
        const QString name = folder + QStringLiteral("/a.mp4");
        if (before == QLatin1String("file"))
            QVERIFY(writeFile(name, "old"));
        if (before == QLatin1String("link")) {
            QVERIFY(writeFile(target, "outside"));
            QVERIFY(QFile::link(target, name));
        }
        if (before == QLatin1String("dangling"))
            QVERIFY(QFile::link(target, name));
        if (before == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(name + QStringLiteral("/inner")));
        const QStringList outsideBefore = QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        QString error;
        QCOMPARE(WholeFile::write(name, "new", 3, &error), written);
        QCOMPARE(error.isEmpty(), written);

        const QFileInfo info(name);
        if (written) {
            QVERIFY(info.isFile() && !info.isSymLink());
            QCOMPARE(readFile(name), QByteArray("new"));
        } else {
            QVERIFY(info.isDir() && QFileInfo(name + QStringLiteral("/inner")).isDir());
        }
        // Only the name itself in the folder: no temporary file is left behind.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("a.mp4")});
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), outsideBefore);
        if (before == QLatin1String("link"))
            QCOMPARE(readFile(target), QByteArray("outside"));
    }

    // The temporary name does not grow with the name, so names up to the 255-byte limit are written.
    void namesUpToTheLimitAreWritten_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("245 bytes") << QString(241, QLatin1Char('a')) + QStringLiteral(".mp4");
        QTest::newRow("250 bytes, Chinese") << QStringLiteral("视").repeated(82) + QStringLiteral(".mp4");
        QTest::newRow("255 bytes") << QString(251, QLatin1Char('b')) + QStringLiteral(".mp4");
    }

    void namesUpToTheLimitAreWritten()
    {
        QFETCH(QString, name);
        QVERIFY(QFile::encodeName(name).size() >= 245 && QFile::encodeName(name).size() <= 255);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString error;
        QVERIFY2(WholeFile::write(dir.path() + QLatin1Char('/') + name, "long", 4, &error), qPrintable(error));
        QCOMPARE(readFile(dir.path() + QLatin1Char('/') + name), QByteArray("long"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{name});
    }

    // Only the writer's own form: a dot, the program's marker, 16 lower-case letters and digits,
    // ".part". Names a person may give (the older, shorter form among them) are not of it.
    void temporaryNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("temporary");
        QTest::newRow("the writer's form") << ".quorvane-0123456789abcdef.part" << true;
        QTest::newRow("the writer's form, letters") << ".quorvane-zzzzzzzzzzzzzzzz.part" << true;
        QTest::newRow("15 characters") << ".quorvane-0123456789abcde.part" << false;
        QTest::newRow("17 characters") << ".quorvane-0123456789abcdefg.part" << false;
        QTest::newRow("upper case") << ".quorvane-0123456789ABCDEF.part" << false;
        QTest::newRow("upper-case marker") << ".QUORVANE-0123456789abcdef.part" << false;
        QTest::newRow("no leading dot") << "quorvane-0123456789abcdef.part" << false;
        QTest::newRow("something behind") << ".quorvane-0123456789abcdef.part.mp4" << false;
        QTest::newRow("other suffix") << ".quorvane-0123456789abcdef.mp4" << false;
        QTest::newRow("a hidden word") << ".holiday.part" << false;
        QTest::newRow("one character") << ".a.part" << false;
        QTest::newRow("a year") << ".2024.part" << false;
        QTest::newRow("a partial download") << "film.mp4.part" << false;
        QTest::newRow("the older form") << ".1ogw4b1ob9.part" << false;
        QTest::newRow("no characters") << "..part" << false;
        QTest::newRow("a media name") << "race.mp4" << false;
        QTest::newRow("non-ASCII") << QStringLiteral(".quorvane-视0123456789abcde.part") << false;
    }

    void temporaryNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, temporary);
        QCOMPARE(WholeFile::isTemporaryName(name), temporary);
        QCOMPARE(WholeFile::isTemporaryName(QFile::encodeName(name)), temporary);
    }

    // Only files of the writer's form go, whole-size ones and links among them (the link, not what
    // it names), and a real leftover of a writer whose process ended before it was done; names a
    // person may give, folders and what lies below the folder stay.
    void leftoversGoAndNothingElse()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path() + QStringLiteral("/media");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        const QByteArray full(1 << 20, 'x');
        QVERIFY(writeFile(folder + QStringLiteral("/.quorvane-0123456789abcdef.part"), full));
        QVERIFY(writeFile(dir.path() + QStringLiteral("/outside.mp4"), "outside"));
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/outside.mp4"),
                            folder + QStringLiteral("/.quorvane-l1nkl1nkl1nkl1nk.part")));
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Ends in the middle of its write, as at a kill.
            WholeFile::Writer writer(folder + QStringLiteral("/cut.mp4"));
            ::_exit(writer.open() && writer.append("cut", 3) ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QCOMPARE(before.size(), 3);

        const QStringList kept{QStringLiteral(".holiday.part"), QStringLiteral(".a.part"), QStringLiteral(".2024.part"),
                               QStringLiteral("film.mp4.part"), QStringLiteral(".1ogw4b1ob9.part"),
                               QStringLiteral(".ABC.part"), QStringLiteral(".hidden"), QStringLiteral("a.mp4"),
                               QStringLiteral(".quorvane-0123456789abcdef.part.mp4"), QStringLiteral("x.part")};
        for (const QString& name : kept)
            QVERIFY(writeFile(folder + QLatin1Char('/') + name, "keep"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/.quorvane-d1rd1rd1rd1rd1rd.part")));
        QVERIFY(writeFile(folder + QStringLiteral("/sub/.quorvane-be1owbe1owbe1owb.part"), "below"));

        QCOMPARE(WholeFile::removeLeftovers(folder), 3);
        QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QStringList expected = kept + QStringList{QStringLiteral(".quorvane-d1rd1rd1rd1rd1rd.part"), QStringLiteral("sub")};
        left.sort();
        expected.sort();
        QCOMPARE(left, expected);
        for (const QString& name : kept)
            QCOMPARE(readFile(folder + QLatin1Char('/') + name), QByteArray("keep"));
        QCOMPARE(readFile(dir.path() + QStringLiteral("/outside.mp4")), QByteArray("outside"));
        QCOMPARE(readFile(folder + QStringLiteral("/sub/.quorvane-be1owbe1owbe1owb.part")), QByteArray("below"));
        QCOMPARE(WholeFile::removeLeftovers(dir.path() + QStringLiteral("/missing")), 0);
    }

    // A clean-up of the folder while writes are under way (a synchronisation beside a download)
    // takes none of their files: every write ends in place.
    void aCleanUpBesideWritesTakesNoneOfTheirFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        constexpr int kWrites = 40;
        const QByteArray content(8 << 20, 'w');
        std::atomic<bool> writing{true};
        std::atomic<int> failed{0};
        QStringList errors;
        std::unique_ptr<QThread> writer(QThread::create([&] {
            for (int i = 0; i < kWrites; ++i) {
                QString error;
                if (!WholeFile::write(dir.path() + QStringLiteral("/file%1.mp4").arg(i), content.constData(),
                                      content.size(), &error)) {
                    ++failed;
                    errors << error;
                }
            }
            writing.store(false);
        }));
        writer->start();
        int cleanUps = 0;
        while (writing.load()) {
            WholeFile::removeLeftovers(dir.path());
            ++cleanUps;
        }
        QVERIFY(writer->wait(120000));
        QVERIFY2(failed.load() == 0, qPrintable(errors.join(QLatin1Char(';'))));
        QVERIFY(cleanUps > kWrites);
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left.size(), kWrites);
        for (const QString& name : left)
            QCOMPARE(QFileInfo(dir.path() + QLatin1Char('/') + name).size(), qint64(content.size()));
    }

    void aMissingFolderFailsTheWrite()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!WholeFile::write(dir.path() + QStringLiteral("/gone/a.mp4"), "new", 3, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/gone")));
    }

    // A file written in pieces shows under its name only once committed; dropped before that,
    // the old file stays and nothing is left beside it.
    void piecesAppearWholeOrNotAtAll()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/a.mp4");
        QVERIFY(writeFile(path, "old"));
        {
            WholeFile::Writer writer(path);
            QVERIFY(writer.open());
            QVERIFY(writer.append("first ", 6));
            QCOMPARE(readFile(path), QByteArray("old"));
            // Filled under a name of the writer's own form, beside the name.
            QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
            QVERIFY(names.removeAll(QStringLiteral("a.mp4")) == 1 && names.size() == 1);
            QVERIFY2(QRegularExpression(QStringLiteral("^\\.quorvane-[0-9a-z]{16}\\.part$")).match(names.first()).hasMatch(),
                     qPrintable(names.first()));
            QVERIFY(WholeFile::isTemporaryName(names.first()));
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.mp4")});

        WholeFile::Writer writer(path);
        QVERIFY(writer.open());
        QVERIFY(writer.append("first ", 6));
        QVERIFY(writer.append("second", 6));
        QCOMPARE(writer.written(), qint64(12));
        QCOMPARE(readFile(path), QByteArray("old"));
        QVERIFY(writer.commit());
        QCOMPARE(readFile(path), QByteArray("first second"));
        QVERIFY(!writer.isOpen());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.mp4")});
    }
};

QTEST_GUILESS_MAIN(TestWholeFile)
#include "tst_whole_file.moc"
