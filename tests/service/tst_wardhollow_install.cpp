// The service's command line against systemd, inside a private mount namespace whose
// /etc/systemd/system is an empty tmpfs, with a systemctl stand-in first on PATH that records its
// arguments (or fails like systemctl on a machine without systemd). Nothing reaches the real
// systemd or its unit folder.
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Mounts the tmpfs, refuses to go on unless it is in place, runs the command and copies what it
// left in the unit folder out to $OUT.
const char kNamespaceScript[] =
    "set -e\n"
    "mount -t tmpfs tmpfs /etc/systemd/system\n"
    "[ \"$(stat -f -c %T /etc/systemd/system)\" = tmpfs ]\n"
    "[ -z \"$(ls -A /etc/systemd/system)\" ]\n"
    "if [ -n \"$PRESET\" ]; then cp \"$PRESET\" /etc/systemd/system/wardhollow.service; fi\n"
    "set +e\n"
    "\"$@\"\n"
    "status=$?\n"
    "ls -A /etc/systemd/system > \"$OUT/listing\"\n"
    "[ -e /etc/systemd/system/wardhollow.service ] && cp /etc/systemd/system/wardhollow.service \"$OUT/unit\"\n"
    "exit $status\n";

// Appends each call's arguments as one line to $OUT/systemctl.log, so a row can compare the calls
// in order. It answers is-active with "inactive" and exit status 3, and every other call succeeds.
const char kRecordingSystemctl[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$OUT/systemctl.log\"\n"
    "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\n"
    "exit 0\n";

// Units as earlier versions wrote them, their start ordered after a network target: the unit
// that is there before, where a row names one.
const char kUnitAfterNetworkOnline[] =
    "[Unit]\n"
    "Description=中控系统服务器程序\n"
    "Wants=network-online.target\n"
    "After=network-online.target systemd-logind.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"/opt/hall/wardhollow\"\n"
    "KillMode=process\n"
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "User=daemon\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The same as kUnitAfterNetworkOnline, with no Wants= or User= line and ordered after
// network.target. It is used by rows whose "before" is "network".
const char kUnitAfterNetwork[] =
    "[Unit]\n"
    "Description=中控系统服务器程序\n"
    "After=network.target systemd-logind.service\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=\"/opt/hall/wardhollow\"\n"
    "KillMode=process\n"
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The network targets the unit's dependency and ordering lines (Wants=, Requires=, After=, ...) name.
QStringList networkTargetsOrdered(const QString& unit)
{
    // MultilineOption anchors ^ and $ at each line, so a key counts only at the start of a line.
    // Capture 2 holds the blank-separated unit names.
    static const QRegularExpression ordering(QStringLiteral("^(Wants|Requires|Requisite|BindsTo|After)=(.*)$"),
                                             QRegularExpression::MultilineOption);
    QStringList named;
    for (auto match = ordering.globalMatch(unit); match.hasNext();) {
        // SkipEmptyParts drops the gaps that doubled blanks leave. For example,
        // "After=network-online.target systemd-logind.service" gives network-online.target and
        // systemd-logind.service, and only the first of these is kept below.
        const QStringList units = match.next().captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString& name : units) {
            // A prefix test, so network.target and network-online.target both count.
            if (name.startsWith(QLatin1String("network")))
                named << name;
        }
    }
    // A unit written by install must give an empty list here.
    return named;
}

// Logs the call, prints the no-systemd message on standard error and exits 1 on every call, so the
// log shows how far a command got before it stopped.
const char kFailingSystemctl[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$OUT/systemctl.log\"\n"
    "echo \"System has not been booted with systemd as init system (PID 1). Can't operate.\" >&2\n"
    "exit 1\n";

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty: no systemctl.log means no calls, and no unit
    // means an empty string.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fails on an open error or a short write. Owner-only read, write and execute are set after close,
// so the scripts can run from PATH.
bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

}  // namespace

// initTestCase fills one shared folder with the copied program, both systemctl scripts and the
// units installed beforehand. Each row of commands then runs the program in its own mount
// namespace with its own output folder.
class TestWardhollowInstall : public QObject
{
    Q_OBJECT
private:
    // Lives for the whole test case, so what initTestCase puts here serves every row.
    QTemporaryDir m_dir;
    // The copied binary, in a folder whose name holds a blank and a percent sign.
    QString m_program;

