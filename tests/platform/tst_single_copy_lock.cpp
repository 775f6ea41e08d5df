// Where the single-copy lock lives: a per-user file in an absolute folder only, so that the
// working directory never decides where a program looks for its other copy; the runtime folder
// only when it is the user's own and nobody else may write it.
#include "singlecopylock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each value is one state for XDG_RUNTIME_DIR; path() turns it into the variable's text and into
// what is made on disk.
enum Runtime {
    NotSet,
    Relative,
    OwnPrivate,
    OwnPrivateTrailingSlash,
    WritableByGroup,
    WritableByOthers,
    StickyWritableByOthers,
    AnotherUsers,
    Missing,
    PlainFile,
};

}  // namespace

class TestSingleCopyLock : public QObject
{
    Q_OBJECT
private:
    // Made before any row changes TMPDIR.
    QTemporaryDir m_dir;
    // Numbers each row's folder run1, run2 and so on, so no row sees a folder made by an earlier
    // one.
    int m_rows = 0;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void path_data()
    {
        QTest::addColumn<int>("runtime");
        QTest::addColumn<QByteArray>("temp");    // TMPDIR; null: not set
        QTest::addColumn<QString>("expected");  // <uid>: the user id, <run>: the runtime folder
        // Only a folder owned by the user with mode 0700 gives <run>/corvessa.lock; every other
        // runtime state falls back to TMPDIR with the user id in the name.
        QTest::newRow("own runtime folder") << int(OwnPrivate) << QByteArray("/var/tmp")
                                            << QStringLiteral("<run>/corvessa.lock");
        QTest::newRow("own runtime folder, trailing slash")
            << int(OwnPrivateTrailingSlash) << QByteArray("/var/tmp") << QStringLiteral("<run>/corvessa.lock");
        QTest::newRow("runtime folder writable by its group")
            << int(WritableByGroup) << QByteArray("/var/tmp") << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        QTest::newRow("runtime folder writable by others")
            << int(WritableByOthers) << QByteArray("/var/tmp") << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        // Even with the sticky bit, a folder others may write is turned down.
        QTest::newRow("sticky runtime folder writable by others")
            << int(StickyWritableByOthers) << QByteArray("/var/tmp") << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        QTest::newRow("another user's runtime folder")
            << int(AnotherUsers) << QByteArray("/var/tmp") << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        QTest::newRow("missing runtime folder") << int(Missing) << QByteArray("/var/tmp")
                                                << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        QTest::newRow("runtime folder is a file") << int(PlainFile) << QByteArray("/var/tmp")
                                                  << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        // A relative runtime folder is turned down, and TMPDIR's trailing slash is not doubled in
        // the result.
        QTest::newRow("relative runtime folder, temporary folder")
            << int(Relative) << QByteArray("/var/tmp/") << QStringLiteral("/var/tmp/corvessa-<uid>.lock");
        // A relative, empty or unset TMPDIR falls back to /tmp.
        QTest::newRow("relative temporary folder") << int(NotSet) << QByteArray("tmp")
                                                   << QStringLiteral("/tmp/corvessa-<uid>.lock");
        QTest::newRow("empty temporary folder") << int(NotSet) << QByteArray("")
                                                << QStringLiteral("/tmp/corvessa-<uid>.lock");
        QTest::newRow("neither") << int(NotSet) << QByteArray() << QStringLiteral("/tmp/corvessa-<uid>.lock");
    }

    void path()
    {
        QFETCH(int, runtime);
        QFETCH(QByteArray, temp);
        QFETCH(QString, expected);
        // E.g. the third row uses <m_dir>/run3.
        const QString folder = m_dir.filePath(QStringLiteral("run%1").arg(++m_rows));
        const QByteArray encoded = QFile::encodeName(folder);
        QByteArray value = encoded;
        switch (runtime) {
        case NotSet:
            // A null array makes set unset XDG_RUNTIME_DIR.
            value = QByteArray();
            break;
        case Relative:
            // A bare name that is not an absolute path.
            value = "run";
            break;
        case OwnPrivateTrailingSlash:
            // Same folder as OwnPrivate, with a '/' added only to the variable's text.
            value += '/';
            Q_FALLTHROUGH();
        case OwnPrivate:
        case WritableByGroup:
        case WritableByOthers:
        case StickyWritableByOthers:
        case AnotherUsers: {
            // Made 0700, then chmod sets the exact mode, whatever the umask took away.
            QVERIFY(::mkdir(encoded.constData(), 0700) == 0);
            const mode_t mode = runtime == WritableByGroup          ? 0770
                                : runtime == WritableByOthers       ? 0777
                                : runtime == StickyWritableByOthers ? 01777
                                                                    : 0700;
            QVERIFY(::chmod(encoded.constData(), mode) == 0);
            if (runtime == AnotherUsers) {
                if (::geteuid() != 0)
                    QSKIP("needs root to give a folder to another user");
                // Hands the folder to uid and gid 65534, which differ from root's 0.
                QVERIFY(::chown(encoded.constData(), 65534, 65534) == 0);
            }
            break;
        }
        case Missing:
            // The variable names folder, but nothing is made there.
            break;
        case PlainFile: {
            // A plain file at the path with owner rwx, so only its not being a folder rules it
            // out.
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            break;
        }
        }
        // A null text unsets the variable, while an empty non-null one sets it to empty; that is
        // how the empty temporary folder row differs from neither.
        const auto set = [](const char* name, const QByteArray& text) {
            if (text.isNull())
                qunsetenv(name);
            else
                qputenv(name, text);
        };
        set("XDG_RUNTIME_DIR", value);
        set("TMPDIR", temp);
        // With uid 1000, /var/tmp/corvessa-<uid>.lock becomes /var/tmp/corvessa-1000.lock.
        expected.replace(QStringLiteral("<uid>"), QString::number(::geteuid()));
        expected.replace(QStringLiteral("<run>"), folder);
        QCOMPARE(SingleCopyLock::path(QStringLiteral("corvessa")), expected);
    }
};

QTEST_GUILESS_MAIN(TestSingleCopyLock)
#include "tst_single_copy_lock.moc"
