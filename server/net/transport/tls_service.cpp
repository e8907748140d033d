#include "net/transport/tls_service.h"

#include "net/transport/accept_backoff.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"
#include "net/transport/listen_socket.h"
#include "net/transport/tls_connection.h"
#include "net/transport/tls_waiting_set.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// Connections accepted at most for one wake of the accept thread.
constexpr int ACCEPTS_PER_WAKE = 32;

TcpSslService* tlsService(NetworkService* service) {
    return reinterpret_cast<TcpSslService*>(service);
}

// Passes handed out beyond the free workers: a worker that ends a short pass (a byte read) takes
// the next at once instead of waiting for this thread's next poll over the whole set. One round
// of the pool, so that a ClientHello that comes meanwhile waits behind few.
constexpr int PASSES_QUEUED_AHEAD = TLS_HANDSHAKE_WORKERS;

// Ready connections go to the workers while some are free, and a round more, in the order the
// waiting set gives.
void startReadyPasses(TcpSslService* self, TlsWaitingSet* waiting) {
    if (self->passes->workerCount == 0) return;
    std::vector<WaitingConnection> ready;
    takeReadyConnections(waiting, handshakePassLoad(self->passes).freeWorkers + PASSES_QUEUED_AHEAD,
                         &ready);
    for (const WaitingConnection& connection : ready)
        queueHandshakePass(self->passes, connection);
}

// The connections whose pass waits for their peer again wait in the set again.
void rejoinWaitingSet(TcpSslService* self, TlsWaitingSet* waiting) {
    std::vector<WaitingConnection> returned;
    takeReturnedConnections(self->passes, &returned);
    for (const WaitingConnection& connection : returned)
        addWaitingConnection(waiting, connection);
}

void closeListener(TcpSslService* self) {
    if (self->listenContext.fd >= 0) {
        shutdown(self->listenContext.fd, SHUT_RDWR);
        mbedtls_net_free(&self->listenContext);
    }
    self->service.listenSocket = -1;
}

void tlsServiceCleanup(NetworkService* service) {
    TcpSslService* self = tlsService(service);
    if (!service->threadStarted) closeListener(self);
    freeTlsMaterial(&self->material);
}

void tlsServiceDestroy(NetworkService* service, int) {
    TcpSslService* self = tlsService(service);
    tlsServiceCleanup(service);
    if (self->passes->passEndedFd >= 0) close(self->passes->passEndedFd);
    delete self->passes;
    self->passes = nullptr;
}

} // namespace

int tlsNetBind(mbedtls_net_context* context, const char* host, const char* port, int protocol) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = protocol == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    if (!host) hints.ai_flags = AI_PASSIVE;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, port, &hints, &results) != 0) return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    int rc = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (const addrinfo* candidate = results; candidate; candidate = candidate->ai_next) {
        int fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                        candidate->ai_protocol);
        if (fd < 0) {
            rc = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!setListenOptions(fd, candidate->ai_family)) {
            close(fd);
            rc = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
            close(fd);
            rc = MBEDTLS_ERR_NET_BIND_FAILED;
            continue;
        }
        if (protocol == MBEDTLS_NET_PROTO_TCP && listen(fd, LISTEN_BACKLOG) != 0) {
            close(fd);
            rc = MBEDTLS_ERR_NET_LISTEN_FAILED;
            continue;
        }
        context->fd = fd;
        rc = 0;
        break;
    }
    freeaddrinfo(results);
    return rc;
}

NetworkService* newTcpSslService() {
    auto* self = static_cast<TcpSslService*>(calloc(1, sizeof(TcpSslService)));
    NetworkService* service = &self->service;
    *service = NetworkService{
        .onDestroy = tlsServiceDestroy,
        .init = tlsServiceInit,
        .start = genericServiceStart,
        .stop = genericServiceStop,
        .cleanup = tlsServiceCleanup,
        .threadEntry = acceptSslThread,
    };
    copyText(service->name, "TCP SSL Service");
    mbedtls_net_init(&self->listenContext);
    self->passes = new TlsHandshakePasses;
    self->passes->passEndedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return service;
}

