#pragma once

#include <QtGlobal>

// How long to wait before starting a program again. A program that ends soon after its start
// (a second copy, a bad database) would otherwise be restarted in a tight loop that fills the disk
// with log lines: after short runs the wait starts at 1 s and doubles up to 60 s; a run of normal
// length restarts at once and starts the count again.
class RestartBackoff
{
public:
    static constexpr qint64 kNormalRunMs = 10000;
    static constexpr int kFirstDelayMs = 1000;
    static constexpr int kMaxDelayMs = 60000;

    // The wait before the next start after a run of runMs (0 for a start that failed).
    int nextDelayMs(qint64 runMs)
    {
        if (runMs >= kNormalRunMs) {
            m_delayMs = kFirstDelayMs;
            return 0;
        }
        const int delay = m_delayMs;
        m_delayMs = qMin(m_delayMs * 2, kMaxDelayMs);
        return delay;
    }

    // The wait the next short run would get, without counting one: for looking again at
    // something that is no run of ours.
    int currentDelayMs() const { return m_delayMs; }

private:
    int m_delayMs = kFirstDelayMs;
};
