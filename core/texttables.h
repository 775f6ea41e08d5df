#pragma once

#include <QMap>
#include <QString>

// The fixed text tables the shared state builds once; each has exactly one list in texttables.cpp.
namespace TextTables {

QMap<int, QString> statusTexts();
QMap<QString, QString> buttonIcons();

}  // namespace TextTables
