/*
 * Lifts this process's soft RLIMIT_NOFILE to its hard limit once and returns the soft limit in
 * force afterwards, logging when it cannot be read or raised.
 */
#include "openfilelimit.h"

#include <QDebug>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace OpenFileLimit {

quint64 raiseToHard()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qWarning().noquote() << QStringLiteral("无法读取打开文件数上限：") << std::strerror(errno);
        return 0;
    }
    // Already at the hard limit: there is nothing to raise, so setrlimit is not called.
    if (limit.rlim_cur >= limit.rlim_max)
        return limit.rlim_cur;
    rlimit raised = limit;
    // Only the soft value changes; the hard limit is copied unchanged, so the process never lowers
    // its own ceiling.
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        qWarning().noquote() << QStringLiteral("无法提高打开文件数上限，仍为：") << quint64(limit.rlim_cur)
                             << std::strerror(errno);
        return limit.rlim_cur;
    }
    return raised.rlim_cur;
}

}  // namespace OpenFileLimit
