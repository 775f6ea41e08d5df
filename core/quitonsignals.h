#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the application's event loop on SIGTERM or SIGINT, the way a window close ends it on a
// desktop: the handler only writes a byte to a pipe, and the quit happens in the event loop.
class QuitOnSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;

private:
    void onSignal();

    QSocketNotifier* m_notifier = nullptr;
};
