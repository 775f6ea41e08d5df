#ifndef MEDIALIBRARYHANDLER_H
#define MEDIALIBRARYHANDLER_H

#include "mediastore.h"
#include "requesthandler.h"

#include <QVector>

// Base of the handlers that change which media files the terminals get: the media list edit.
// Each terminal keeps, per media type, a map from display name to MD5 text and the same list
// serialized; an edit changes the map, rebuilds the list, raises the type's pending-update bit
// and stores list and mask in the terminal's row, so the terminal fetches its new list.
class MediaLibraryHandler : public RequestHandler
{
protected:
    using RequestHandler::RequestHandler;

    // Puts `name` -> `md5` on the list of `type` of every terminal named (an entry of that name is
    // replaced). Numbers that are no registered terminal, and a type outside 1 to 4, are skipped.
    void addToLists(const QVector<quint32>& terminals, qint64 type, const QString& name, const QByteArray& md5);
    // Takes `name` off the list of `type` of every terminal named; skips as addToLists() does.
    void removeFromLists(const QVector<quint32>& terminals, qint64 type, const QString& name);

private:
    // `md5` null removes the entry.
    void editLists(const QVector<quint32>& terminals, qint64 type, const QString& name, const QByteArray* md5);
};

#endif  // MEDIALIBRARYHANDLER_H
