#pragma once

// The log text of a socket error code, as both links to another host (the internet link and the
// slave link) write it; codes without a text give an empty one.
inline const char* socketErrorText(int code)
{
    static const char* const texts[] = {
        "The connection was refused by the peer (or timed out).",
        "The remote host closed the connection. Note that the client socket (i.e., this socket) will be "
        "closed after the remote close notification has been sent.",
        " The host address was not found.",
        "The socket operation failed because the application lacked the required privileges.",
        "The local system ran out of resources (e.g., too many sockets).",
        "The socket operation timed out.",
        "The datagram was larger than the operating system's limit (which can be as low as 8192 bytes).",
        "An error occurred with the network (e.g., the network cable was accidentally plugged out).",
    };
    return code >= 0 && code < int(sizeof texts / sizeof texts[0]) ? texts[code] : "";
}
