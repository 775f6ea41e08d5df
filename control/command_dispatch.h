#pragma once

#include <QHash>
#include <QString>

#include <functional>

class SysEnvironment;

// Carries out a command that reached this PC as the upper-case hex text of its bytes: the
// catalogue operation under that key, else the command-table row of exactly that text, else
// nothing. Runs in the main thread, each operation to its end before the next command.
class Command_Dispatch
{
public:
    using Action = std::function<void()>;

    explicit Command_Dispatch(SysEnvironment* env);

    // Commands beyond the catalogue (the slave-link requests join here). Compared exactly, case
    // included; adding a text again replaces its action.
    void addRow(const QString& hexText, Action action);
    // True when something ran.
    bool exec(const QString& cmd);

private:
    SysEnvironment* m_env;
    QHash<QString, Action> m_rows;
};
