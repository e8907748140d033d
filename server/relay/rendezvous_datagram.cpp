/*
 * Builds and reads the fixed-size rendezvous datagrams, enciphers them and performs the key
 * agreement behind their keys. The builders write plaintext, which rendezvousEncrypt turns into a
 * datagram of the same length once rendezvousCipherUse has set a key. Keys come from
 * relayKeyPairMake and relayKeyAgree, which convert between the library's numbers and 32
 * big-endian bytes. Cipher contexts must be initialised before use, and key pairs freed even when
 * making them failed.
 */
#include "relay/rendezvous_datagram.h"

#include <cstring>
#include <mbedtls/blowfish.h>
#include <mbedtls/ecdh.h>

namespace {

// One Blowfish block long. Both ends must use the same bytes, or the first block deciphers
// wrongly.
const uint8_t fixedIv[8] = {0x5e, 0x2a, 0x94, 0xc1, 0x3b, 0xd8, 0xf0, 0x6e};

// 0x01020304 is written as 01 02 03 04, whatever the host's byte order.
void putBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Clears a datagram and writes its type and announcement id: the head of all but the hello.
void startDatagram(uint8_t* d, uint8_t type, uint32_t announcementId) {
    memset(d, 0, RV_DATAGRAM_SIZE);
    d[0] = type;
    putBigEndian32(d + RV_ID_AT, announcementId);
}

void blowfish(const RendezvousCipher* cipher, int mode, const uint8_t* input, uint8_t* output) {
    // The library advances the IV it is given, so every datagram starts from a fresh copy. It
    // only reads the context, whatever its signature says.
    uint8_t iv[8];
    memcpy(iv, fixedIv, sizeof iv);
    // The position within the current cipher block, 0 at the start of a datagram. CFB needs no
    // padding: 90 bytes are 11 blocks of 8 and 2 bytes more.
    size_t offset = 0;
    mbedtls_blowfish_crypt_cfb64(const_cast<mbedtls_blowfish_context*>(&cipher->context), mode,
                                 RV_DATAGRAM_SIZE, &offset, iv, input, output);
}

} // namespace

uint32_t rvAnnouncementId(const uint8_t* d) {
    // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
    // more would shift into the sign bit.
    return uint32_t(d[RV_ID_AT]) << 24 | uint32_t(d[RV_ID_AT + 1]) << 16 |
           uint32_t(d[RV_ID_AT + 2]) << 8 | d[RV_ID_AT + 3];
}

// Copied bytewise since the offsets need not be aligned, and left in network order. At offset 37
// the port is bytes 37 and 38, the address bytes 39 to 42.
sockaddr_in rvEndpoint(const uint8_t* d, size_t offset) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    memcpy(&address.sin_port, d + offset, 2);
    memcpy(&address.sin_addr.s_addr, d + offset + 2, 4);
    return address;
}

void rvBuildHello(uint8_t* d, const uint8_t* publicKey) {
    memset(d, 0, RV_DATAGRAM_SIZE);
    d[0] = RV_HELLO;
    memcpy(d + 5, publicKey, RV_KEY_SIZE);
}

// Bytes 5 to 20 hold the relay id, 21 to 24 the pin, 30 and 31 the local port and 32 to 35 the
// local address; 25 to 28 stay 0.
void rvBuildAnnounce(uint8_t* d, uint32_t announcementId, const uint8_t* relayId,
                     const uint8_t* pin, const sockaddr_in& local) {
    startDatagram(d, RV_ANNOUNCE, announcementId);
    memcpy(d + 5, relayId, 16);
    memcpy(d + 21, pin, 4);
    d[29] = 1;
    memcpy(d + 30, &local.sin_port, 2);
    memcpy(d + 32, &local.sin_addr.s_addr, 4);
}

void rvBuildKeepalive(uint8_t* d, uint32_t announcementId) {
    startDatagram(d, RV_KEEPALIVE, announcementId);
}

void rvBuildPunch(uint8_t* d, uint32_t announcementId, const uint8_t* relayId,
                  const uint8_t* ownKey, const char* serial) {
    startDatagram(d, RV_PUNCH, announcementId);
    memcpy(d + RV_RELAY_ID_AT, relayId, 16);
    memcpy(d + RV_PUNCH_KEY_AT, ownKey, RV_KEY_SIZE);
    // Copying at most 36 characters leaves the field's last byte 0 from the clearing. The field
    // ends with the datagram: 53 + 37 = 90.
    size_t length = strnlen(serial, RV_SERIAL_FIELD_SIZE - 1);
    memcpy(d + RV_PUNCH_SERIAL_AT, serial, length);
}

