/*
 * Opens a TCP listening socket and feeds each accepted peer to the client list from one thread.
 * The record built here ties the steps together: init resolves the address and stores the
 * descriptor in `listenSocket`, then the accept loop polls that descriptor until a stop is
 * requested or an error ends it. Whoever holds the descriptor last closes it: the accept thread if
 * one was started, cleanup otherwise.
 */
#include "net/transport/tcp_service.h"

#include "core/command_line.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "net/transport/accept_backoff.h"
#include "net/transport/client_list.h"
#include "net/transport/listen_socket.h"
#include "net/transport/tcp_connection.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Binds and listens on one resolver candidate; the socket, or -1 (failures are not logged).
int listenOn(const addrinfo* candidate, int* port) {
    int fd =
        socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) return -1;
    int listening = -1;
    // The options must be set before bind to have effect on it. `boundPort` comes last because
    // with port 0 the real number exists only once the socket is bound; a failure at any step
    // takes the same path, which closes the descriptor.
    if (!setListenOptions(fd, candidate->ai_family) ||
        bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0 || (listening = boundPort(fd)) < 0) {
        close(fd);
        return -1;
    }
    *port = listening;
    return fd;
}

// The address as digits, without a reverse name lookup; an empty string if it cannot be formatted.
std::string numericHost(const addrinfo* candidate) {
    char host[NI_MAXHOST];
    if (getnameinfo(candidate->ai_addr, candidate->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        host[0] = '\0';
    return host;
}

// A listening socket that no accept thread took over (init succeeded, start never ran).
void tcpServiceCleanup(NetworkService* service) {
    // Once a thread was started, closing is its job. A second close here could hit an unrelated
    // descriptor that had been given the same number.
    if (service->threadStarted || service->listenSocket < 0) return;
    close(service->listenSocket);
    service->listenSocket = -1;
}

} // namespace

NetworkService* newTcpService() {
    auto* service = static_cast<NetworkService*>(calloc(1, sizeof(NetworkService)));
    *service = NetworkService{
        .init = tcpServiceInit,
        .start = genericServiceStart,
        .stop = genericServiceStop,
        .cleanup = tcpServiceCleanup,
        .threadEntry = acceptTcpThread,
    };
    copyText(service->name, "TCP Service");
    return service;
}

bool tcpServiceInit(NetworkService* service, int32_t* port) {
    int32_t tcpPort =
        getIntProperty("TCPPort", platformInfo.platformId == PLATFORM_SYNOLOGY ? 17570 : 7575);
    std::optional<std::string> networkInterface = getProperty("NetworkInterface", nullptr);
    // Set before the first return, so that after a failed init cleanup finds nothing to close.
    service->listenSocket = -1;
    if (tcpPort < 0 || tcpPort > 65535) {
        logError("Error, TCPPort %d is not a port number (0 to 65535)", tcpPort);
        return false;
    }

    char portText[16];
    // Points into `networkInterface`, which therefore has to live until the last use of `node`.
    // Null stands for all interfaces.
    const char* node = networkInterface ? networkInterface->c_str() : nullptr;
    addrinfo* results = nullptr;
    int rc = resolveListenAddresses(node, tcpPort, portText, &results);
    if (rc != 0) {
        int err = errno;
        const char* shownNode = node ? node : "(null)";
        logError("Error '%s' (%d) calling getaddrinfo for %s:%s", gai_strerror(rc), err, shownNode,
                 portText);
        fprintf(stderr, "Error %d (%d) calling getaddrinfo for %s:%s", rc, err, shownNode,
                portText);
        return false;
    }

    // With the IPv6 preference the walk begins at the first IPv6 candidate and only goes forward,
    // so entries ahead of it are not tried. A configured interface overrides the preference.
    const addrinfo* first =
        !node && commandLineOptions.preferIpv6 ? firstIpv6Candidate(results) : results;
    int listeningPort = 0;
    // The first candidate that listens wins and the rest are ignored. With TCPPort 0, if the
    // system picks 49160, that number is what `*port` and the log receive.
    for (const addrinfo* candidate = first; candidate; candidate = candidate->ai_next) {
        int fd = listenOn(candidate, &listeningPort);
        if (fd < 0) continue;
        *port = listeningPort;
        service->listenSocket = fd;
        std::string where = node ? numericHost(candidate) : "all network interfaces";
        logInfo("Listening on %s at TCP port %d %s", where.c_str(), listeningPort,
                !node && candidate->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
        break;
    }
    // Frees from the head of the list, not from `first`, which may point into its middle.
    // `candidate` must not be used after this.
    freeaddrinfo(results);
    return service->listenSocket >= 0;
}

void* acceptTcpThread(void* argument) {
    auto* service = static_cast<NetworkService*>(argument);
    AcceptBackoff backoff;
    while (!stopIsRequested(service)) {
        int n = waitForClient(service->listenSocket);
        if (n < 0) {
            // Copied at once, since the logging calls may overwrite errno.
            int err = errno;
            logError("Error %d selecting server socket, %s", err, errorText(err));
            break;
        }
        // Nobody is waiting to be accepted; going round again rechecks the stop request.
        if (n == 0) continue;
        sockaddr_storage peer;
        int fd = acceptClient(service->listenSocket, &peer);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) break;
            if (!backOffAfterAcceptError(&backoff, err, service))
                AcceptBackoff::logAcceptFailure(err);
            continue;
        }
        acceptSucceeded(&backoff);
        Connection* connection = newTcpConnection(fd, false);
        if (!setClientNoDelay(connection)) continue;
        admitConnection(connection, &peer);
    }
    // Reached by a stop request and by each break alike, so the descriptor is closed once, by the
    // thread that was using it, and -1 then marks it as gone.
    shutdown(service->listenSocket, SHUT_RDWR);
    close(service->listenSocket);
    service->listenSocket = -1;
    return nullptr;
}
