// The remote peer's side of the reliable link, on its punched socket: its own ENet host (one
// peer, one channel) and, for the TLS form, a TLS client over the same packets.
#pragma once

#include <cstdint>
#include <enet/enet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <string>
#include <vector>

using Packet = std::vector<uint8_t>;

class LinkPeer {
  public:
    explicit LinkPeer(int socket); // takes the socket over
    ~LinkPeer();
    // Client side of the daemon's Server Mode: waits for the daemon's connect.
    bool acceptConnect(int ms);
    // Connects to the daemon (the daemon in Client Mode).
    bool connectTo(const sockaddr_in& daemon, int ms);
    bool send(const Packet& bytes);
    // The next received packet within `ms`; false on timeout or disconnect.
    bool receive(Packet& out, int ms);
    bool disconnected(int ms);
    // The largest datagram the daemon sent us.
    size_t largestDatagram() const { return largest; }
    uint32_t peerMtu() const { return peer ? peer->mtu : 0; }

    // TLS client over the packets; `certFile`/`keyFile` empty for no client certificate.
    bool tlsHandshake(const std::string& certFile = "", const std::string& keyFile = "");
    bool tlsWrite(const Packet& bytes);
    bool tlsReadExactly(uint8_t* out, size_t length, int ms);

    // Whole frames: 8-byte header, then the message (raw; LZ4 when marked compressed).
    bool sendFrame(const Packet& message);
    bool receiveFrame(Packet& message, int ms);

    size_t largest = 0;

  private:
    bool service(ENetEvent& event, int ms);
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    std::vector<Packet> pending;
    size_t pendingOffset = 0;
    bool tls = false;
    int tlsDeadlineMs = 5000;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    static int bioSend(void* self, const unsigned char* bytes, size_t length);
    static int bioReceive(void* self, unsigned char* bytes, size_t length);
};
