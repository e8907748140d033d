// The reverse connectors, "TCP Reverse Service" and "TCP SSL Reverse Service": every
// ReverseClientsRetryPeriod seconds they connect to each entry of ReverseClients (or
// SSLReverseClients) not yet connected and serve it as a client; with TLS the daemon still
// takes the server role. The list is read afresh for every pass.
#pragma once

#include "net/transport/network_service.h"
#include "net/transport/tls_material.h"

#include <string>
#include <sys/socket.h>

// Seconds a connect may take before the address is given up.
constexpr int REVERSE_CONNECT_SECONDS = 4;

struct TcpSslReverseService {
    NetworkService service;
    TlsServerMaterial material;
};

// New, unlisted records.
NetworkService* newTcpReverseService();
NetworkService* newTcpSslReverseService();

// One pass over a list text; returns early once a stop is requested.
void connectReverseClients(NetworkService* service, const std::string& list);
void connectReverseSslClients(NetworkService* service, const std::string& list);

// Connects `socket` to `address` within REVERSE_CONNECT_SECONDS, giving up early when a stop is
// requested of `service`; the socket is left blocking. True when connected.
bool connectWithTimeout(int socket, const sockaddr* address, socklen_t length,
                        NetworkService* service);
