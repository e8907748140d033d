// The TLS stream, "TcpSslConnection": the daemon takes the server role, on accepted sockets
// and on the ones it connects itself (reverse connections); the two differ only in `describe`.
//
// One TLS context is never used by two threads at once: every library call on it runs under
// the connection's own mutex, the socket is non-blocking, and waits for the socket happen in
// poll() with that mutex released, so the receive thread never holds up the transmit thread.
#pragma once

#include "core/mutex.h"
#include "net/transport/connection.h"
#include "net/transport/network_service.h"
#include "net/transport/tls_material.h"

#include <chrono>
#include <mbedtls/net_sockets.h>

// Seconds a handshake may last, counted from accept (or connect), before the connection is
// given up.
constexpr int TLS_HANDSHAKE_SECONDS = 10;

struct TcpSslConnection {
    Connection connection;
    NetworkService* service;     // owner; a stop request ends a handshake under way
    TlsServerMaterial* material; // the service's; the handshake uses its configuration
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    Mutex* lock; // around every mbedtls_ssl_* call on `ssl`
    std::chrono::steady_clock::time_point handshakeDeadline; // TLS_HANDSHAKE_SECONDS from wrapping
    bool reverse;                                            // describe as a reverse connection
    bool setUp;                                              // ssl is set up with the configuration
    bool verifiedPeer; // the peer sent a certificate that passed verification
    bool shutDown;
};

// Wraps a connected socket (owned from then on; closed by release). The handshake reads
// SSLUseClientCerts: exactly "1" requires a client certificate, anything else makes it
// optional, and an optional certificate that fails verification counts as none.
Connection* newTcpSslConnection(NetworkService* service, TlsServerMaterial* material, int socket,
                                bool reverse);

enum TlsHandshakePass {
    TLS_PASS_DONE,
    TLS_PASS_WANTS_READ,  // the socket must become readable before the next pass
    TLS_PASS_WANTS_WRITE, // writable
    TLS_PASS_FAILED,      // logged
};

// One pass of the handshake of a connection made by newTcpSslConnection, never waiting: it runs
// until the handshake is done, fails or waits for the socket. The first pass sets the context
// up (SSLUseClientCerts read then). `movedOn`, unless null, tells whether the pass took the
// handshake to a new state, rather than only reading bytes into a message not yet complete. The
// `handshake` operation runs the passes on its own thread.
TlsHandshakePass tlsHandshakePass(Connection* connection, bool* movedOn);

// When the handshake of a connection made by newTcpSslConnection must have finished.
std::chrono::steady_clock::time_point tlsHandshakeDeadline(Connection* connection);

// Logs a handshake given up at its deadline.
void logHandshakeTimeout();
