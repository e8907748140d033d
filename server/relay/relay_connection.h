// The relay's Connection kind on a RelayPeerLink: a stream read is a read of the received
// packets, a stream write one reliable packet. The TLS form runs a TLS server over the same
// packet calls; its handshake has a deadline so that a silent peer cannot hold the relay.
#pragma once

#include "net/transport/connection.h"
#include "relay/relay_peer_link.h"

#include <mbedtls/ssl.h>

struct RelayConnection {
    Connection connection;
    mbedtls_ssl_config* tlsConfig; // TLS form only: the relay service's shared configuration
    RelayPeerLink* link;           // owned
    mbedtls_ssl_context tls;       // TLS form, from handshake to release
    bool tlsSet;
    int64_t handshakeDeadlineMs; // monotonic; -1 outside the handshake
};

// Wraps a connected link; `tlsConfig` null gives the plain form. The connection owns the link.
Connection* newRelayConnection(RelayPeerLink* link, mbedtls_ssl_config* tlsConfig);
