#ifndef HOSTHANDLERTABLE_H
#define HOSTHANDLERTABLE_H

#include "tcp_messagepush_session.h"

#include <QVector>

// The request types a host connection serves, each with its handler class: one line per type
// in hosthandlertable.cpp. The heartbeat has no line; the connection answers it itself.
namespace HostHandlerTable {

const QVector<Tcp_MessagePush_Session::HandlerEntry>& entries();

// Each new connection first makes the media folders that are missing.
void makeMediaFolders();

// Hands the table, and the folders' making, to the connection class, and removes what uploads
// cut off at the last run left in the folders; call once, before the message server starts.
bool install();

}  // namespace HostHandlerTable

#endif  // HOSTHANDLERTABLE_H
