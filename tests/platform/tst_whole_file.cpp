// The writer of files that arrive over the network, on real folders: whatever stands under the
// name (nothing, a file, a link to an outside file, a dangling link, a directory) and what is
// left afterwards, the outside folder and the writer's temporary files included; names up to the
// file system's limit; the removal of what cut-off writes left, also beside writes under way.
#include "wholefile.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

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

    void temporaryNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("temporary");
        QTest::newRow("one character") << ".a.part" << true;
        QTest::newRow("ten characters") << ".0123456789.part" << true;
        QTest::newRow("eleven characters") << ".0123456789a.part" << false;
        QTest::newRow("no characters") << "..part" << false;
        QTest::newRow("upper case") << ".ABC.part" << false;
        QTest::newRow("no leading dot") << "abc.part" << false;
        QTest::newRow("other suffix") << ".abc.mp4" << false;
        QTest::newRow("a media name") << "race.mp4" << false;
        QTest::newRow("the old kind of temporary name") << "race.mp4.1ogw4b1ob9" << false;
        QTest::newRow("non-ASCII") << QStringLiteral(".视.part") << false;
    }

    void temporaryNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, temporary);
        QCOMPARE(WholeFile::isTemporaryName(name), temporary);
        QCOMPARE(WholeFile::isTemporaryName(QFile::encodeName(name)), temporary);
    }

    // Only files of the temporary kind go, whole-size ones and links among them (the link, not
    // what it names); other names, folders and what lies below the folder stay.
    void leftoversGoAndNothingElse()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path() + QStringLiteral("/media");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        const QByteArray full(1 << 20, 'x');
        QVERIFY(writeFile(folder + QStringLiteral("/.1ogw4b1ob9.part"), full));
        QVERIFY(writeFile(folder + QStringLiteral("/.z.part"), QByteArray()));
        QVERIFY(writeFile(dir.path() + QStringLiteral("/outside.mp4"), "outside"));
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/outside.mp4"), folder + QStringLiteral("/.link1.part")));
        const QStringList kept{QStringLiteral(".ABC.part"), QStringLiteral(".hidden"), QStringLiteral("a.mp4"),
                               QStringLiteral("a.mp4.1ogw4b1ob9"), QStringLiteral("x.part")};
        for (const QString& name : kept)
            QVERIFY(writeFile(folder + QLatin1Char('/') + name, "keep"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/.dir1.part")));
        QVERIFY(writeFile(folder + QStringLiteral("/sub/.below.part"), "below"));

        QCOMPARE(WholeFile::removeLeftovers(folder), 3);
        QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QStringList expected = kept + QStringList{QStringLiteral(".dir1.part"), QStringLiteral("sub")};
        left.sort();
        expected.sort();
        QCOMPARE(left, expected);
        QCOMPARE(readFile(dir.path() + QStringLiteral("/outside.mp4")), QByteArray("outside"));
        QCOMPARE(readFile(folder + QStringLiteral("/sub/.below.part")), QByteArray("below"));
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