bool tlsServiceInit(NetworkService* service, int32_t* port) {
    TcpSslService* self = tlsService(service);
    mbedtls_net_init(&self->listenContext);
    service->listenSocket = -1;
    if (self->passes->passEndedFd < 0) {
        int err = errno;
        logError("Error %d creating the SSL accept thread's wake descriptor, %s", err,
                 errorText(err));
        return false;
    }
    if (!prepareTlsMaterial(&self->material)) return false;
    int32_t sslPort = getIntProperty("SSLPort", 7574);
    std::optional<std::string> networkInterface = getProperty("NetworkInterface", nullptr);
    if (sslPort < 0 || sslPort > 65535) {
        logError("Error, SSLPort %d is not a port number (0 to 65535)", sslPort);
        return false;
    }

    char portText[16];
    const char* node = networkInterface ? networkInterface->c_str() : nullptr;
    addrinfo* results = nullptr;
    if (resolveListenAddresses(node, sslPort, portText, &results) != 0) return false;

    const addrinfo* first = firstIpv6Candidate(results);
    for (const addrinfo* candidate = first; candidate; candidate = candidate->ai_next) {
        char host[NI_MAXHOST], serviceText[NI_MAXSERV];
        int rc = getnameinfo(candidate->ai_addr, candidate->ai_addrlen, host, sizeof host,
                             serviceText, sizeof serviceText, NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            logError("Error -0x%04x calling getnameinfo for ssl, %s", unsigned(rc < 0 ? -rc : rc),
                     gai_strerror(rc));
            continue;
        }
        rc = tlsNetBind(&self->listenContext, host, serviceText, MBEDTLS_NET_PROTO_TCP);
        if (rc != 0) {
            TlsErrorText error = tlsErrorText(rc);
            logError("Error -0x%04x calling mbedtls_net_bind for ssl, %s", tlsCodeMagnitude(rc),
                     error.text);
            continue;
        }
        // The accept loop polls first; a client gone before accept must not block it.
        int fd = self->listenContext.fd;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            mbedtls_net_free(&self->listenContext);
            continue;
        }
        int listening = boundPort(fd); // port 0 lets the system choose
        *port = listening;
        service->listenSocket = fd;
        logInfo("Listening on %s at TCP SSL port %d %s", node ? host : "all network interfaces",
                listening, !node && candidate->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
        break;
    }
    freeaddrinfo(results);
    return service->listenSocket >= 0;
}

void logSslAcceptFailure(int) {
    TlsErrorText error = tlsErrorText(MBEDTLS_ERR_NET_ACCEPT_FAILED);
    logError("Error -x%04x accepting a new SSL socket, %s",
             tlsCodeMagnitude(MBEDTLS_ERR_NET_ACCEPT_FAILED), error.text);
}

// Accepts what the backlog holds, up to a few at a time: while clients that stall reconnect as
// fast as they are closed, a poll over the whole set for each accept would keep every new client
// long in the backlog.
void acceptWaitingConnections(TcpSslService* self, TlsWaitingSet* waiting, AcceptBackoff* backoff) {
    NetworkService* service = &self->service;
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
        // As it is now: a pass that has ended since the last accept leaves room.
        HandshakePassLoad load = handshakePassLoad(self->passes);
        if (!hasRoomForAccept(waiting, load.inPasses, load.freeWorkers,
                              std::chrono::steady_clock::now()))
            return;
        sockaddr_storage peer;
        int fd = acceptClient(service->listenSocket, &peer);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (!backOffAfterAcceptError(backoff, err, service)) logSslAcceptFailure(err);
            return;
        }
        acceptSucceeded(backoff);
        Connection* connection = newTcpSslConnection(service, &self->material, fd, false);
        if (!setClientNoDelay(connection)) continue;
        addAcceptedConnection(waiting, connection, fd, peer, load.inPasses,
                              std::chrono::steady_clock::now());
    }
}

// Accepted connections wait in a set watched by this thread for their peer, before the first
// pass of their handshake and between passes; only a ready one goes to a worker, so silent and
// stalling sockets hold up nobody. The workers live as long as this thread.
void* acceptSslThread(void* argument) {
    TcpSslService* self = tlsService(static_cast<NetworkService*>(argument));
    NetworkService* service = &self->service;
    AcceptBackoff backoff;
    backoff.logFailure = logSslAcceptFailure;
    TlsWaitingSet waiting{};
    while (!stopIsRequested(service)) {
        bool listenReady = false, woken = false;
        // Workers that could not start are started once threads can be had again.
        startHandshakeWorkers(self->passes);
        // At the bound, new clients wait in the backlog until a pass ends or one waiting has
        // waited long enough to be closed; without a worker no handshake could finish, so they
        // wait there too (the poll still wakes every second).
        HandshakePassLoad load = handshakePassLoad(self->passes);
        bool room = hasRoomForAccept(&waiting, load.inPasses, load.freeWorkers,
                                     std::chrono::steady_clock::now());
        int listening = self->passes->workerCount > 0 && room ? service->listenSocket : -1;
        int n =
            pollWaitingConnections(&waiting, listening, self->passes->passEndedFd,
                                   self->passes->workerCount > 0 && !room, &listenReady, &woken);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            logError("Error %d selecting server SSL socket, %s", err, errorText(err));
            break;
        }
        if (woken) rejoinWaitingSet(self, &waiting);
        closeExpiredConnections(&waiting);
        if (listenReady) acceptWaitingConnections(self, &waiting, &backoff);
        startReadyPasses(self, &waiting);
    }
    endHandshakeWorkers(self->passes);
    closeWaitingConnections(&waiting);
    closeListener(self);
    return nullptr;
}
