// RelayService, the third entry of serviceList: the server's relay id and pin, the relay's
// random generator, the TLS material of relay connections (TLS form), and the rendezvous
// client while the relay runs (Skylatch "1").
//
// start and stop run with the serviceList mutex held, so they never overlap; stop joins the
// rendezvous client's main thread, which never takes that mutex.
#pragma once

#include "net/transport/network_service.h"
#include "net/transport/tls_material.h"
#include "relay/rendezvous_client.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

struct RelayService {
    NetworkService service;
    uint8_t relayId[16];
    uint8_t pin[4];
    RendezvousClient* rendezvousClient; // null while stopped
    bool tls;
    mbedtls_entropy_context entropy; // the relay random generator: pin draws, X25519 pairs
    mbedtls_ctr_drbg_context drbg;
    bool randomPrepared;
    TlsServerMaterial material; // TLS form only: the TLS listener's material
};

// "Skylatch SSL Service" with TLS, else "Skylatch Service"; allocated with calloc.
NetworkService* newRelayService(bool tls);

// The rendezvous client's new-peer callback: connects the link on the punched socket, makes
// the relay connection of the owner's form, handshakes and hands it to addConnection.
void relayNewPeer(int socket, const sockaddr_storage* peerAddress,
                  const sockaddr_storage* localAddress, const uint8_t* peerRelayId, uint8_t role,
                  void* owner, const std::atomic<uint8_t>* abort);
