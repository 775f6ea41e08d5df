#include "hosthandlertable.h"

#include "basemessage.h"

namespace HostHandlerTable {

const QVector<Tcp_MessagePush_Session::HandlerEntry>& entries()
{
    // {type code, &createHandler<HandlerClass>}, in the order each connection creates them.
    static const QVector<Tcp_MessagePush_Session::HandlerEntry> table = {
    };
    return table;
}

bool install()
{
    return Tcp_MessagePush_Session::setHandlerTable(entries());
}

}  // namespace HostHandlerTable
