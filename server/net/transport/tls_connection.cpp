#include "net/transport/tls_connection.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

TcpSslConnection* tls(Connection* connection) {
    return reinterpret_cast<TcpSslConnection*>(connection);
}

bool wantsIo(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// Waits, without the TLS lock, until the socket can do what the library asked for, at most
// `milliseconds`. A signal or a timeout simply lets the caller try again.
void waitForSocket(int socket, int rc, int milliseconds) {
    pollfd ready{socket, short(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&ready, 1, milliseconds);
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<long long>(left.count(), 0, 1000));
}

// A failed library call as the Connection contract reports it.
ssize_t failure(int rc) {
    errno = rc == MBEDTLS_ERR_NET_CONN_RESET ? ECONNRESET : EIO;
    return -1;
}

int sslSetNoDelay(Connection* connection) {
    int on = 1;
    return setsockopt(tls(connection)->net.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Close-notify is sent only if the socket takes it at once: the caller holds the client-list
// mutex, and a peer that reads nothing must not hold up the other clients. The descriptor stays
// open until release, like the plain TCP stream's.
void sslShutdown(Connection* connection) {
    TcpSslConnection* self = tls(connection);
    if (self->shutDown) return;
    self->shutDown = true;
    if (self->setUp) {
        MutexLock guard(*self->lock);
        mbedtls_ssl_close_notify(&self->ssl);
    }
    ::shutdown(self->net.fd, SHUT_RDWR);
}

int sslGetLocalAddress(Connection* connection, sockaddr* address, socklen_t* length) {
    return getsockname(tls(connection)->net.fd, address, length);
}

// An optional certificate that failed verification is logged once and then counts as none.
void judgePeerCertificate(TcpSslConnection* self) {
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&self->ssl);
    uint32_t flags = mbedtls_ssl_get_verify_result(&self->ssl);
    self->verifiedPeer = peer && flags == 0;
    if (!peer || flags == 0) return;
    char info[512];
    if (mbedtls_x509_crt_verify_info(info, sizeof info, "", flags) < 0) info[0] = '\0';
    std::string reasons = info;
    for (char& c : reasons)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!reasons.empty() && reasons.back() == ' ')
        reasons.pop_back();
    logWarning("Warning, a client certificate failed verification (%s); it is treated as absent",
               reasons.c_str());
}

// Sets the context up for the first pass; false after logging why.
bool setUpHandshake(TcpSslConnection* self) {
    int mode = getBoolPropertyOr("SSLUseClientCerts", "0") ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                           : MBEDTLS_SSL_VERIFY_OPTIONAL;
    if (mbedtls_net_set_nonblock(&self->net) != 0) {
        int err = errno;
        logError("Error %d making a client socket non-blocking, %s", err, errorText(err));
        return false;
    }
    MutexLock guard(*self->lock);
    int rc = mbedtls_ssl_setup(&self->ssl, tlsConfigInTurn(self->material));
    if (rc != 0) {
        TlsErrorText error = tlsErrorText(rc);
        logError("Error 0x%04x calling ssl_setup, %s", tlsCodeMagnitude(rc), error.text);
        return false;
    }
    self->setUp = true;
    // Per connection, not on the shared configuration: handshakes run side by side.
    mbedtls_ssl_set_hs_authmode(&self->ssl, mode);
    mbedtls_ssl_set_bio(&self->ssl, &self->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    return true;
}

// The connector's form: the passes on this thread, waiting for the socket between them.
int sslHandshake(Connection* connection) {
    TcpSslConnection* self = tls(connection);
    Clock::time_point deadline = self->handshakeDeadline;
    for (;;) {
        TlsHandshakePass pass = tlsHandshakePass(connection, nullptr);
        if (pass == TLS_PASS_DONE) return 1;
        if (pass == TLS_PASS_FAILED) return 0;
        if (stopIsRequested(self->service)) return 0;
        if (Clock::now() >= deadline) {
            logHandshakeTimeout();
            return 0;
        }
        waitForSocket(self->net.fd,
                      pass == TLS_PASS_WANTS_READ ? MBEDTLS_ERR_SSL_WANT_READ
                                                  : MBEDTLS_ERR_SSL_WANT_WRITE,
                      millisecondsUntil(deadline));
    }
}

ssize_t sslRead(Connection* connection, void* buffer, size_t length) {
    TcpSslConnection* self = tls(connection);
    for (;;) {
        int rc;
        {
            MutexLock guard(*self->lock);
            rc = mbedtls_ssl_read(&self->ssl, static_cast<unsigned char*>(buffer), length);
        }
        if (rc >= 0) return rc;
        if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
        if (!wantsIo(rc)) return failure(rc);
        waitForSocket(self->net.fd, rc, 1000);
    }
}

// A peer that takes nothing for the client send timeout fails the write with EAGAIN, as the
// plain stream's socket timeout does.
ssize_t sslWrite(Connection* connection, const void* buffer, size_t length) {
    TcpSslConnection* self = tls(connection);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(CLIENT_SEND_TIMEOUT_SECONDS);
    for (;;) {
        int rc;
        {
            MutexLock guard(*self->lock);
            rc = mbedtls_ssl_write(&self->ssl, static_cast<const unsigned char*>(buffer), length);
        }
        if (rc >= 0) return rc;
        if (!wantsIo(rc)) return failure(rc);
        if (Clock::now() >= deadline) {
            errno = EAGAIN;
            return -1;
        }
        waitForSocket(self->net.fd, rc, millisecondsUntil(deadline));
    }
}

void sslRelease(Connection* connection) {
    TcpSslConnection* self = tls(connection);
    if (!self->lock) return;
    mbedtls_ssl_free(&self->ssl);
    mbedtls_net_free(&self->net);
    delete self->lock;
    self->lock = nullptr;
}

char* sslDescribe(Connection* connection, char* buffer, size_t size) {
    TcpSslConnection* self = tls(connection);
    const char* kind = self->reverse ? "(Reverse TCP SSL" : "(TCP SSL";
    const mbedtls_x509_crt* peer =
        self->verifiedPeer ? mbedtls_ssl_get_peer_cert(&self->ssl) : nullptr;
    if (!peer) {
        copyText(buffer, size, (std::string(kind) + " with no Client Certificate)").c_str());
        return buffer;
    }
    std::string text = std::string(kind) + " with Client Certificate:";
    if (size < text.size() + 2) {
        copyText(buffer, size, text.c_str());
        return buffer;
    }
    char info[4096];
    size_t room = std::min(sizeof info, size - text.size() - 1);
    if (mbedtls_x509_crt_info(info, room, "", peer) < 0) info[room - 1] = '\0';
    for (char* c = info; *c; ++c)
        if (*c == '\t' || *c == '\n' || *c == '\r') *c = ' ';
    text += info;
    text += ')';
    copyText(buffer, size, text.c_str());
    return buffer;
}

} // namespace

Connection* newTcpSslConnection(NetworkService* service, TlsServerMaterial* material, int socket,
                                bool reverse) {
    auto* self = static_cast<TcpSslConnection*>(calloc(1, sizeof(TcpSslConnection)));
    self->connection = Connection{
        .setNoDelay = sslSetNoDelay,
        .shutdown = sslShutdown,
        .getLocalAddress = sslGetLocalAddress,
        .handshake = sslHandshake,
        .read = sslRead,
        .write = sslWrite,
        .release = sslRelease,
        .describe = sslDescribe,
        .tryWrite = nullptr, // a TLS record cannot be left half written
    };
    self->service = service;
    self->material = material;
    mbedtls_net_init(&self->net);
    self->net.fd = socket;
    boundClientUnsentBytes(socket);
    mbedtls_ssl_init(&self->ssl);
    self->lock = new Mutex;
    self->reverse = reverse;
    self->handshakeDeadline = Clock::now() + std::chrono::seconds(TLS_HANDSHAKE_SECONDS);
    return &self->connection;
}

Clock::time_point tlsHandshakeDeadline(Connection* connection) {
    return tls(connection)->handshakeDeadline;
}

TlsHandshakePass tlsHandshakePass(Connection* connection, bool* movedOn) {
    TcpSslConnection* self = tls(connection);
    if (movedOn) *movedOn = false;
    if (!self->setUp && !setUpHandshake(self)) return TLS_PASS_FAILED;
    int rc;
    {
        MutexLock guard(*self->lock);
        // `state` is a public field in mbedTLS 2.28 and private in 3.x: an upgrade must fail to
        // build here, not change what counts as moving on. A server's handshake starts by
        // waiting for the ClientHello; reaching that state reads nothing, so a first pass that
        // only reads part of the ClientHello has not moved it on.
        int before = std::max<int>(self->ssl.state, MBEDTLS_SSL_CLIENT_HELLO);
        rc = mbedtls_ssl_handshake(&self->ssl);
        if (movedOn) *movedOn = self->ssl.state != before;
    }
    if (rc == 0) {
        judgePeerCertificate(self);
        return TLS_PASS_DONE;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ) return TLS_PASS_WANTS_READ;
    if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) return TLS_PASS_WANTS_WRITE;
    TlsErrorText error = tlsErrorText(rc);
    logConnectError("Error -0x%04x during SSL handshake, %s", tlsCodeMagnitude(rc), error.text);
    return TLS_PASS_FAILED;
}

void logHandshakeTimeout() {
    logConnectError("Error, SSL handshake did not finish within %d seconds", TLS_HANDSHAKE_SECONDS);
}
