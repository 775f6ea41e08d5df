/*
 * Builds the command catalogue, dispatcher and schedule, installs itself into the settings object,
 * and hands each hook call straight to one of them. The destructor undoes the install and clears
 * the settings object's catalogue and linked-forward lists.
 */
#include "hall_control.h"

#include "command_hub.h"

HallControl::HallControl(SysEnvironment* env, ScheduleClock* clock, QObject* parent)
    : QObject(parent),
      m_env(env),
      m_catalogue(env),
      m_dispatch(env)
{
    // A clock passed in stays the caller's. Otherwise one built from env is owned here.
    if (!clock) {
        m_ownClock = std::make_unique<SettingsTimerClock>(env);
        clock = m_ownClock.get();
    }
    m_schedule = new Schedule(env->sql(), clock, {env->scheduleTimers(), env->timerPoints(), &env->scheduleOffsets()},
                              this);
    env->setHallControl(this);
    // UniqueConnection keeps a second HallControl from duplicating this link, so each command
    // reaches Exec_Command once.
    connect(Command_Hub::instance(), &Command_Hub::Exec_Command, env, &SysEnvironment::Exec_Command,
            Qt::UniqueConnection);
}

HallControl::~HallControl()
{
    m_env->setHallControl(nullptr);
    m_env->setLastButton(nullptr);
    m_env->commandCatalogue()->clear();
    m_env->linkedForwards()->clear();
}

void HallControl::refreshButtons()
{
    m_catalogue.refresh();
}

void HallControl::execCommand(const QString& hexText)
{
    m_dispatch.exec(hexText);
}

void HallControl::loadTimerSchedule()
{
    m_schedule->load();
}

void HallControl::executeTimerControl()
{
    m_schedule->timeout();
}
