#pragma once

#include "command_catalogue.h"
#include "command_dispatch.h"
#include "schedule.h"
#include "sysenvironment.h"

#include <QObject>

#include <memory>

// The command catalogue, the dispatcher and the schedule of this program, installed into the
// settings object so that its Refresh_button, Exec_Command, loadTimerSchedule and
// Execute_timer_control run them. Lives in the main thread.
class HallControl : public QObject, public HallControlHooks
{
    Q_OBJECT
public:
    // Installs itself into env and connects the command sources (TCP 5000, the serial port, UDP
    // 6123) to env's Exec_Command. Without a clock the schedule runs on env's schedule timer,
    // which env->init() has made.
    explicit HallControl(SysEnvironment* env, ScheduleClock* clock = nullptr, QObject* parent = nullptr);
    // Uninstalls itself and frees the catalogue's objects and the schedule's records.
    ~HallControl() override;

    Command_Dispatch& dispatch() { return m_dispatch; }
    Schedule& schedule() { return *m_schedule; }

    void refreshButtons() override;
    void execCommand(const QString& hexText) override;
    void loadTimerSchedule() override;
    void executeTimerControl() override;

private:
    SysEnvironment* m_env;
    Command_Catalogue m_catalogue;
    Command_Dispatch m_dispatch;
    std::unique_ptr<ScheduleClock> m_ownClock;
    Schedule* m_schedule;
};
