// The writer of files that arrive over the network, on real folders: whatever stands under the
// name (nothing, a file, a link to an outside file, a dangling link, a directory) and what is
// left afterwards, the outside folder and the writer's temporary files included.
#include "wholefile.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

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

    void aMissingFolderFailsTheWrite()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!WholeFile::write(dir.path() + QStringLiteral("/gone/a.mp4"), "new", 3, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/gone")));
    }
};

QTEST_GUILESS_MAIN(TestWholeFile)
#include "tst_whole_file.moc"
