// The 90-byte datagrams spoken with the rendezvous server and with a punched peer, their
// Blowfish-CFB64 cipher and the X25519 key agreement that gives the announcement key.
//
// Announcement ids are big-endian; ports and IPv4 addresses stand in network order as in a
// socket address; keys are 32-byte big-endian numbers. Unnamed bytes are sent as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mbedtls/blowfish.h>
#include <mbedtls/ecp.h>
#include <netinet/in.h>

constexpr size_t RV_DATAGRAM_SIZE = 90;
constexpr size_t RV_KEY_SIZE = 32;
constexpr size_t RV_SERIAL_FIELD_SIZE = 37;

enum RendezvousType : uint8_t {
    RV_HELLO = 1,
    RV_HELLO_REPLY = 2,
    RV_ANNOUNCE = 3,
    RV_ANNOUNCE_REPLY = 4,
    RV_KEEPALIVE = 5,
    RV_PEER_REQUEST = 7,
    RV_PUNCH = 8,
    RV_PUNCH_REPLY = 9,
    RV_KEEPALIVE_ACK = 10,
    RV_PUNCH_ACK = 11,
    RV_NOTICE = 12,
};

// Field offsets of the received types.
constexpr size_t RV_ID_AT = 1;            // announcement id, every type that carries one
constexpr size_t RV_SERVER_KEY_AT = 5;    // RV_HELLO_REPLY
constexpr size_t RV_STATUS_AT = 9;        // RV_ANNOUNCE_REPLY; 0 refused
constexpr size_t RV_REQUEST_KEY_AT = 5;   // RV_PEER_REQUEST: the peer's announcement key
constexpr size_t RV_ENDPOINT1_AT = 37;    // RV_PEER_REQUEST: port (2) then IPv4 (4)
constexpr size_t RV_ENDPOINT2_AT = 43;    // RV_PEER_REQUEST
constexpr size_t RV_RELAY_ID_AT = 5;      // RV_PUNCH, RV_PUNCH_REPLY
constexpr size_t RV_PUNCH_KEY_AT = 21;    // RV_PUNCH
constexpr size_t RV_PUNCH_SERIAL_AT = 53; // RV_PUNCH
constexpr size_t RV_REPLY_SERIAL_AT = 21; // RV_PUNCH_REPLY: the echoed serial field
constexpr size_t RV_REPLY_KEY_AT = 58;    // RV_PUNCH_REPLY

uint32_t rvAnnouncementId(const uint8_t* datagram);
// The endpoint at `offset` of an RV_PEER_REQUEST as an IPv4 socket address.
sockaddr_in rvEndpoint(const uint8_t* datagram, size_t offset);

// Each builder zeroes the 90 bytes and fills the named fields.
void rvBuildHello(uint8_t* datagram, const uint8_t* publicKey);
void rvBuildAnnounce(uint8_t* datagram, uint32_t announcementId, const uint8_t* relayId,
                     const uint8_t* pin, const sockaddr_in& local);
void rvBuildKeepalive(uint8_t* datagram, uint32_t announcementId);
// `serial` is cut to 36 characters and zero-terminated.
void rvBuildPunch(uint8_t* datagram, uint32_t announcementId, const uint8_t* relayId,
                  const uint8_t* ownKey, const char* serial);
void rvBuildPunchReply(uint8_t* datagram, uint32_t announcementId, const uint8_t* relayId,
                       const uint8_t* peerSerial, const uint8_t* ownKey);
void rvBuildPunchAck(uint8_t* datagram, uint32_t announcementId);

// A Blowfish context keyed with one 32-byte announcement key, kept while that key is in use:
// keying costs far more than a datagram.
struct RendezvousCipher {
    mbedtls_blowfish_context context;
    uint8_t key[RV_KEY_SIZE];
    bool keyed;
};

void rendezvousCipherInit(RendezvousCipher* cipher);
// Keys the context with `key` unless it holds that key already.
void rendezvousCipherUse(RendezvousCipher* cipher, const uint8_t* key);
// Wipes the key; the context is unkeyed again, ready for rendezvousCipherUse.
void rendezvousCipherFree(RendezvousCipher* cipher);

// Blowfish-CFB64 over the 90 bytes with the protocol's fixed IV, fresh for each datagram. The
// keyed context is only read, so threads may share one.
void rendezvousEncrypt(const RendezvousCipher* cipher, const uint8_t* plain, uint8_t* out);
void rendezvousDecrypt(const RendezvousCipher* cipher, const uint8_t* in, uint8_t* plain);

using RandomFunction = int (*)(void* state, unsigned char* output, size_t length);

// One announcement run's X25519 key pair.
struct RelayKeyPair {
    mbedtls_ecp_group group;
    mbedtls_mpi secret;
    mbedtls_ecp_point publicPoint;
};

enum RelayKeyStep { RELAY_KEY_GROUP = 1, RELAY_KEY_GENERATE, RELAY_KEY_WRITE };

// Makes the pair and writes its public key (32 bytes big-endian). 0, or the library's code
// with `failedStep` telling which step failed. Free the pair in either case.
int relayKeyPairMake(RelayKeyPair* pair, RandomFunction random, void* state, uint8_t* publicKey,
                     RelayKeyStep* failedStep);
// The announcement key (32 bytes big-endian) agreed with `peerPublic`. 0 or the library's code.
int relayKeyAgree(RelayKeyPair* pair, const uint8_t* peerPublic, RandomFunction random, void* state,
                  uint8_t* sharedKey);
void relayKeyPairFree(RelayKeyPair* pair);
