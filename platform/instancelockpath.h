#pragma once

#include <QString>

// Quorvane's single-instance key: its guard's lock file is named after it.
inline const QString kHostInstanceKey = QStringLiteral("Quorvane");

// The file whose flock() keeps one copy of a program per machine (SingleInstance). In the
// temporary folder, so beside the key file of the shared-memory segment of the same key.
QString instanceLockPath(const QString& key);
