#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>

// The pause after each command written to the command serial port: slow serial devices need it
// between two commands. The port's queue keeps it as spacing on a timer; no thread waits.
class SerialPause
{
public:
    static constexpr int kCommandGapMs = 1000;

    virtual ~SerialPause() = default;

    // Asked after each command: how long the port waits before its next one, for a pause of ms.
    virtual int pause(int ms) = 0;

    // The whole pause until a program installs another back-end.
    static SerialPause* current();
    // Takes no ownership; nullptr goes back to the whole pause.
    static void install(SerialPause* backend);
};

// Keeps the whole pause.
class TimedPause : public SerialPause
{
public:
    int pause(int ms) override;
};

// Records each pause (its length and when it was asked for) and keeps none of it, for tests.
class RecordingPause : public SerialPause
{
public:
    RecordingPause();

    int pause(int ms) override;

    QList<int> lengths() const;
    // Milliseconds since the recorder was made, one per pause.
    QList<qint64> times() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QElapsedTimer m_clock;
    QList<int> m_lengths;
    QList<qint64> m_times;
};
