#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What systemd needs to know to run a program as a service.
struct ServiceRecord
{
    QString unitName;     // "wardhollow" for wardhollow.service
    QString description;
    QString program;      // absolute path of the program file
    QString user;         // empty: root
};

// A service's unit file under /etc/systemd/system.
class SystemdUnit
{
public:
    static constexpr const char* kUnitFolder = "/etc/systemd/system";

    explicit SystemdUnit(const QString& unitName, const QString& folder = QString::fromLatin1(kUnitFolder));

    QString filePath() const { return m_filePath; }
    bool exists() const;
    // Written whole (or not at all), mode 0644. False with the reason in *error.
    bool write(const ServiceRecord& record, QString* error) const;
    bool remove(QString* error) const;

    static QString text(const ServiceRecord& record);
    // systemd refuses to run a program whose path holds quotes, backslashes or control characters.
    static bool canRunProgram(const QString& program);
    // The program path as one word of an ExecStart= line: quoted, so blanks stay inside, and '%'
    // doubled so it is not read as a specifier.
    static QString execWord(const QString& program);
    // A name systemd takes for User=, and one that cannot carry anything else into the unit.
    static bool isValidUserName(const QString& user);

private:
    QString m_filePath;
};

// One run of systemctl, found by name through PATH.
struct SystemctlRun
{
    bool started = false;
    int exitCode = -1;        // valid when started and not crashed
    bool crashed = false;
    QByteArray output;        // standard output, when captured
    QString error;            // why it did not start

    bool succeeded() const { return started && !crashed && exitCode == 0; }
    // A line for the user when the run did not succeed.
    QString failureText(const QStringList& arguments) const;
};

// Standard error always goes to ours, so systemctl's own message reaches the user; standard output
// too unless captureOutput.
SystemctlRun runSystemctl(const QStringList& arguments, bool captureOutput = false);
