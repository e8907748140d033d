// The TLS listener, "TCP SSL Service": listens on SSLPort (dual-stack unless NetworkInterface
// names an address) with the material of SSLCert, SSLCAFile and SSLCRLFile. A handshake runs in
// passes, each on a thread of its own that holds a handshake slot while it runs; between passes
// the connection waits for its peer on the accept thread, without a slot. The whole handshake is
// bounded by its deadline, so stalling clients hold up neither the next client nor a stop.
#pragma once

#include "core/mutex.h"
#include "net/transport/network_service.h"
#include "net/transport/tls_material.h"
#include "net/transport/tls_waiting_set.h"

#include <condition_variable>
#include <mbedtls/net_sockets.h>
#include <vector>

// Handshake passes at most running at once; a ready connection waits for a free slot.
constexpr int TLS_PENDING_HANDSHAKES = 64;

// The passes running, waited for by stop, and the connections they hand back.
struct HandshakeGate {
    Mutex mutex;
    std::condition_variable changed;
    int pending GUARDED_BY(mutex) = 0;
    // Their pass waits for the peer again: for the accept thread's waiting set.
    std::vector<WaitingConnection> returned GUARDED_BY(mutex);
    int wakeSocket = -1; // eventfd the accept thread polls: a pass ended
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
