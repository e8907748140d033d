// The plain TCP stream, shared by the listener and the plain reverse connector; the two differ
// only in `describe`.
#pragma once

#include "net/transport/connection.h"

struct TcpConnection {
    Connection connection;
    int socket;
    bool shutDown;
};

// Wraps a connected socket (owned from then on) and gives it the client send timeout.
// `reverse` selects "(Reverse TCP)" over "(Standard TCP)".
Connection* newTcpConnection(int socket, bool reverse);
