#pragma once

// What /proc says of a process the test started or watches.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace testprocess {

// Gone, or a zombie nobody has collected yet: either way no longer running.
inline bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

}  // namespace testprocess
