/*
 * Takes one client from its accepted socket to the final close. frontConnectionNew wraps the
 * socket in a record, handshakePass is called again and again until it reports done or failed, and
 * connectionThread then connects the backend, runs the relay and ends the connection. Sockets and
 * buffers are stored in the record as soon as they exist, so the steps in between simply return on
 * failure. frontConnectionEnd releases whatever was reached, and must run once per record because
 * it also gives back the connection count.
 */
#include "front/front_connection.h"

#include "core/text.h"
#include "front/endpoint.h"
#include "front/front_log.h"
#include "front/front_settings.h"
#include "front/front_state.h"
#include "front/monotonic.h"
#include "front/relay.h"
#include "front/tls_context.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 15000;

// The backend's address for this client; false ends the connection (after logging, where the
// reason is worth a line).
bool backendAddress(FrontConnection* c, sockaddr_in* address) {
    const char* backend = frontSettings.backend;
    if (!strncmp(backend, "local:", 6)) {
        int port = parsePort(backend + 6);
        // The backend is the address the client itself connected to, with only the port replaced.
        // With "local:8080", a client that came in on port 443 is passed to port 8080 of the same
        // IP.
        socklen_t length = sizeof *address;
        if (port < 0 ||
            getsockname(c->clientSocket, reinterpret_cast<sockaddr*>(address), &length) != 0 ||
            address->sin_family != AF_INET)
            return false;
        address->sin_port = htons(uint16_t(port));
        return true;
    }
    // Resolved for each connection, so a changed interface address is picked up without a restart.
    if (endpointResolve(backend, address) != 0) {
        logLine("backend %s: cannot resolve (interface without an IPv4 address?)", backend);
        return false;
    }
    return true;
}

// Waits for a non-blocking connect; returns 0 or the error text's errno (-1 for the timeout).
int connectWait(int fd) {
    long long start = monotonicMs();
    for (;;) {
        // Worked out again on each round, so signals can't extend the wait: after an interruption
        // at 4000 ms, poll gets the remaining 11000.
        long long left = kConnectTimeoutMs - (monotonicMs() - start);
        if (left <= 0) return -1;
        pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return -1;
        // Readiness only says that the connect has ended. SO_ERROR tells how: 0 for success,
        // otherwise the errno of the failure.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno;
        return pending;
    }
}

bool connectBackend(FrontConnection* c) {
    sockaddr_in address;
    if (!backendAddress(c, &address)) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine("%s: backend %s: %s", c->peerText, frontSettings.backend, errorText(errno));
        return false;
    }
    // Stored before the steps that can fail, so that frontConnectionEnd closes it after any return
    // below.
    c->backendSocket = fd;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (frontSettings.transparent) {
        // Must come before the bind, which would otherwise be refused because the client's address
        // doesn't belong to this machine.
        if (setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) {
            logLine("IP_TRANSPARENT: %s (need CAP_NET_ADMIN; set transparent = 0 to disable)",
                    errorText(errno));
            return false;
        }
        sockaddr_in from = c->clientAddress;
        // Port 0 lets the kernel choose the source port; the backend sees the client's IP but not
        // its port.
        from.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            logLine("bind to client address: %s", errorText(errno));
            return false;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) {
        logLine("connect %s: %s", frontSettings.backend, errorText(errno));
        return false;
    }
    int error = connectWait(fd);
    if (error == 0) return true;
    logLine("%s: backend %s: %s", c->peerText, frontSettings.backend,
            error < 0 ? "connect timed out" : errorText(error));
    return false;
}

void relayToBackend(FrontConnection* c) {
    if (!connectBackend(c)) return;
    // Allocated only once the backend is connected, so an unreachable one doesn't cost 128 KiB per
    // client. If just one allocation succeeds, frontConnectionEnd frees it.
    c->toBackend = static_cast<uint8_t*>(malloc(kRelayBufferSize));
    c->toClient = static_cast<uint8_t*>(malloc(kRelayBufferSize));
    if (!c->toBackend || !c->toClient) return;
    relayRun(c);
}

} // namespace

