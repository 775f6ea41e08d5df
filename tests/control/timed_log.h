#pragma once

// What a program in a PC of the hall prints, line by line, each line with the time this test
// first saw it on its own clock. Read every 20 ms while the test's event loop runs, so a line's
// time is when it was printed to within that and the loop's own delays.
#include "hall_box_fixture.h"

#include <QElapsedTimer>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>

class TimedLog
{
public:
    TimedLog(hallbox::QuorvanePc& pc, const QElapsedTimer& clock) : m_pc(pc), m_clock(clock)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { read(); });
        m_timer.start(20);
    }

    // Takes in what the program printed since the last reading.
    void read()
    {
        const QString output = m_pc.output();
        const qint64 now = m_clock.elapsed();
        int end = output.indexOf(QLatin1Char('\n'), m_read);
        while (end >= 0) {
            lines << output.mid(m_read, end - m_read);
            times << now;
            m_read = end + 1;
            end = output.indexOf(QLatin1Char('\n'), m_read);
        }
    }

    // When the first line holding text was seen at or after `from`; -1 when none was.
    qint64 firstAt(const QString& text, qint64 from = 0)
    {
        read();
        for (int i = 0; i < lines.size(); ++i) {
            if (times.at(i) >= from && lines.at(i).contains(text))
                return times.at(i);
        }
        return -1;
    }

    int count(const QString& text)
    {
        read();
        int found = 0;
        for (const QString& line : qAsConst(lines))
            found += line.contains(text) ? 1 : 0;
        return found;
    }

    // Every line that matches, whole.
    QStringList matching(const QRegularExpression& pattern)
    {
        read();
        QStringList found;
        for (const QString& line : qAsConst(lines)) {
            if (pattern.match(line).hasMatch())
                found << line;
        }
        return found;
    }

    QStringList lines;
    QList<qint64> times;

private:
    hallbox::QuorvanePc& m_pc;
    const QElapsedTimer& m_clock;
    QTimer m_timer;
    int m_read = 0;
};
