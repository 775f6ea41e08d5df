#pragma once

// The device's end of a serial line, read in a thread of its own as a device would: each chunk
// that arrives and when it came, in milliseconds since the reader was made. A time is when the
// reader got to the bytes, never before they were written: on a loaded machine it may be late,
// so a gap between two arrivals can come out shorter than the gap kept. Gaps are measured from a
// moment before the first bytes were handed over.
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

class SerialArrivals
{
public:
    explicit SerialArrivals(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK))
    {
        m_clock.start();
        if (m_fd >= 0)
            m_reader = std::thread([this] { read(); });
    }
    ~SerialArrivals()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SerialArrivals(const SerialArrivals&) = delete;
    SerialArrivals& operator=(const SerialArrivals&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    QList<QByteArray> chunks() const
    {
        QMutexLocker lock(&m_mutex);
        return m_chunks;
    }
    QList<qint64> times() const
    {
        QMutexLocker lock(&m_mutex);
        return m_times;
    }
    // Everything so far, in one.
    QByteArray bytes() const
    {
        QMutexLocker lock(&m_mutex);
        QByteArray all;
        for (const QByteArray& chunk : m_chunks)
            all += chunk;
        return all;
    }
    // When the first `count` bytes were all in, in milliseconds since the reader was made; -1
    // while they are not. A reader that comes late takes commands written apart as one chunk.
    qint64 timeOfBytes(int count) const
    {
        QMutexLocker lock(&m_mutex);
        int total = 0;
        for (int i = 0; i < m_chunks.size(); ++i) {
            total += m_chunks.at(i).size();
            if (total >= count)
                return m_times.at(i);
        }
        return -1;
    }
    qint64 elapsed() const { return m_clock.elapsed(); }

private:
    void read()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                // A line with nobody at the other end reports a hang-up at once, again and again.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            QMutexLocker lock(&m_mutex);
            m_chunks << QByteArray(buffer, int(n));
            m_times << m_clock.elapsed();
        }
    }

    const int m_fd;
    QElapsedTimer m_clock;
    std::atomic<bool> m_stop{false};
    mutable QMutex m_mutex;
    QList<QByteArray> m_chunks;
    QList<qint64> m_times;
    std::thread m_reader;
};
