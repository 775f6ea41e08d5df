#pragma once

// Key and button events as the X server of $DISPLAY records them (XInput 2 raw events on the
// root window): what synthetic input really did, whichever window has the focus.
#include <QElapsedTimer>
#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <memory>

class XiRawEvents
{
public:
    XiRawEvents();
    ~XiRawEvents();
    XiRawEvents(const XiRawEvents&) = delete;
    XiRawEvents& operator=(const XiRawEvents&) = delete;

    // Connects and starts listening; events from then on are kept.
    bool start(QString* error);

    // "key press 37", "key release 37", "button press 1", "button release 1": every event the
    // server made before this call, oldest first, since start() or the last clear().
    QStringList events();
    // Milliseconds after start() at which events() first saw each event.
    QList<qint64> times();
    void clear();

    // The pointer's position on the root window.
    QPoint pointer();

private:
    void collect();

    struct Connection;
    std::unique_ptr<Connection> m_connection;
    QElapsedTimer m_clock;
    QStringList m_events;
    QList<qint64> m_times;
};