// `peerSerial` must have 37 readable bytes, as the whole field is copied. The fields fill the
// datagram exactly: 21 + 37 = 58 and 58 + 32 = 90.
void rvBuildPunchReply(uint8_t* d, uint32_t announcementId, const uint8_t* relayId,
                       const uint8_t* peerSerial, const uint8_t* ownKey) {
    startDatagram(d, RV_PUNCH_REPLY, announcementId);
    memcpy(d + RV_RELAY_ID_AT, relayId, 16);
    memcpy(d + RV_REPLY_SERIAL_AT, peerSerial, RV_SERIAL_FIELD_SIZE);
    memcpy(d + RV_REPLY_KEY_AT, ownKey, RV_KEY_SIZE);
}

void rvBuildPunchAck(uint8_t* d, uint32_t announcementId) {
    startDatagram(d, RV_PUNCH_ACK, announcementId);
}

// Releases nothing, so it is meant for a new context or one just freed.
void rendezvousCipherInit(RendezvousCipher* cipher) {
    mbedtls_blowfish_init(&cipher->context);
    memset(cipher->key, 0, RV_KEY_SIZE);
    cipher->keyed = false;
}

void rendezvousCipherUse(RendezvousCipher* cipher, const uint8_t* key) {
    // The `keyed` check matters because a fresh context holds a zeroed key that has not been set
    // up.
    if (cipher->keyed && memcmp(cipher->key, key, RV_KEY_SIZE) == 0) return;
    mbedtls_blowfish_setkey(&cipher->context, key, RV_KEY_SIZE * 8);
    memcpy(cipher->key, key, RV_KEY_SIZE);
    cipher->keyed = true;
}

// Initialises again after freeing, so a second call, as when a client is stopped after its
// announcement ended, does no harm.
void rendezvousCipherFree(RendezvousCipher* cipher) {
    mbedtls_blowfish_free(&cipher->context);
    rendezvousCipherInit(cipher);
}

void rendezvousEncrypt(const RendezvousCipher* cipher, const uint8_t* plain, uint8_t* out) {
    blowfish(cipher, MBEDTLS_BLOWFISH_ENCRYPT, plain, out);
}

// A wrong key gives no error, just meaningless bytes, so callers have to check the type and fields
// of the result.
void rendezvousDecrypt(const RendezvousCipher* cipher, const uint8_t* in, uint8_t* plain) {
    blowfish(cipher, MBEDTLS_BLOWFISH_DECRYPT, in, plain);
}

// Keys are handled as plain big-endian numbers (X with Z = 1): the library's point reader
// expects the little-endian RFC 7748 form.
int relayKeyPairMake(RelayKeyPair* pair, RandomFunction random, void* state, uint8_t* publicKey,
                     RelayKeyStep* failedStep) {
    // The three parts are initialised before the first step that can fail, so relayKeyPairFree
    // works after a failure at any step.
    mbedtls_ecp_group_init(&pair->group);
    mbedtls_mpi_init(&pair->secret);
    mbedtls_ecp_point_init(&pair->publicPoint);
    *failedStep = RELAY_KEY_GROUP;
    int rc = mbedtls_ecp_group_load(&pair->group, MBEDTLS_ECP_DP_CURVE25519);
    if (rc != 0) return rc;
    *failedStep = RELAY_KEY_GENERATE;
    rc = mbedtls_ecdh_gen_public(&pair->group, &pair->secret, &pair->publicPoint, random, state);
    if (rc != 0) return rc;
    *failedStep = RELAY_KEY_WRITE;
    // Pads with leading zeros to the full 32 bytes when the number is shorter.
    return mbedtls_mpi_write_binary(&pair->publicPoint.X, publicKey, RV_KEY_SIZE);
}

// Both ends reach the same key from their own secret and the other's public key. `sharedKey` is to
// be used only when the result is 0.
int relayKeyAgree(RelayKeyPair* pair, const uint8_t* peerPublic, RandomFunction random, void* state,
                  uint8_t* sharedKey) {
    mbedtls_ecp_point peer;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi_init(&shared);
    int rc = mbedtls_mpi_read_binary(&peer.X, peerPublic, RV_KEY_SIZE);
    // The bytes give X alone; Z = 1 makes it a normalised point, which the library requires.
    if (rc == 0) rc = mbedtls_mpi_lset(&peer.Z, 1);
    if (rc == 0)
        rc =
            mbedtls_ecdh_compute_shared(&pair->group, &shared, &peer, &pair->secret, random, state);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&shared, sharedKey, RV_KEY_SIZE);
    // Reached on success and failure alike; freeing also wipes the shared secret's number.
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&peer);
    return rc;
}

void relayKeyPairFree(RelayKeyPair* pair) {
    mbedtls_ecp_point_free(&pair->publicPoint);
    mbedtls_mpi_free(&pair->secret);
    mbedtls_ecp_group_free(&pair->group);
}
