#pragma once

#include <QDBusMessage>
#include <QString>

// Names and small helpers for systemd-logind on the system bus, shared by the seams that use it.
namespace Logind {

extern const QString kService;
extern const QString kManagerPath;
extern const QString kManager;
extern const QString kSession;
extern const QString kSeat;
extern const QString kSeat0Path;

// A Properties.Get call on logind.
QDBusMessage propertyGet(const QString& path, const QString& interface, const QString& name);

struct SessionRef
{
    QString id;    // empty: no session
    QString path;
};

// The (id, object path) pair of a Get reply for a session-valued property, such as seat0's
// ActiveSession; empty when the reply is an error or of another shape.
SessionRef sessionRefFromReply(const QDBusMessage& reply);

}  // namespace Logind
