#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>

// The pause after each command written to the command serial port: slow serial devices need it
// between two commands. It blocks the calling thread.
class SerialPause
{
public:
    static constexpr int kCommandGapMs = 1000;

    virtual ~SerialPause() = default;

    virtual void pause(int ms) = 0;

    // Sleeps for real until a program installs another back-end.
    static SerialPause* current();
    // Takes no ownership; nullptr goes back to the sleeping one.
    static void install(SerialPause* backend);
};

// Sleeps the calling thread.
class SleepingPause : public SerialPause
{
public:
    void pause(int ms) override;
};

// Records each pause (its length and when it was asked for) without waiting, for tests.
class RecordingPause : public SerialPause
{
public:
    RecordingPause();

    void pause(int ms) override;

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