    // userLine is either empty or "User=name\n" and fills %2, right after RestartSec. Percent
    // signs in the path are doubled first: ".../ward hollow 100%/wardhollow" becomes ".../ward
    // hollow 100%%/wardhollow". The two-argument arg substitutes in one pass, so the doubled signs
    // are not read as markers again.
    QString expectedUnit(const QString& userLine) const
    {
        return QStringLiteral(
                   "[Unit]\n"
                   "Description=中控系统服务器程序\n"
                   "After=systemd-logind.service\n"
                   "\n"
                   "[Service]\n"
                   "Type=simple\n"
                   "ExecStart=\"%1\"\n"
                   "KillMode=process\n"
                   "Restart=on-failure\n"
                   "RestartSec=2\n"
                   "%2"
                   "\n"
                   "[Install]\n"
                   "WantedBy=multi-user.target\n")
            .arg(QString(m_program).replace(QLatin1Char('%'), QStringLiteral("%%")), userLine);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A blank and a percent sign in the path: ExecStart must quote one and double the other.
        const QString folder = m_dir.path() + QStringLiteral("/ward hollow 100%");
        QVERIFY(QDir().mkpath(folder));
        // The folder, its db/ and log/ belong to daemon, who may write them; backup may not.
        QVERIFY(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFileDevice::ExeOther));
        for (const QString& path : {folder, folder + QStringLiteral("/db"), folder + QStringLiteral("/log")}) {
            QVERIFY(QDir().mkpath(path));
            // Changing the owner needs privilege, so this test, like the unshare runs, needs root.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 1, 1), 0);
        }
        m_program = folder + QStringLiteral("/wardhollow");
        // Copied so that ExecStart has to name the awkward path.
        QVERIFY(QFile::copy(QStringLiteral(QV_WARDHOLLOW_BINARY), m_program));
        // Two PATH folders, each with a script named systemctl. A row picks one by putting its
        // folder first on PATH.
        QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/recording")));
        QVERIFY(QDir().mkpath(m_dir.path() + QStringLiteral("/failing")));
        QVERIFY(writeFile(m_dir.path() + QStringLiteral("/recording/systemctl"), kRecordingSystemctl, true));
        QVERIFY(writeFile(m_dir.path() + QStringLiteral("/failing/systemctl"), kFailingSystemctl, true));
        // The namespace script copies one of these into the empty unit folder when PRESET names
        // it.
        QVERIFY(writeFile(m_dir.path() + QStringLiteral("/online.service"), kUnitAfterNetworkOnline));
        QVERIFY(writeFile(m_dir.path() + QStringLiteral("/network.service"), kUnitAfterNetwork));
    }

    void commands_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("before");  // the unit file there before: "online", "network" or none
        QTest::addColumn<bool>("failing");     // systemctl fails
        QTest::addColumn<int>("exitCode");
        // The systemctl argument lines expected, in order.
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("userLine"); // the unit left behind, "-" for none
        QTest::addColumn<QString>("output");   // standard output or error contains this
        QTest::addColumn<int>("warnings");     // lines saying the user cannot write a folder

        // "-" means no unit may be left behind and the unit folder must end up empty. An empty
        // userLine means a unit with no User= line.
        const QString none = QStringLiteral("-");
        QTest::newRow("install as daemon")
            << QStringList{"-i", "daemon"} << "" << false << 0 << QStringList{"daemon-reload", "enable wardhollow"}
            << "User=daemon\n" << "systemctl start wardhollow" << 0;
        QTest::newRow("install as root") << QStringList{"-install"} << "" << false << 0
                                         << QStringList{"daemon-reload", "enable wardhollow"} << "" << "installed"
                                         << 0;
        QTest::newRow("install over a unit ordered after network-online.target")
            << QStringList{"-i", "daemon"} << "online" << false << 0 << QStringList{"daemon-reload", "enable wardhollow"}
            << "User=daemon\n" << "installed" << 0;
        QTest::newRow("install over a unit ordered after network.target")
            << QStringList{"-i"} << "network" << false << 0 << QStringList{"daemon-reload", "enable wardhollow"} << ""
            << "installed" << 0;
        // Three warnings are expected, one each for the folder, db/ and log/.
        QTest::newRow("a user who cannot write the folder, db/ and log/")
            << QStringList{"-i", "backup"} << "" << false << 0 << QStringList{"daemon-reload", "enable wardhollow"}
            << "User=backup\n" << "the user backup cannot write" << 3;
        QTest::newRow("a password is ignored") << QStringList{"-i", "daemon", "secret"} << "" << false << 0
                                               << QStringList{"daemon-reload", "enable wardhollow"} << "User=daemon\n"
                                               << "password is ignored" << 0;
        // A newline in the name is refused with exit 2 before any systemctl call or unit write.
        QTest::newRow("a user name that could add lines")
            << QStringList{"-i", "alice\nExecStartPre=/bin/false"} << "" << false << 2 << QStringList() << none
            << "Not a user name" << 0;
        QTest::newRow("a user that does not exist")
            << QStringList{"-i", "nosuchuser"} << "" << false << 2 << QStringList() << none
            << "No such user: nosuchuser" << 0;
        // The failing systemctl stops install after daemon-reload with exit 1, yet the written
        // unit stays, with no User= line.
        QTest::newRow("install where systemd does not run")
            << QStringList{"-i"} << "" << true << 1 << QStringList{"daemon-reload"} << "" << "booted with systemd"
            << 0;
        // Stop comes before disable, and daemon-reload comes last, once the unit is gone.
        QTest::newRow("uninstall stops the service first")
            << QStringList{"-u"} << "online" << false << 0
            << QStringList{"stop wardhollow", "disable wardhollow", "daemon-reload"} << none << "uninstalled" << 0;
        QTest::newRow("uninstall when not installed")
            << QStringList{"-uninstall"} << "" << false << 1 << QStringList() << none << "not installed" << 0;
        // Here the preset unit survives, so it is checked against kUnitAfterNetworkOnline below.
        QTest::newRow("uninstall where systemd does not run")
            << QStringList{"-u"} << "online" << true << 1 << QStringList{"stop wardhollow"} << "" << "booted with systemd"
            << 0;
        // An empty "output" matches any text.
        QTest::newRow("terminate") << QStringList{"-t"} << "online" << false << 0 << QStringList{"stop wardhollow"} << ""
                                   << "" << 0;
        QTest::newRow("terminate where systemd does not run")
            << QStringList{"-t"} << "online" << true << 1 << QStringList{"stop wardhollow"} << ""
            << "booted with systemd" << 0;
        QTest::newRow("pause") << QStringList{"-p"} << "online" << false << 0
                               << QStringList{"kill --kill-whom=main -s SIGUSR1 wardhollow"} << "" << "" << 0;
        QTest::newRow("resume") << QStringList{"-r"} << "online" << false << 0
                                << QStringList{"kill --kill-whom=main -s SIGUSR2 wardhollow"} << "" << "" << 0;
        // The command number becomes a real-time signal offset, sent only to the main process.
        QTest::newRow("command 3") << QStringList{"-c", "3"} << "online" << false << 0
                                   << QStringList{"kill --kill-whom=main -s SIGRTMIN+3 wardhollow"} << "" << "" << 0;
        // The "inactive" answer from is-active must show up in the output.
        QTest::newRow("version") << QStringList{"-v"} << "online" << false << 0 << QStringList{"is-active wardhollow"}
                                 << "" << "inactive" << 0;
        QTest::newRow("version, not installed")
            << QStringList{"-v"} << "" << false << 0 << QStringList() << none << "not installed" << 0;
        QTest::newRow("help") << QStringList{"-h"} << "" << false << 0 << QStringList() << none << "-i(nstall)"
                              << 0;
        QTest::newRow("unknown option") << QStringList{"-x"} << "" << false << 2 << QStringList() << none
                                        << "Unknown option: -x" << 0;
    }

    // Runs one row: picks a systemctl, runs the program in a private namespace, then checks the
    // exit code, the output, the systemctl calls and the unit left behind. It ends by having
    // systemd-analyze read any installed unit.
    void commands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, before);
        QFETCH(bool, failing);
        QFETCH(int, exitCode);
        QFETCH(QStringList, calls);
        QFETCH(QString, userLine);
        QFETCH(QString, output);
        QFETCH(int, warnings);

        QTemporaryDir out;
        QVERIFY(out.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Putting the folder first means the chosen script is found before any real systemctl.
        env.insert(QStringLiteral("PATH"), m_dir.path() + (failing ? "/failing:" : "/recording:")
                                               + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("OUT"), out.path());
        // An empty PRESET makes the script skip the copy, leaving the tmpfs empty.
        env.insert(QStringLiteral("PRESET"),
                   before.isEmpty() ? QString() : m_dir.path() + QLatin1Char('/') + before + QStringLiteral(".service"));
        QProcess process;
        process.setProcessEnvironment(env);
        // With private propagation, the tmpfs over /etc/systemd/system is never seen outside the
        // namespace and goes away with the shell. "sh" becomes $0, so m_program and the row's
        // arguments form "$@".
        const QStringList namespaceRun{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                       QStringLiteral("private"),  QStringLiteral("--"),
                                       QStringLiteral("/bin/sh"),  QStringLiteral("-c"),
                                       QString::fromLatin1(kNamespaceScript), QStringLiteral("sh"),
                                       m_program};
        process.start(QStringLiteral("unshare"), namespaceRun + arguments);
        QVERIFY(process.waitForFinished(60000));
        const QString printed =
            QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        // The script writes listing only after its set -e checks pass, so a missing listing means
        // the mount or its checks failed. The printed text shows why.
        QVERIFY2(QFile::exists(out.path() + QStringLiteral("/listing")), qPrintable(printed));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == exitCode, qPrintable(printed));
        QVERIFY2(printed.contains(output), qPrintable(printed));
        // Warnings are counted as output lines containing "cannot write".
        const QStringList warned = printed.split(QLatin1Char('\n')).filter(QStringLiteral("cannot write"));
        QVERIFY2(warned.size() == warnings, qPrintable(printed));
        // The folder name ends in "100%", so "100%." matches only the top folder's line, and
        // "100%/db." matches only db/'s line. Each of the three needs its own warning.
        for (const QString& folder : {QStringLiteral("100%."), QStringLiteral("100%/db."), QStringLiteral("100%/log.")})
            QVERIFY2(warnings == 0 || !warned.filter(folder).isEmpty(), qPrintable(printed));

        // One line per systemctl call. SkipEmptyParts drops the empty piece after the last
        // newline.
        QStringList recorded = QString::fromUtf8(readFile(out.path() + QStringLiteral("/systemctl.log")))
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(recorded, calls);

        const QString unit = QString::fromUtf8(readFile(out.path() + QStringLiteral("/unit")));
        if (userLine == QLatin1String("-")) {
            QCOMPARE(readFile(out.path() + QStringLiteral("/listing")), QByteArray());
            return;
        }
        // Exactly one file may remain, the service's unit.
        QCOMPARE(readFile(out.path() + QStringLiteral("/listing")), QByteArray("wardhollow.service\n"));
        // The other commands leave an installed unit as it was.
        if (!arguments.constFirst().startsWith(QLatin1String("-i"))) {
            QCOMPARE(unit, QString::fromUtf8(kUnitAfterNetworkOnline));
            return;
        }
        // The whole preset is replaced, so the Wants= line and the network ordering of the online
        // unit are gone.
        QCOMPARE(unit, expectedUnit(userLine));
        // The boot holds it for no network; it still follows logind.
        QCOMPARE(networkTargetsOrdered(unit), QStringList());
        QVERIFY(unit.contains(QLatin1String("\nAfter=systemd-logind.service\n")));
        // The password argument must never reach the unit.
        QVERIFY(!unit.contains(QLatin1String("secret")));

        // systemd itself reads the unit and finds the program it names.
        const QString checked = out.path() + QStringLiteral("/check/wardhollow.service");
        QVERIFY(QDir().mkpath(out.path() + QStringLiteral("/check")));
        QVERIFY(QFile::copy(out.path() + QStringLiteral("/unit"), checked));
        QProcess verify;
        verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), checked});
        QVERIFY(verify.waitForFinished(60000));
        const QByteArray complaints = verify.readAllStandardError();
        // Any text on standard error fails the row, even with exit code 0.
        QVERIFY2(verify.exitCode() == 0 && complaints.isEmpty(), complaints.constData());
    }
};

QTEST_GUILESS_MAIN(TestWardhollowInstall)
#include "tst_wardhollow_install.moc"
