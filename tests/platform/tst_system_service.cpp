// The service kit's command line, and the unit file's ExecStart word as systemd reads it back.
#include "systemdunit.h"
#include "systemservice.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Registering the enum lets QTest::addColumn and QFETCH carry ServiceCommand::Action in a data
// column; without it the action column below does not compile.
Q_DECLARE_METATYPE(ServiceCommand::Action)

class TestSystemService : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives the words after the program name, the expected action and, for valid commands
    // only, the expected account, password flag and code. Options take one dash in a short or a
    // long form, so "--install" is refused (row "double dash").
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<ServiceCommand::Action>("action");
        QTest::addColumn<QString>("account");
        QTest::addColumn<bool>("passwordGiven");
        QTest::addColumn<int>("code");
        // The bound is read from ServiceCommand itself, so the two edge rows follow it: "-command
        // max" must parse with code max, and "-c" with max + 1 must be Invalid.
        const int max = ServiceCommand::maxCommandCode();
        const QString none;
        // An empty argument list gives the same result as "-e" and "-exec": Run, with no account
        // and code 0.
        QTest::newRow("nothing runs") << QStringList() << ServiceCommand::Run << none << false << 0;
        QTest::newRow("-e") << QStringList{"-e"} << ServiceCommand::Run << none << false << 0;
        QTest::newRow("-exec") << QStringList{"-exec"} << ServiceCommand::Run << none << false << 0;
        QTest::newRow("-i as root") << QStringList{"-i"} << ServiceCommand::Install << none << false << 0;
        QTest::newRow("-install user") << QStringList{"-install", "alice"} << ServiceCommand::Install << "alice"
                                       << false << 0;
        // A third word only sets passwordGiven; the password text is not among the checked
        // columns.
        QTest::newRow("-i user password") << QStringList{"-i", "alice", "secret"} << ServiceCommand::Install
                                          << "alice" << true << 0;
        QTest::newRow("-u") << QStringList{"-u"} << ServiceCommand::Uninstall << none << false << 0;
        QTest::newRow("-terminate") << QStringList{"-terminate"} << ServiceCommand::Terminate << none << false << 0;
        QTest::newRow("-p") << QStringList{"-p"} << ServiceCommand::Pause << none << false << 0;
        QTest::newRow("-resume") << QStringList{"-resume"} << ServiceCommand::Resume << none << false << 0;
        QTest::newRow("-c 0") << QStringList{"-c", "0"} << ServiceCommand::SendCommand << none << false << 0;
        QTest::newRow("-command max") << QStringList{"-command", QString::number(max)}
                                      << ServiceCommand::SendCommand << none << false << max;
        QTest::newRow("-v") << QStringList{"-v"} << ServiceCommand::Version << none << false << 0;
        QTest::newRow("-h") << QStringList{"-h"} << ServiceCommand::Help << none << false << 0;
        QTest::newRow("unknown option") << QStringList{"-x"} << ServiceCommand::Invalid << none << false << 0;
        QTest::newRow("double dash") << QStringList{"--install"} << ServiceCommand::Invalid << none << false << 0;
        // These rows cover each way a command code can fail: missing, not a number, negative and
        // above the bound.
        QTest::newRow("-c without number") << QStringList{"-c"} << ServiceCommand::Invalid << none << false << 0;
        QTest::newRow("-c not a number") << QStringList{"-c", "x"} << ServiceCommand::Invalid << none << false << 0;
        QTest::newRow("-c negative") << QStringList{"-c", "-1"} << ServiceCommand::Invalid << none << false << 0;
        QTest::newRow("-c past the last") << QStringList{"-c", QString::number(max + 1)} << ServiceCommand::Invalid
                                          << none << false << 0;
        // "-i" takes at most an account and a password, so a third word makes the whole command
        // Invalid, as any word after "-t" does.
        QTest::newRow("-i three words") << QStringList{"-i", "a", "b", "c"} << ServiceCommand::Invalid << none
                                        << false << 0;
        QTest::newRow("-t with an argument") << QStringList{"-t", "now"} << ServiceCommand::Invalid << none << false
                                             << 0;
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(ServiceCommand::Action, action);
        const ServiceCommand command = ServiceCommand::parse(arguments);
        QCOMPARE(command.action, action);
        // For Invalid results the test asks only for a non-empty error message and skips the
        // account, password and code columns.
        if (action == ServiceCommand::Invalid) {
            QVERIFY(!command.error.isEmpty());
            return;
        }
        // QTEST compares with the current row's column of the given name, so those three columns
        // need no QFETCH.
        QTEST(command.account, "account");
        QTEST(command.passwordGiven, "passwordGiven");
        QTEST(command.code, "code");
    }

    // Each folder name is placed under a temporary directory; runnable is what both
    // SystemdUnit::canRunProgram and systemd-analyze must agree on for a program in that folder.
    void execStartNamesTheProgram_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("runnable");
        QTest::newRow("plain") << "plain" << true;
        QTest::newRow("blank") << "with blank" << true;
        QTest::newRow("percent") << "100%d" << true;
        QTest::newRow("dollar") << "$HOME" << true;
        QTest::newRow("chinese") << "中控" << true;
        QTest::newRow("shell characters") << "a;b&c|d`e`(f)*" << true;
        // Quotes, backslash, tab and newline are the rows expected to be refused; blanks, percent,
        // dollar, non-ASCII and shell characters are expected to pass.
        QTest::newRow("double quote") << "say \"hi\"" << false;
        QTest::newRow("single quote") << "it's" << false;
        QTest::newRow("backslash") << "back\\slash" << false;
        QTest::newRow("tab") << "a\tb" << false;
        QTest::newRow("newline") << "a\nb" << false;
    }

    // systemd must find the very program (it refuses a unit whose command is not executable), and
    // refuse exactly the paths we refuse to install.
    void execStartNamesTheProgram()
    {
        QFETCH(QString, folder);
        QFETCH(bool, runnable);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString programFolder = dir.path() + QLatin1Char('/') + folder;
        QVERIFY(QDir().mkpath(programFolder));
        const QString program = programFolder + QStringLiteral("/prog");
        // Copying /bin/true gives the unit a real program at the tested path, so systemd-analyze
        // judges the path itself.
        QVERIFY(QFile::copy(QStringLiteral("/bin/true"), program));
        QCOMPARE(SystemdUnit::canRunProgram(program), runnable);

        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/units")));
        QFile unitFile(dir.path() + QStringLiteral("/units/wardhollow.service"));
        QVERIFY(unitFile.open(QIODevice::WriteOnly));
        // The unit text is built with the program path as the third element and an empty fourth,
        // then written as UTF-8 where systemd-analyze can read it.
        unitFile.write(SystemdUnit::text({QStringLiteral("wardhollow"), QStringLiteral("test"), program, QString()})
                           .toUtf8());
        unitFile.close();
        QProcess verify;
        // This needs systemd-analyze on PATH; if it cannot start, waitForFinished returns false
        // and the test fails on the next line.
        verify.start(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), unitFile.fileName()});
        QVERIFY(verify.waitForFinished(60000));
        const QByteArray errors = verify.readAllStandardError();
        // The row passes only when "exit code 0 and nothing on stderr" matches runnable, so a
        // runnable path must draw no warning at all and a refused one must make systemd complain;
        // stderr is shown on failure.
        QVERIFY2((verify.exitCode() == 0 && errors.isEmpty()) == runnable, errors.constData());
    }

    void userNames_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "alice" << true;
        QTest::newRow("digits, dot, dash") << "svc-1.hall" << true;
        QTest::newRow("numeric uid") << "1000" << true;
        // A newline would start a new line in the unit file, so a name carrying one must be
        // refused.
        QTest::newRow("newline carries a line") << "alice\nExecStartPre=/bin/evil" << false;
        QTest::newRow("blank") << "al ice" << false;
        QTest::newRow("specifier") << "%u" << false;
        QTest::newRow("leading dash") << "-x" << false;
        // A run of 33 letters is refused, while every accepted row here is shorter.
        QTest::newRow("too long") << QString(33, QLatin1Char('a')) << false;
    }

    void userNames()
    {
        QFETCH(QString, user);
        QTEST(SystemdUnit::isValidUserName(user), "valid");
    }
};

// Builds main with a QCoreApplication, enough for QProcess and the test's event loop without a
// GUI.
QTEST_GUILESS_MAIN(TestSystemService)
#include "tst_system_service.moc"
