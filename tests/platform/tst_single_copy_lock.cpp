// Where the single-copy lock lives: a per-user file in an absolute folder only, so that the
// working directory never decides where a program looks for its other copy.
#include "singlecopylock.h"

#include <QtTest>

#include <unistd.h>

class TestSingleCopyLock : public QObject
{
    Q_OBJECT
private slots:
    void path_data()
    {
        QTest::addColumn<QByteArray>("runtime");  // XDG_RUNTIME_DIR; null: not set
        QTest::addColumn<QByteArray>("temp");     // TMPDIR; null: not set
        QTest::addColumn<QString>("expected");    // %1: the user id
        QTest::newRow("runtime folder") << QByteArray("/run/user/7/") << QByteArray("/var/tmp")
                                        << QStringLiteral("/run/user/7/corvessa.lock");
        QTest::newRow("relative runtime folder, temporary folder")
            << QByteArray("run") << QByteArray("/var/tmp/") << QStringLiteral("/var/tmp/corvessa-%1.lock");
        QTest::newRow("relative temporary folder") << QByteArray() << QByteArray("tmp")
                                                   << QStringLiteral("/tmp/corvessa-%1.lock");
        QTest::newRow("empty temporary folder") << QByteArray() << QByteArray("")
                                                << QStringLiteral("/tmp/corvessa-%1.lock");
        QTest::newRow("neither") << QByteArray() << QByteArray() << QStringLiteral("/tmp/corvessa-%1.lock");
    }

    void path()
    {
        QFETCH(QByteArray, runtime);
        QFETCH(QByteArray, temp);
        QFETCH(QString, expected);
        const auto set = [](const char* name, const QByteArray& value) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("XDG_RUNTIME_DIR", runtime);
        set("TMPDIR", temp);
        QCOMPARE(SingleCopyLock::path(QStringLiteral("corvessa")), expected.arg(::geteuid()));
    }
};

QTEST_GUILESS_MAIN(TestSingleCopyLock)
#include "tst_single_copy_lock.moc"
