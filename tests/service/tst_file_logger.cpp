// The file logger: the line format, the file coming back after deletion, whole lines from two
// threads, UTF-8 under the C locale and a fatal message reaching the file before the end.
#include "filelogger.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// Registers QtMsgType with the meta-type system so format_data can use it as a column type and
// QFETCH can read it back.
Q_DECLARE_METATYPE(QtMsgType)

class TestFileLogger : public QObject
{
    Q_OBJECT
private:
    // One temporary folder for the whole test object. Tests run in declaration order, so
    // installsAndAppends is the first to install the logger and can check the log folder is
    // absent. init removes only the file, never the folder.
    QTemporaryDir m_dir;
    // QtTest's own handler, saved in init. Tests put it back before their checks so QtTest's
    // messages are not written into the log under test. cleanup restores it when a test fails
    // first.
    QtMessageHandler m_testHandler = nullptr;

    QString logPath() const { return m_dir.path() + QStringLiteral("/log/center_control.log"); }

    QByteArray readLog() const
    {
        QFile file(logPath());
        // A missing or unreadable log reads as empty bytes, so checks fail on the content rather
        // than on the open.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs the helper with the environment given; its log goes to our folder.
    QProcess* runWriter(const QString& mode, const QByteArray& text, const QProcessEnvironment& env)
    {
        auto* writer = new QProcess(this);
        writer->setProcessEnvironment(env);
        // Arguments follow the helper's argv order: folder, mode, then the text as hex.
        writer->start(QStringLiteral(QV_LOG_WRITER), {m_dir.path(), mode, QString::fromLatin1(text.toHex())});
        // The process is parented to the test object and lives until it is destroyed. Only the
        // exit state is checked afterwards.
        writer->waitForFinished(30000);
        return writer;
    }

private slots:
    void init()
    {
        QFile::remove(logPath());
        // qInstallMessageHandler returns the previous handler, so installing nullptr and
        // reinstalling reads the current handler without changing it.
        m_testHandler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(m_testHandler);
    }

    void cleanup() { qInstallMessageHandler(m_testHandler); }

    void format_data()
    {
        QTest::addColumn<QtMsgType>("type");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("info without context")
            << QtInfoMsg << QByteArray() << 0 << "Start Wardhollow..."
            << QByteArray("2024-05-06 07:08:09.010 [Info], Line 0: Start Wardhollow...\n");
        QTest::newRow("debug") << QtDebugMsg << QByteArray() << 0 << "x"
                               << QByteArray("2024-05-06 07:08:09.010 [Debug], Line 0: x\n");
        QTest::newRow("warning") << QtWarningMsg << QByteArray() << 0 << "x"
                                 << QByteArray("2024-05-06 07:08:09.010 [Warn], Line 0: x\n");
        QTest::newRow("critical") << QtCriticalMsg << QByteArray() << 0 << "x"
                                  << QByteArray("2024-05-06 07:08:09.010 [Critical], Line 0: x\n");
        QTest::newRow("fatal") << QtFatalMsg << QByteArray() << 0 << "x"
                               << QByteArray("2024-05-06 07:08:09.010 [Fatal], Line 0: x\n");
        // A value outside the five known types still produces a line, tagged UnknownLogType.
        QTest::newRow("outside the five types") << QtMsgType(7) << QByteArray() << 0 << "x"
                                                << QByteArray("2024-05-06 07:08:09.010 [UnknownLogType], Line 0: x\n");
        QTest::newRow("with a context") << QtWarningMsg << QByteArray("keeper.cpp") << 42 << "x"
                                        << QByteArray("2024-05-06 07:08:09.010 [Warn]keeper.cpp, Line 42: x\n");
        // 中控 must come out as its six UTF-8 bytes.
        QTest::newRow("chinese as UTF-8")
            << QtInfoMsg << QByteArray() << 0 << QStringLiteral("中控")
            << QByteArray("2024-05-06 07:08:09.010 [Info], Line 0: \xe4\xb8\xad\xe6\x8e\xa7\n");
    }

    void format()
    {
        QFETCH(QtMsgType, type);
        QFETCH(QByteArray, file);
        QFETCH(int, line);
        QFETCH(QString, text);
        // A fixed time keeps the expected text literal; 10 ms prints as ".010".
        const QDateTime time(QDate(2024, 5, 6), QTime(7, 8, 9, 10));
        // An empty file name passes nullptr, as a message without context would.
        const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), line, nullptr, nullptr);
        QTEST(formatLogLine(time, type, context, text), "expected");
    }

    void installsAndAppends()
    {
        QVERIFY(!QFile::exists(m_dir.path() + QStringLiteral("/log")));
        installFileLogger(m_dir.path());
        QCOMPARE(logFilePath(), logPath());
        qInfo("Start Wardhollow...");
        qWarning("second");
        qInstallMessageHandler(m_testHandler);
        const QRegularExpression line(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(Info|Warn)\\], Line 0: (.*)$"));
        const QStringList lines = QString::fromUtf8(readLog()).split('\n');
        // Two lines plus the empty piece after the final newline gives 3.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(line.match(lines.at(0)).captured(2) == QLatin1String("Start Wardhollow..."), qPrintable(lines.at(0)));
        QVERIFY2(line.match(lines.at(1)).captured(2) == QLatin1String("second"), qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QString());
    }

    void aDeletedFileComesBack()
    {
        installFileLogger(m_dir.path());
        qInfo("before");
        // The file is deleted while the logger is installed. The next message must create it
        // again, so the new file holds only "after", on exactly one line.
        QVERIFY(QFile::remove(logPath()));
        qInfo("after");
        qInstallMessageHandler(m_testHandler);
        const QByteArray log = readLog();
        QVERIFY2(log.endsWith(", Line 0: after\n") && log.count('\n') == 1, log.constData());
    }

    void aLineThatCannotBeWrittenIsLost()
    {
        QTemporaryDir dir;
        // The logger cannot make its folder here, so the line is dropped. The size check proves
        // nothing was written into the blocking file itself.
        QFile blocker(dir.path() + QStringLiteral("/log"));  // a file where the folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        installFileLogger(dir.path());
        qInfo("lost");
        qInstallMessageHandler(m_testHandler);
        QCOMPARE(blocker.size(), 0);
    }

    void twoThreadsWriteWholeLines()
    {
        installFileLogger(m_dir.path());
        // Many lines per thread make interleaving likely, so a line split between threads would
        // show.
        constexpr int kPerThread = 10000;
        auto writer = [](char name) {
            return QThread::create([name] {
                for (int i = 0; i < kPerThread; ++i)
                    qDebug("%c %d", name, i);
            });
        };
        QThread* first = writer('a');
        QThread* second = writer('b');
        first->start();
        second->start();
        QVERIFY(first->wait(120000));
        QVERIFY(second->wait(120000));
        delete first;
        delete second;
        qInstallMessageHandler(m_testHandler);

        const QRegularExpression format(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[Debug\\], Line 0: ([ab]) (\\d+)$"));
        QStringList lines = QString::fromUtf8(readLog()).split('\n');
        // The trailing newline leaves an empty last piece; removing it leaves only the log lines.
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.size(), 2 * kPerThread);
        int next[2] = {0, 0};
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = format.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            // next[0] follows thread 'a' and next[1] follows 'b'. Lines of the two threads may
            // interleave, but each thread's numbers must run 0, 1, 2… with none missing. For
            // example, after "a 41" the next 'a' line must read "a 42".
            int& expected = next[match.captured(1) == QLatin1String("b")];
            QCOMPARE(match.captured(2).toInt(), expected);
            ++expected;
        }
    }

    void utf8UnderTheCLocale()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Under the C locale the local 8-bit encoding is not UTF-8, yet the log must still hold
        // the raw bytes.
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        const QByteArray text("\xe4\xb8\xad\xe6\x8e\xa7\xe7\xb3\xbb\xe7\xbb\x9f");  // 中控系统
        QProcess* writer = runWriter(QStringLiteral("text"), text, env);
        QCOMPARE(writer->exitStatus(), QProcess::NormalExit);
        QCOMPARE(writer->exitCode(), 0);
        QVERIFY2(readLog().endsWith("[Info], Line 0: " + text + '\n'), readLog().constData());
    }

    void fatalReachesTheFileBeforeTheEnd()
    {
        QProcess* writer = runWriter(QStringLiteral("fatal"), "x", QProcessEnvironment::systemEnvironment());
        QCOMPARE(writer->exitStatus(), QProcess::CrashExit);
        // qFatal aborts the helper. QProcess then reports a crash, and the exit code is the signal
        // number.
        QCOMPARE(writer->exitCode(), SIGABRT);
        const QList<QByteArray> lines = readLog().split('\n');
        QVERIFY(lines.size() >= 2);
        // The fatal line must be the last complete line, followed by a newline, showing it reached
        // the file before the abort.
        QVERIFY2(lines.at(lines.size() - 2).endsWith(" [Fatal], Line 0: x"), readLog().constData());
        QCOMPARE(lines.constLast(), QByteArray());
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestFileLogger)
#include "tst_file_logger.moc"
