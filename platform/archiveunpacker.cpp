#include "archiveunpacker.h"

#include "seam.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>

namespace {

class LoggingUnpacker : public ArchiveUnpacker
{
public:
    bool unpack(const QString&, const QString& archive, const QString&) override
    {
        qWarning().noquote() << QStringLiteral("No unpacking back-end installed: \"%1\" not unpacked").arg(archive);
        return false;
    }
};

LoggingUnpacker g_loggingUnpacker;
Seam<ArchiveUnpacker> g_unpacker(&g_loggingUnpacker);

// Only the part after the last dot counts, compared in lower case: "a.tar.ZIP" gives "zip" and is
// taken, "a.tar.gz" gives "gz" and is not.
bool bsdtarReads(const QString& archive)
{
    const QString suffix = QFileInfo(archive).suffix().toLower();
    return suffix == QLatin1String("zip") || suffix == QLatin1String("rar") || suffix == QLatin1String("7z");
}

}  // namespace

ArchiveUnpacker* ArchiveUnpacker::current()
{
    return g_unpacker.current();
}

void ArchiveUnpacker::install(ArchiveUnpacker* backend)
{
    g_unpacker.install(backend);
}

ProcessUnpacker::ProcessUnpacker(const QString& bsdtar) : m_bsdtar(bsdtar)
{
}

ProcessUnpacker::Command ProcessUnpacker::commandFor(const QString& archiver, const QString& archive,
                                                     const QString& target) const
{
    // An archiver that is empty, absent or not a file is passed over whatever the archive's
    // suffix, so bsdtar is tried next.
    if (!archiver.isEmpty() && QFileInfo(archiver).isFile())
        return {archiver, {QStringLiteral("X"), archive, target}};
    if (bsdtarReads(archive))
        return {m_bsdtar, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), target}};
    // A default Command has an empty program, which unpack() takes as nothing to run.
    return {};
}

bool ProcessUnpacker::unpack(const QString& archiver, const QString& archive, const QString& target)
{
    const Command command = commandFor(archiver, archive, target);
    if (command.program.isEmpty()) {
        qWarning().noquote() << QStringLiteral("No archive program for \"%1\" (archiver \"%2\" not found)")
                                    .arg(archive, archiver);
        return false;
    }
    QProcess process;
    // The child's output and errors go straight to this process's own, so nothing has to be read
    // here while it runs.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(command.program, command.arguments, QIODevice::ReadOnly);
    // The caller waits until the archive program has ended, however long that takes.
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1)) {
        qWarning().noquote() << QStringLiteral("Cannot run %1: %2").arg(command.program, process.errorString());
        return false;
    }
    // A crash counts as failure even when its exit code reads 0.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << QStringLiteral("%1 failed on \"%2\" (exit code %3)")
                                    .arg(command.program, archive)
                                    .arg(process.exitCode());
        return false;
    }
    return true;
}

bool RecordingUnpacker::unpack(const QString& archiver, const QString& archive, const QString& target)
{
    // The lock lets several threads call unpack at once while requests() and clear() each see a
    // whole list.
    QMutexLocker lock(&m_mutex);
    m_requests.append({archiver, archive, target});
    return true;
}

QList<RecordingUnpacker::Request> RecordingUnpacker::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void RecordingUnpacker::clear()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}
