#pragma once

#include <QIcon>

// The agent's images, drawn at run time so the program needs no image files: its tray icon and
// the picture window's three 57x57 buttons.
namespace AgentImages {

QIcon favicon();
QIcon nextButton();
QIcon previousButton();
QIcon closeButton();

}  // namespace AgentImages
