/*
 * Adapts a relay packet link to the server's generic Connection interface through two tables of
 * functions, one plain and one running mbedTLS as server. Plain calls go straight to the link; TLS
 * calls go through mbedTLS, which comes back to the same link through the two transport callbacks.
 * The handshake comes before TLS reads and writes, and shutdown before release, because shutdown
 * joins the link's service thread and release frees the link. Release does not free the
 * RelayConnection record itself.
 */
#include "relay/relay_connection.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"
#include "relay/relay_timing.h"
#include "relay/rendezvous_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <new>

namespace {

// The cast holds only while `connection` is the first member of RelayConnection.
RelayConnection* relay(Connection* connection) {
    return reinterpret_cast<RelayConnection*>(connection);
}

int relaySetNoDelay(Connection*) {
    return 0;
}

void relayShutdown(Connection* connection) {
    relayLinkShutdown(relay(connection)->link);
}

// The caller must offer room for a whole sockaddr_storage, even for an IPv4 address; a buffer
// sized for sockaddr_in gets EINVAL.
int relayGetLocalAddress(Connection* connection, sockaddr* address, socklen_t* length) {
    if (*length < socklen_t(sizeof(sockaddr_storage))) {
        errno = EINVAL;
        return -1;
    }
    memcpy(address, &relay(connection)->link->localAddress, sizeof(sockaddr_storage));
    *length = sizeof(sockaddr_storage);
    return 0;
}

int plainHandshake(Connection*) {
    return 1;
}

ssize_t plainRead(Connection* connection, void* buffer, size_t length) {
    return relayLinkRead(relay(connection)->link, buffer, length);
}

ssize_t plainWrite(Connection* connection, const void* buffer, size_t length) {
    return relayLinkWrite(relay(connection)->link, buffer, length);
}

// Clearing the pointer makes a second release do nothing.
void plainRelease(Connection* connection) {
    RelayConnection* self = relay(connection);
    if (!self->link) return;
    relayLinkFree(self->link);
    self->link = nullptr;
}

char* plainDescribe(Connection*, char* buffer, size_t size) {
    copyText(buffer, size, "(Skylatch)");
    return buffer;
}

// Translates link results for mbedTLS. The -2 can only come while handshakeDeadlineMs is set;
// afterwards the deadline is -1 and the read blocks until a packet or end of stream, which is
// passed on as 0.
int relayTlsReceive(void* context, unsigned char* buffer, size_t length) {
    auto* self = static_cast<RelayConnection*>(context);
    ssize_t n = relayLinkRead(self->link, buffer, length, self->handshakeDeadlineMs);
    if (n == -2) return MBEDTLS_ERR_SSL_TIMEOUT;
    if (n < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    return int(n);
}

int relayTlsSend(void* context, const unsigned char* bytes, size_t length) {
    auto* self = static_cast<RelayConnection*>(context);
    ssize_t n = relayLinkWrite(self->link, bytes, length);
    if (n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    return int(n);
}

bool retry(int rc) {
    return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE;
}

// Returns 1 on success and 0 on failure, and frees nothing itself: tlsSet is already true, so
// tlsRelease frees the context even after a failed setup.
int tlsHandshake(Connection* connection) {
    RelayConnection* self = relay(connection);
    mbedtls_ssl_init(&self->tls);
    self->tlsSet = true;
    // Read at each handshake. With VERIFY_OPTIONAL a client without a certificate, or with one
    // that fails verification, still completes the handshake.
    bool required = getProperty("SSLUseClientCerts", "0").value_or("") == "1";
    mbedtls_ssl_conf_authmode(self->tlsConfig,
                              required ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_OPTIONAL);
    char text[255];
    int rc = mbedtls_ssl_setup(&self->tls, self->tlsConfig);
    if (rc != 0) {
        mbedtls_strerror(rc, text, sizeof text);
        logError("Error 0x%04x calling ssl_setup, %s", unsigned(-rc), text);
        return 0;
    }
    // mbedTLS keeps `self` as the callback context, so the record must stay at this address until
    // release.
    mbedtls_ssl_set_bio(&self->tls, self, relayTlsSend, relayTlsReceive, nullptr);
    // A peer that connects and then says nothing must not hold the rendezvous client.
    self->handshakeDeadlineMs = relayMonotonicMs() + relayTiming.handshakeDeadlineMs;
    // The deadline is absolute, so it bounds the whole handshake and not each read. A timeout is
    // not a retry code and ends the loop.
    do
        rc = mbedtls_ssl_handshake(&self->tls);
    while (retry(rc));
    // Without this reset, later reads would fail once the handshake's deadline had passed.
    self->handshakeDeadlineMs = -1;
    if (rc != 0) {
        mbedtls_strerror(rc, text, sizeof text);
        logConnectError("Error -0x%04x during SSL handshake, %s", unsigned(-rc), text);
        return 0;
    }
    return 1;
}

// A close notification becomes 0, like the end of a plain link. Other failures return the negative
// mbedTLS code itself, not -1, with errno set to EPROTO.
ssize_t tlsRead(Connection* connection, void* buffer, size_t length) {
    int rc;
    do
        rc = mbedtls_ssl_read(&relay(connection)->tls, static_cast<unsigned char*>(buffer), length);
    while (retry(rc));
    if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (rc < 0) errno = EPROTO;
    return rc;
}

// The count may be below `length`, since mbedTLS writes at most one record per call. A retry must
// repeat the same arguments, as this loop does.
ssize_t tlsWrite(Connection* connection, const void* buffer, size_t length) {
    int rc;
    do
        rc = mbedtls_ssl_write(&relay(connection)->tls, static_cast<const unsigned char*>(buffer),
                               length);
    while (retry(rc));
    if (rc < 0) errno = EPIPE;
    return rc;
}

void tlsRelease(Connection* connection) {
    RelayConnection* self = relay(connection);
    if (self->tlsSet) mbedtls_ssl_free(&self->tls);
    self->tlsSet = false;
    plainRelease(connection);
}

char* tlsDescribe(Connection* connection, char* buffer, size_t size) {
    const mbedtls_x509_crt* certificate = mbedtls_ssl_get_peer_cert(&relay(connection)->tls);
    if (!certificate) {
        copyText(buffer, size, "(Skylatch SSL with no Client Certificate)");
        return buffer;
    }
    copyText(buffer, size, "(Skylatch SSL with Client Certificate:");
    size_t used = strlen(buffer);
    // One byte is held back for the closing bracket. With size 64 the prefix takes 38, so the
    // certificate text gets 25 including its terminator, and the bracket still fits. Text that
    // does not fit gives a negative result and is cut back to the prefix.
    if (used + 2 < size) {
        int n = mbedtls_x509_crt_info(buffer + used, size - used - 1, "", certificate);
        if (n < 0) buffer[used] = '\0';
        for (char* p = buffer + used; *p; ++p)
            if (*p == '\t' || *p == '\n' || *p == '\r') *p = ' ';
    }
    used = strlen(buffer);
    if (used + 1 < size) {
        buffer[used] = ')';
        buffer[used + 1] = '\0';
    } else if (size >= 2) {
        // The buffer is full, so the bracket replaces the last character before the terminator.
        buffer[size - 2] = ')';
    }
    return buffer;
}

// A relay link is a datagram stream: neither kind has a non-blocking partial write.
constexpr Connection relayTlsKind = {
    .setNoDelay = relaySetNoDelay,
    .shutdown = relayShutdown,
    .getLocalAddress = relayGetLocalAddress,
    .handshake = tlsHandshake,
    .read = tlsRead,
    .write = tlsWrite,
    .release = tlsRelease,
    .describe = tlsDescribe,
    .tryWrite = nullptr,
};

constexpr Connection relayPlainKind = {
    .setNoDelay = relaySetNoDelay,
    .shutdown = relayShutdown,
    .getLocalAddress = relayGetLocalAddress,
    .handshake = plainHandshake,
    .read = plainRead,
    .write = plainWrite,
    .release = plainRelease,
    .describe = plainDescribe,
    .tryWrite = nullptr,
};

} // namespace

// Zeroed memory leaves tlsSet false, so release is valid before any handshake. On null the link
// still belongs to the caller.
Connection* newRelayConnection(RelayPeerLink* link, mbedtls_ssl_config* tlsConfig) {
    auto* self = static_cast<RelayConnection*>(calloc(1, sizeof(RelayConnection)));
    if (!self) return nullptr;
    self->connection = tlsConfig ? relayTlsKind : relayPlainKind;
    self->tlsConfig = tlsConfig;
    self->link = link;
    self->handshakeDeadlineMs = -1;
    return &self->connection;
}
