#pragma once

// Program copies of Lumivar and Tessaline in fresh folders, run as an ordinary user through
// setpriv with a temporary folder of their own, for the single-copy guard tests.
#include "helper_sql.h"
#include "private_system_bus.h"
#include "program_copy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

// How a copy is started beyond its user and temporary folder.
struct Launch
{
    QString runtime;  // XDG_RUNTIME_DIR; empty: not set
    QString umask;    // octal text; empty: inherited
    bool held = false;  // stops itself before the program starts; SIGCONT lets it go on
};

struct Program
{
    const char* binary;
    const char* name;     // the program file's name and its lock's
    const char* running;  // printed once the program is past its guard
};

const Program kPrograms[] = {
    {QV_LUMIVAR_BINARY, "corvessa", "UDP Service Started!"},
    {QV_TESSALINE_BINARY, "tessaline", "网络唤醒中控主机"},
};

inline bool chownTree(const QString& path, uid_t uid)
{
    if (::lchown(QFile::encodeName(path).constData(), uid, uid) != 0)
        return false;
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
        return true;
    for (const QFileInfo& entry :
         QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (!chownTree(entry.filePath(), uid))
            return false;
    }
    return true;
}

inline bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

class SingleCopyFixture
{
protected:
    // The folder the cases live in, open to the user; the test runs as root.
    void setUp()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(::geteuid(), uid_t(0));  // to run the programs as other users
        QVERIFY(setMode(m_dir.path(), 0755));
    }

    void endStarted()
    {
        for (const auto& process : m_started) {
            process->kill();
            process->waitForFinished();
        }
        m_started.clear();
    }

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_started;
    int m_cases = 0;

    // Runs the copy as `uid` with TMPDIR set.
    QProcess* launch(const QString& program, const QString& tmpdir, uid_t uid, const Launch& how = Launch())
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), tmpdir);
        if (how.runtime.isEmpty())
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        else
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), how.runtime);
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("HOME"), QFileInfo(program).absolutePath());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), PrivateSystemBus::deadAddress());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), PrivateSystemBus::deadAddress());
        // The offscreen plugin leaks at exit; the in-process tests check the programs' own code.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:abort_on_error=1"));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(QFileInfo(program).absolutePath());
        QStringList arguments = {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                 QStringLiteral("--clear-groups"), QStringLiteral("--")};
        if (how.held || !how.umask.isEmpty()) {
            QString script = QStringLiteral("exec \"$0\"");
            if (how.held)
                script.prepend(QStringLiteral("kill -STOP $$; "));
            if (!how.umask.isEmpty())
                script.prepend(QStringLiteral("umask %1; ").arg(how.umask));
            arguments << QStringLiteral("sh") << QStringLiteral("-c") << script;
        }
        process->start(QStringLiteral("setpriv"), arguments << program);
        m_started.push_back(std::move(process));
        return m_started.back().get();
    }

    // A fresh folder <case>/app holding a copy of the program (and Tessaline's database), owned
    // by the user; <case>/tmp is to be the temporary folder.
    QString prepareCopy(const Program& tested, QString* root)
    {
        *root = m_dir.filePath(QString::number(++m_cases));
        const QString app = *root + QStringLiteral("/app");
        if (!QDir().mkpath(app) || !setMode(*root, 0755))
            return QString();
        const QString copy = app + QLatin1Char('/') + QFileInfo(QString::fromUtf8(tested.binary)).fileName();
        if (!programcopy::installCopy(QString::fromUtf8(tested.binary), copy))
            return QString();
        // The master host's MAC, so that Tessaline logs its wake-up packet once past the guard.
        Helper_Sql::setAppDir(app);
        {
            Helper_Sql sql;
            const QString mac = QStringLiteral("00:1A:2b:3C:4d:5E");
            if (!sql.openDatabase() || !sql.updateConfig(QStringLiteral("Main_Mac"), mac.toLatin1(), mac, 1))
                return QString();
        }
        return chownTree(app, kUser) ? copy : QString();
    }

    // The second copy ended at once with status 0, saying nothing of the lock.
    static void expectQuietEnd(QProcess* second, const Program& tested)
    {
        QElapsedTimer timer;
        timer.start();
        QVERIFY(second->waitForFinished(30000));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        const QByteArray said = second->readAll();
        QVERIFY2(!said.contains(tested.running) && !said.contains("Single-copy lock"), said.constData());
    }

    static void programs_data()
    {
        QTest::addColumn<int>("program");
        for (int program = 0; program < 2; ++program)
            QTest::newRow(QFileInfo(QString::fromUtf8(kPrograms[program].binary)).fileName().toUtf8()) << program;
    }
};
