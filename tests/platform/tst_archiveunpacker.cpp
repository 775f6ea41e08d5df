// Unpacking through real archive programs: bsdtar on real .zip and .7z files, and a configured
// archiver (a test script) that records the arguments it was given.
#include "archiveunpacker.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestArchiveUnpacker : public QObject
{
    Q_OBJECT
private:
    // Every path the tests write goes under this one temporary directory, which QTemporaryDir
    // removes with the test object. Rows and tests keep apart by using distinct names inside it.
    QTemporaryDir m_dir;

    static bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, arguments);
        // Waits at most 30 seconds. A timeout, a crash or a non-zero exit code all count as
        // failure, so a broken archive step fails the QVERIFY around the call.
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    static bool writeFile(const QString& path, const QByteArray& content)
    {
        // Creates the missing parent directories first, so nested names such as media/clip.bin can
        // be written.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A short write counts as failure, as does a failed open.
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        // A missing or unreadable file gives an empty array, so a QCOMPARE against the expected
        // content fails rather than the test stopping early.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString path(const QString& relative) const { return m_dir.path() + QLatin1Char('/') + relative; }

private slots:
    // Without a usable temporary directory no other test can write its files.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void unpacksWithBsdtar_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("archiveName");
        QTest::addColumn<QString>("archiver");
        // An empty archiver means no configured program, so the unpacker must choose bsdtar from
        // the archive's kind.
        QTest::newRow("zip") << "zip" << "show.zip" << "";
        QTest::newRow("7z") << "7zip" << "intro.7z" << "";
        // The configured program does not exist, and the name ends in upper-case .ZIP, yet the row
        // still expects success from bsdtar.
        QTest::newRow("configured archiver missing") << "zip" << "spare.ZIP" << "/nonexistent/WinRAR.exe";
        QTest::newRow("blanks in the names") << "zip" << "my show.zip" << "";
    }

    void unpacksWithBsdtar()
    {
        QFETCH(QString, format);
        QFETCH(QString, archiveName);
        QFETCH(QString, archiver);
        // Each row packs its own source directory, so rows do not share files.
        const QString source = path(QStringLiteral("src-") + archiveName);
        QVERIFY(writeFile(source + QStringLiteral("/readme.txt"), "hello"));
        QVERIFY(writeFile(source + QStringLiteral("/media/clip.bin"), QByteArray(5000, 'x')));
        const QString archive = path(archiveName);
        // With -C and ".", the members are stored relative to the source, as readme.txt and
        // media/clip.bin, and the reads below expect them directly under the target.
        QVERIFY(run(QStringLiteral("bsdtar"), {QStringLiteral("--format"), format, QStringLiteral("-cf"), archive,
                                               QStringLiteral("-C"), source, QStringLiteral(".")}));

        // The blank in "out " makes the target path contain a space, which has to reach the
        // program as one argument.
        const QString target = path(QStringLiteral("out ") + archiveName);
        QVERIFY(QDir().mkdir(target));
        ProcessUnpacker unpacker;
        QVERIFY(unpacker.unpack(archiver, archive, target));
        QCOMPARE(readFile(target + QStringLiteral("/readme.txt")), QByteArray("hello"));
        QCOMPARE(readFile(target + QStringLiteral("/media/clip.bin")), QByteArray(5000, 'x'));
    }

    // Members named "../x" or "/x" must not land outside the target.
    void membersStayInsideTheTarget()
    {
        const QString archive = path(QStringLiteral("evil.zip"));
        const QString outside = path(QStringLiteral("escaped.txt"));
        const QString script = QStringLiteral(
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    z.writestr('good.txt', 'fine')\n"
            "    z.writestr('../escaped.txt', 'bad')\n"
            "    z.writestr(sys.argv[2], 'bad')\n");
        const QString absolute = path(QStringLiteral("absolute.txt"));
        // Python's zipfile stores the member names as given: a plain one, one climbing with "..",
        // and an absolute path.
        QVERIFY(run(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, archive, absolute}));

        const QString target = path(QStringLiteral("evil-target"));
        QVERIFY(QDir().mkdir(target));
        ProcessUnpacker unpacker;
        // The unpack has to report failure and log the bsdtar warning, yet the plain member must
        // still arrive inside the target.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^bsdtar failed on")));
        QVERIFY(!unpacker.unpack(QString(), archive, target));
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(!QFileInfo::exists(absolute));
        QCOMPARE(readFile(target + QStringLiteral("/good.txt")), QByteArray("fine"));
    }

    void configuredArchiverGetsWholeArguments()
    {
        const QString record = path(QStringLiteral("args.txt"));
        const QString archiver = path(QStringLiteral("archiver dir/WinRAR"));
        // The script writes each argument it receives on its own line into the record file. It
        // exits with QV_ARCHIVER_STATUS, or 0 when that is unset.
        QVERIFY(writeFile(archiver, QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\n"
                                                   "exit \"${QV_ARCHIVER_STATUS:-0}\"\n")
                                        .arg(record)
                                        .toUtf8()));
        // Owner execute permission lets QProcess start the script directly.
        QVERIFY(QFile::setPermissions(archiver, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner));

        ProcessUnpacker unpacker;
        // Whatever the archive's kind: the configured program is asked first.
        const QString archive = QStringLiteral("-r my show;$(touch pwned).rar");
        const QString target = path(QStringLiteral("target with blanks"));
        QVERIFY(unpacker.unpack(archiver, archive, target));
        // SkipEmptyParts drops the empty piece after the final newline. Three lines are expected:
        // the X switch, the archive name and the target, each whole.
        QCOMPARE(QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{QStringLiteral("X"), archive, target}));
        // The check is relative, so it looks in the working directory. Nothing there may have been
        // created by the $(...) inside the name.
        QVERIFY(!QFileInfo::exists(QStringLiteral("pwned")));

        // A non-zero exit from the configured program must make unpack fail and log the exit code.
        qputenv("QV_ARCHIVER_STATUS", "3");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("failed on .*exit code 3")));
        QVERIFY(!unpacker.unpack(archiver, archive, target));
        // Unset again so that later runs of the script exit with 0.
        qunsetenv("QV_ARCHIVER_STATUS");
    }

    void unknownKindRunsNothing()
    {
        ProcessUnpacker unpacker;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No archive program for")));
        // .tar.gz maps to no program, so unpack only warns and returns false.
        QVERIFY(!unpacker.unpack(QString(), path(QStringLiteral("notes.tar.gz")), path(QStringLiteral("t"))));
    }

    void standInAndRecorder()
    {
        QTest::ignoreMessage(QtWarningMsg, "No unpacking back-end installed: \"a.zip\" not unpacked");
        // Before anything is installed, current() warns and refuses.
        QVERIFY(!ArchiveUnpacker::current()->unpack(QString(), QStringLiteral("a.zip"), QStringLiteral("t")));

        RecordingUnpacker recorder;
        ArchiveUnpacker::install(&recorder);
        QVERIFY(ArchiveUnpacker::current()->unpack(QStringLiteral("w"), QStringLiteral("b.rar"), QStringLiteral("u")));
        QCOMPARE(recorder.requests().size(), 1);
        QCOMPARE(recorder.requests().at(0).archive, QStringLiteral("b.rar"));
        QCOMPARE(recorder.requests().at(0).target, QStringLiteral("u"));
        // The recorder is a local, so it is uninstalled before it goes out of scope.
        ArchiveUnpacker::install(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestArchiveUnpacker)
#include "tst_archiveunpacker.moc"
