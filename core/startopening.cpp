/*
 * Runs the opening from one single-shot timer. start() arms it for settleMs; each timeout enters
 * check(), which takes m_lock and acts by stage. waitForNetwork() opens once an address exists or
 * latestMs has passed. watch() then polls the follow-up until nothing is left or hallWatchMs has
 * passed. cancel() only sets the stage to Done, so the next timeout does nothing.
 */
#include "startopening.h"

#include "sysenvironment.h"

#include <QDebug>
#include <QMutexLocker>

StartOpening::Timings StartOpening::Timings::program()
{
    Timings timings;
    bool ok = false;
    // For example, 30 gives a 30000 ms watch. When the variable is unset, zero, negative or not a
    // number, the default of 600000 stays.
    const int seconds = qEnvironmentVariableIntValue("QV_START_WATCH_SECONDS", &ok);
    if (ok && seconds > 0)
        timings.hallWatchMs = seconds * 1000;
    return timings;
}

StartOpening::Network StartOpening::Network::system()
{
    return {&SysEnvironment::hasNetworkAddress};
}

StartOpening::StartOpening(std::function<void()> open, QObject* parent)
    : StartOpening(std::move(open), Timings(), Network::system(), FollowUp(), parent)
{
}

StartOpening::StartOpening(std::function<void()> open, const Timings& timings, const Network& network,
                           const FollowUp& followUp, QObject* parent)
    : QObject(parent),
      m_open(std::move(open)),
      m_timings(timings),
      m_network(network),
      m_followUp(followUp)
{
    // A coarse timer could fire up to 5% early.
    m_timer.setTimerType(Qt::PreciseTimer);
    // Each step re-arms the timer itself, so at most one timeout is ever pending.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &StartOpening::check);
}

void StartOpening::start()
{
    m_sinceStart.start();
    // Both deadlines, latestMs and hallWatchMs, are measured from this same moment.
    m_timer.start(m_timings.settleMs);
}

void StartOpening::cancel()
{
    QMutexLocker locker(&m_lock);
    // The log line appears only while the first going still waits. The stage becomes Done from any
    // stage, and later timeouts then fall through check().
    if (m_stage == Stage::Waiting)
        qDebug().noquote() << QStringLiteral("收到闭馆指令，启动时等待中的开馆取消");
    m_stage = Stage::Done;
}

void StartOpening::check()
{
    QMutexLocker locker(&m_lock);
    // Holding m_lock across the whole step keeps a cancel from landing between a decision and its
    // send.
    if (m_stage == Stage::Waiting)
        waitForNetwork();
    else if (m_stage == Stage::Watching)
        watch();
}

void StartOpening::waitForNetwork()
{
    const bool up = m_network.hasAddress();
    const qint64 left = m_timings.latestMs - m_sinceStart.elapsed();
    // With latestMs 60000 and 59900 ms elapsed, left is 100, so the next poll comes in 100 ms
    // rather than 250 and the opening starts at the deadline.
    if (!up && left > 0) {
        if (!m_waitLogged) {
            qDebug().noquote() << QStringLiteral("本机还没有网络地址（网卡未连通），开馆等待网络就绪，最迟在启动%1秒后开馆")
                                      .arg(m_timings.latestMs / 1000);
            m_waitLogged = true;
        }
        m_timer.start(int(qMin<qint64>(left, m_timings.pollMs)));
        return;
    }
    if (!up)
        qDebug().noquote() << QStringLiteral("启动%1秒后仍没有网络地址，不再等待，开馆（网络唤醒和网络指令等网卡连通后发送）")
                                  .arg(m_timings.latestMs / 1000);
    else if (m_waitLogged)
        qDebug().noquote() << QStringLiteral("网络已就绪（本机地址%1），开始开馆").arg(SysEnvironment::localIpv4());
    // This runs under m_lock, so a cancel() from another thread waits until the first going has
    // been handed out.
    m_open();
    // A default FollowUp has no hasLeft function, so nothing is watched and the opening ends here.
    if (!m_followUp.hasLeft) {
        m_stage = Stage::Done;
        return;
    }
    m_stage = Stage::Watching;
    m_timer.start(m_timings.pollMs);
}

void StartOpening::watch()
{
    if (!m_followUp.hasLeft()) {
        m_stage = Stage::Done;
        return;
    }
    // Counted from start() and not from the first going, so a late first going shortens the watch.
    const qint64 left = m_timings.hallWatchMs - m_sinceStart.elapsed();
    if (left <= 0) {
        const QStringList undelivered = m_followUp.expire();
        if (!undelivered.isEmpty()) {
            // For example, 600000 ms is a whole number of minutes and reads as 10 minutes; 90000
            // ms reads as 90 seconds.
            const QString watched = m_timings.hallWatchMs % 60000 == 0
                                        ? QStringLiteral("%1分钟").arg(m_timings.hallWatchMs / 60000)
                                        : QStringLiteral("%1秒").arg(m_timings.hallWatchMs / 1000);
            qDebug().noquote() << QStringLiteral("启动%1后仍有%2条开馆指令或网络唤醒未送达，不再等待：").arg(watched).arg(undelivered.size())
                                          + undelivered.join(QStringLiteral("；"));
        }
        m_stage = Stage::Done;
        return;
    }
    if (m_followUp.isDue())
        m_followUp.sendDue();
    m_timer.start(int(qMin<qint64>(left, m_timings.pollMs)));
}
