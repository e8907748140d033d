// The plain TCP listener, "TCP Service": listens on TCPPort (all interfaces, or the
// NetworkInterface address) and turns every accepted socket into a client.
#pragma once

#include "net/transport/network_service.h"

// A new, unlisted TcpService record (listenSocket -1).
NetworkService* newTcpService();

// init: listens; reports the bound port. False when no candidate address listens, the
// resolver fails, or TCPPort is not a port number (0 lets the system choose).
bool tcpServiceInit(NetworkService* service, int32_t* port);

// The accept loop, started by the generic start; closes the listening socket when it ends.
void* acceptTcpThread(void* service);
