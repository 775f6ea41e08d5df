/*
 * Looks a command up first in the settings object's catalogue, running that button's click and
 * logging its argument and path. If the catalogue has no button, it looks in the rows added with
 * addRow. It returns false when neither has the text.
 */
#include "command_dispatch.h"

#include "sysenvironment.h"
#include "vesk_button.h"

#include <QDebug>

Command_Dispatch::Command_Dispatch(SysEnvironment* env)
    : m_env(env)
{
}

void Command_Dispatch::addRow(const QString& hexText, Action action)
{
    m_rows.insert(hexText, std::move(action));
}

bool Command_Dispatch::exec(const QString& cmd)
{
    if (Vesk_Button* button = m_env->commandCatalogue()->value(cmd, nullptr)) {
        qDebug().noquote() << QStringLiteral("执行指令:") + cmd;
        button->On_button_clicked();
        qDebug().noquote() << QStringLiteral("执行参数:") + button->getArgument() + QStringLiteral("===路径是===")
                                  + button->getExe_path();
        return true;
    }
    // A key missing from the catalogue, or mapped to null, ends up here.
    const auto row = m_rows.constFind(cmd);
    if (row == m_rows.constEnd())
        return false;
    row.value()();
    return true;
}
