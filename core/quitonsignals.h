#pragma once

#include <QObject>

// Ends the application's event loop on SIGTERM or SIGINT, the way a window close ends it on a
// desktop: the quit happens in the event loop, not in the signal handler.
class QuitOnSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
};
