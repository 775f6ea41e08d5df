/*
 * Splits a point's command string into entries at ♂ and each entry into fields at ♀, giving either
 * the raw entry texts or parsed Timer_Command values.
 */
#include "timer_point.h"

// Both separators lie outside ASCII, so a plain ASCII address, port or command text never contains
// one.
const QChar Timer_Point::EntrySeparator(0x2642);
const QChar Timer_Point::FieldSeparator(0x2640);

Timer_Point::Timer_Point()
    : QObject(nullptr)
{
}

QStringList Timer_Point::splitCommands() const
{
    return m_ipCmdArray.split(EntrySeparator, Qt::KeepEmptyParts, Qt::CaseSensitive);
}

QList<Timer_Command> Timer_Point::commands() const
{
    return parseCommands(m_ipCmdArray);
}

QList<Timer_Command> Timer_Point::parseCommands(const QString& ipCmdArray)
{
    QList<Timer_Command> result;
    // Skipping empty parts drops doubled and trailing ♂, e.g. "1♀a♀2♀x♂♂" yields a single entry.
    const QStringList entries = ipCmdArray.split(EntrySeparator, Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        const QStringList fields = entry.split(FieldSeparator, Qt::KeepEmptyParts);
        // An entry whose command itself holds a ♀ has five fields and is dropped whole rather than
        // cut short.
        if (fields.size() != 4)
            continue;
        Timer_Command command;
        command.flags = fields.at(0).toInt(); // not a number reads as 0
        command.address = fields.at(1);
        command.port = fields.at(2).toInt();
        command.command = fields.at(3);
        result.append(command);
    }
    return result;
}
