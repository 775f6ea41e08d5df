/*
 * Edits one media list on each named terminal: inside withTerminal it inserts or removes the
 * entry, rebuilds the serialized list and raises the type's update bit, then writes the list and
 * mask to the terminal's row once the callback has returned. The two public calls differ only in
 * passing an MD5 pointer or null.
 */
#include "medialibraryhandler.h"

#include "helper_sql.h"
#include "m_terminal.h"

void MediaLibraryHandler::addToLists(const QVector<quint32>& terminals, qint64 type, const QString& name,
                                     const QByteArray& md5)
{
    editLists(terminals, type, name, &md5);
}

void MediaLibraryHandler::removeFromLists(const QVector<quint32>& terminals, qint64 type, const QString& name)
{
    editLists(terminals, type, name, nullptr);
}

void MediaLibraryHandler::editLists(const QVector<quint32>& terminals, qint64 type, const QString& name,
                                    const QByteArray* md5)
{
    // Checked once up front so that mediaMap() below always gets a type from 1 to 4 and never
    // returns null.
    if (!MediaStore::isMediaType(type))
        return;
    const int fileType = int(type);
    for (const quint32 number : terminals) {
        QByteArray list;
        quint32 mask = 0;
        // registered is false for a number that has no terminal record, and the row write below is
        // then skipped.
        const bool registered = withTerminal(number, [&](M_Terminal& terminal) {
            M_Terminal::MediaMap* map = terminal.mediaMap(fileType);
            if (md5)
                map->insert(name, *md5);
            else
                map->remove(name);
            terminal.rebuildMediaArray(fileType);
            list = terminal.mediaArray(fileType);
            // Only the low 32 bits are passed on; raiseUpdateBits keeps the high half zero in any
            // case.
            mask = quint32(terminal.updateIdArray());
        });
        // The row is written outside the record lock; the record already holds the new list.
        if (registered)
            m_sql->updateTerminalMediaArray(list, fileType, number, mask);
    }
}