FrontConnection* frontConnectionNew(int clientSocket, const sockaddr_in& clientAddress) {
    // The zeroed record carries meaning: a null tls makes the first handshake pass create the
    // session, and null buffers are harmless to free. On nullptr the client socket has not been
    // closed and is still the caller's.
    auto* c = static_cast<FrontConnection*>(calloc(1, sizeof(FrontConnection)));
    if (!c) return nullptr;
    c->clientSocket = clientSocket;
    // Zero is a valid descriptor, so "not connected" needs its own value.
    c->backendSocket = -1;
    c->clientAddress = clientAddress;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &clientAddress.sin_addr, host, sizeof host);
    snprintf(c->peerText, sizeof c->peerText, "%s:%u", host, ntohs(clientAddress.sin_port));
    c->acceptedMs = monotonicMs();
    return c;
}

void frontConnectionEnd(FrontConnection* c) {
    if (c->tls) {
        // OpenSSL's error queue belongs to the thread, so it is emptied before and after to keep
        // one connection's errors out of the next. The shutdown writes its close-notify through
        // clientSocket and therefore precedes the close; it is called once, without waiting for
        // the peer's answer.
        ERR_clear_error();
        SSL_shutdown(c->tls);
        SSL_free(c->tls);
        ERR_clear_error();
    }
    if (c->backendSocket >= 0) close(c->backendSocket);
    close(c->clientSocket);
    free(c->toBackend);
    free(c->toClient);
    free(c);
    connectionCountGive();
}

HandshakePass handshakePass(FrontConnection* c) {
    if (!c->tls) {
        c->tls = tlsSessionNew();
        if (!c->tls || SSL_set_fd(c->tls, c->clientSocket) != 1) return PASS_FAILED;
        SSL_set_accept_state(c->tls);
    }
    // SSL_get_error also looks at the thread's error queue, so an old entry could be mistaken for
    // a failure of this call. The zeroed errno lets the code below tell a socket error from a
    // plain end of the connection.
    ERR_clear_error();
    errno = 0;
    int result = SSL_accept(c->tls);
    if (result == 1) {
        logLine("%s: %s %s, handshake %d ms%s", c->peerText, SSL_get_version(c->tls),
                SSL_get_cipher_name(c->tls), int(monotonicMs() - c->acceptedMs),
                frontSettings.ca[0] ? " (client certificate verified)" : "");
        return PASS_DONE;
    }
    int error = SSL_get_error(c->tls, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // The deadline is tested only when the handshake would wait, so a silent peer is dropped
        // only if the caller makes another pass. A client accepted at 1000 ms fails from 16000 ms
        // on.
        if (monotonicMs() >= c->acceptedMs + kHandshakeTimeoutMs) {
            logLine("%s: handshake timed out", c->peerText);
            return PASS_FAILED;
        }
        c->handshakeWant = error == SSL_ERROR_WANT_READ ? TLS_WANT_READ : TLS_WANT_WRITE;
        return PASS_WANTS_PEER;
    }
    // Saved at once, since the calls made for logging may change errno.
    int savedErrno = errno;
    if (error == SSL_ERROR_SSL)
        logLine("%s: handshake failed: %s", c->peerText, sslErrorText());
    else if (error == SSL_ERROR_SYSCALL && savedErrno != 0)
        logLine("%s: handshake: %s", c->peerText, errorText(savedErrno));
    else
        logLine("%s: handshake: connection closed", c->peerText);
    return PASS_FAILED;
}

// The thread owns the record from here on and ends it whether or not the backend could be reached,
// so whoever started the thread must not touch the record afterwards.
void* connectionThread(void* connection) {
    auto* c = static_cast<FrontConnection*>(connection);
    relayToBackend(c);
    frontConnectionEnd(c);
    return nullptr;
}
