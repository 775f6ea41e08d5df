#include "command_hub.h"

#include <QCoreApplication>
#include <QThread>

Command_Hub* Command_Hub::instance()
{
    static Command_Hub* self = [] {
        auto* hub = new Command_Hub();
        if (QCoreApplication* app = QCoreApplication::instance())
            hub->moveToThread(app->thread());
        return hub;
    }();
    return self;
}
