// What the plain and the TLS listener share: opening the listening socket and taking clients
// from it.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

// A passive numeric-service TCP lookup of `node` (null: every interface) at `port`, whose text
// is left in `portText`. 0 or the getaddrinfo code (errno as getaddrinfo left it); on success
// the caller frees `*results`.
int resolveListenAddresses(const char* node, int32_t port, char (&portText)[16],
                           addrinfo** results);

// Connections the system queues for accept: its largest, so that a burst of clients (as after a
// network outage) is not left to SYN retries.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// The first IPv6 candidate (a dual-stack socket serves both families), else `results`.
const addrinfo* firstIpv6Candidate(const addrinfo* results);

// Lets an IPv6 listening socket take IPv4 clients too, and reuses the address; false when an
// option cannot be set.
bool setListenOptions(int socket, int family);

// The port a bound socket listens on (the system's choice for port 0), or -1.
int boundPort(int socket);

// Polls the listening socket for a client for up to a second: poll's result (errno set on -1).
int waitForClient(int listenSocket);
// Accepts the waiting client (close-on-exec): its socket with `peer` filled, or -1 with errno.
int acceptClient(int listenSocket, sockaddr_storage* peer);
