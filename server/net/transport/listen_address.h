// What the plain and the TLS listener share in opening their listening socket.
#pragma once

#include <cstdint>
#include <netdb.h>

// A passive numeric-service TCP lookup of `node` (null: every interface) at `port`, whose text
// is left in `portText`. 0 or the getaddrinfo code (errno as getaddrinfo left it); on success
// the caller frees `*results`.
int resolveListenAddresses(const char* node, int32_t port, char (&portText)[16],
                           addrinfo** results);

// The first IPv6 candidate (a dual-stack socket serves both families), else `results`.
const addrinfo* firstIpv6Candidate(const addrinfo* results);

// Lets an IPv6 listening socket take IPv4 clients too, and reuses the address; false when an
// option cannot be set.
bool setListenOptions(int socket, int family);

// The port a bound socket listens on (the system's choice for port 0), or -1.
int boundPort(int socket);
