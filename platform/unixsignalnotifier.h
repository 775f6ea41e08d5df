#pragma once

#include <QList>
#include <QObject>

#include <csignal>
#include <vector>

class QSocketNotifier;

// Turns Unix signals into a Qt signal on the owner's thread. The handler only writes the signal's
// number to a pipe (all it may safely do), and `received` is emitted from the event loop, so
// anything may be done in the slot. Nothing is blocked or ignored: child processes start with
// every signal at its default.
class UnixSignalNotifier : public QObject
{
    Q_OBJECT
public:
    // A signal already watched by another notifier is skipped with a warning.
    explicit UnixSignalNotifier(const QList<int>& signalNumbers, QObject* parent = nullptr);
    // Puts back the handlers that were there before.
    ~UnixSignalNotifier() override;

    // The signals this notifier delivers.
    QList<int> watched() const;

signals:
    void received(int signalNumber);

private:
    void drain();

    int m_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
    struct Previous
    {
        int signalNumber;
        struct sigaction action;
    };
    std::vector<Previous> m_previous;
};
