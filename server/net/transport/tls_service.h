// The TLS listener, "TCP SSL Service": listens on SSLPort (dual-stack unless NetworkInterface
// names an address) with the material of SSLCert, SSLCAFile and SSLCRLFile. A handshake runs in
// passes on the accept thread's pool of workers; between passes the connection waits for its
// peer on the accept thread, without a worker. The whole handshake is bounded by its deadline,
// so stalling clients hold up neither the next client nor a stop.
#pragma once

#include "net/transport/network_service.h"
#include "net/transport/tls_handshake_passes.h"
#include "net/transport/tls_material.h"

#include <mbedtls/net_sockets.h>

struct TcpSslService {
    NetworkService service;
    mbedtls_net_context listenContext;
    TlsServerMaterial material;
    TlsHandshakePasses* passes; // freed by onDestroy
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
