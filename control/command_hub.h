#pragma once

#include <QObject>
#include <QString>

// The one place where every command source (TCP 5000, the serial port, UDP 6123) hands over
// what it received, as upper-case hex text, to the command dispatcher. The hub lives in the main
// thread: a source on another thread reaches it queued, so whatever is connected to
// Exec_Command runs in the main thread, in arrival order.
class Command_Hub : public QObject
{
    Q_OBJECT
public:
    // Created on the first call and moved to the application's thread.
    static Command_Hub* instance();

signals:
    void Exec_Command(const QString& hexText);

private:
    Command_Hub() = default;
};
