#pragma once

#include <QCoreApplication>
#include <QObject>

// Moves an object made on any thread to the application's (main) thread, where the servers, the
// serial ports and the dispatcher live. Without an application object it stays where it is.
inline void moveToMainThread(QObject* object)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        object->moveToThread(app->thread());
}
