#include "startopening.h"

#include "sysenvironment.h"

#include <QDebug>

StartOpening::StartOpening(std::function<void()> open, QObject* parent)
    : StartOpening(std::move(open), Timings(), parent)
{
}

StartOpening::StartOpening(std::function<void()> open, const Timings& timings, QObject* parent)
    : QObject(parent),
      m_open(std::move(open)),
      m_timings(timings)
{
    // A coarse timer could fire up to 5% early.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &StartOpening::check);
}

void StartOpening::start()
{
    m_sinceStart.start();
    m_timer.start(m_timings.settleMs);
}

void StartOpening::check()
{
    if (SysEnvironment::hasNetworkAddress()) {
        if (m_waitLogged)
            qDebug().noquote() << QStringLiteral("网络已就绪（本机地址%1），开始开馆").arg(SysEnvironment::localIpv4());
        m_open();
        return;
    }
    const qint64 left = m_timings.latestMs - m_sinceStart.elapsed();
    if (left <= 0) {
        qDebug().noquote() << QStringLiteral("启动%1秒后仍没有网络地址，不再等待，开馆（网络唤醒和网络指令无法送达）")
                                  .arg(m_timings.latestMs / 1000);
        m_open();
        return;
    }
    if (!m_waitLogged) {
        qDebug().noquote() << QStringLiteral("本机还没有网络地址（网卡未连通），开馆等待网络就绪，最迟在启动%1秒后开馆")
                                  .arg(m_timings.latestMs / 1000);
        m_waitLogged = true;
    }
    m_timer.start(int(qMin<qint64>(left, m_timings.pollMs)));
}
