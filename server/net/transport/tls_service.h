// The TLS listener, "TCP SSL Service": listens on SSLPort (dual-stack unless NetworkInterface
// names an address) with the material of SSLCert, SSLCAFile and SSLCRLFile. A connection waits
// on the accept thread until its first bytes come, then its handshake runs on a thread of its
// own; both are bounded by the handshake deadline, so silent clients hold up neither the next
// client nor a stop.
#pragma once

#include "core/mutex.h"
#include "net/transport/network_service.h"
#include "net/transport/tls_material.h"

#include <condition_variable>
#include <mbedtls/net_sockets.h>

// Handshakes at most under way at once; a readable connection waits for a free slot.
constexpr int TLS_PENDING_HANDSHAKES = 64;

// The handshakes under way, waited for by stop.
struct HandshakeGate {
    Mutex mutex;
    std::condition_variable changed;
    int pending GUARDED_BY(mutex) = 0;
};

struct TcpSslService {
    NetworkService service;
    mbedtls_net_context listenContext;
    TlsServerMaterial material;
    HandshakeGate* handshakes; // freed by onDestroy
};

// A new, unlisted TcpSslService record.
NetworkService* newTcpSslService();

// init: prepares the material and listens; reports the bound port.
bool tlsServiceInit(NetworkService* service, int32_t* port);

// The accept loop, started by the generic start; closes the listening socket when it ends.
void* acceptSslThread(void* service);

// The library's bind with one change: an IPv6 socket also takes IPv4 clients (IPV6_V6ONLY 0;
// when that cannot be set the next address is tried). Resolves passive when `host` is null,
// sets SO_REUSEADDR, listens with LISTEN_BACKLOG for TCP, keeps the first address that works in
// context->fd; 0 or the library's error code.
int tlsNetBind(mbedtls_net_context* context, const char* host, const char* port, int protocol);
