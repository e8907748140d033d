/*
 * Small steps over the socket calls that a listener puts together: look up the addresses, choose
 * one candidate, set options on its socket, then wait for clients and accept them. Nothing is kept
 * between calls and nothing is logged; each failure goes back to the caller as the return value.
 */
#include "net/transport/listen_socket.h"

#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

int resolveListenAddresses(const char* node, int32_t port, char (&portText)[16],
                           addrinfo** results) {
    // Port 0 is passed as "0", not as no service: the resolver refuses a passive lookup
    // that names neither a node nor a service.
    snprintf(portText, sizeof portText, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_ADDRCONFIG leaves out a family for which the host has no address configured.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    *results = nullptr;
    return getaddrinfo(node, portText, &hints, results);
}

const addrinfo* firstIpv6Candidate(const addrinfo* results) {
    for (const addrinfo* candidate = results; candidate; candidate = candidate->ai_next)
        if (candidate->ai_family == AF_INET6) return candidate;
    return results;
}

bool setListenOptions(int socket, int family) {
    int off = 0, on = 1;
    // To be called before bind, as Linux refuses to change IPV6_V6ONLY on a bound socket.
    return (family != AF_INET6 ||
            setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
           setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

int boundPort(int socket) {
    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    char portText[NI_MAXSERV];
    // NI_NUMERICSERV keeps the port as digits for atoi: "80", not "http". getnameinfo reads it
    // from either family's address.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, portText,
                    sizeof portText, NI_NUMERICSERV) != 0)
        return -1;
    return atoi(portText);
}

int waitForClient(int listenSocket) {
    pollfd ready{listenSocket, POLLIN, 0};
    return poll(&ready, 1, 1000);
}

int acceptClient(int listenSocket, sockaddr_storage* peer) {
    *peer = sockaddr_storage{};
    socklen_t peerLength = sizeof *peer;
    return accept4(listenSocket, reinterpret_cast<sockaddr*>(peer), &peerLength, SOCK_CLOEXEC);
}
