/*
 * Makes the single hub on first use and moves it to the main thread.
 */
#include "command_hub.h"

#include "mainthread.h"

Command_Hub* Command_Hub::instance()
{
    static Command_Hub* self = [] {
        auto* hub = new Command_Hub();
        moveToMainThread(hub);
        return hub;
    }();
    return self;
}
