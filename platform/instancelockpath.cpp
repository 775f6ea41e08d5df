/*
 * Builds the per-key lock file path inside the system temporary folder.
 */
#include "instancelockpath.h"

#include <QDir>

QString instanceLockPath(const QString& key)
{
    return QDir::tempPath() + QStringLiteral("/.single_instance_") + key + QStringLiteral(".lock");
}
