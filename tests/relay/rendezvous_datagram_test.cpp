/*
 * Pins the rendezvous datagram code down to single bytes, mostly against literal values. The
 * cipher test follows one chain in which each stage feeds the next: a fixed secret gives a public
 * key, that pair and a peer's public key give a shared key, and the shared key enciphers a 90-byte
 * datagram. Two fresh pairs must then agree without any vector. The builders, the endpoint reader
 * and Base58 are checked without a cipher.
 */
#include "net/requests/base58.h"
#include "relay/rendezvous_datagram.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <string>
#include <vector>

namespace {

// Takes two digits at a time, so "7c1c" gives 0x7c, 0x1c. A lone last digit is dropped without an
// error.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        bytes.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

// Computed once with python3-cryptography (X25519 with reversed byte order, Blowfish in CFB
// mode with the protocol's IV): an independent reading of the key agreement and the cipher.
const char* secretA = "601b17b92c3efacb7ac48bf0e701b12ebd6a091827f14ccea70d2b113168d17e";
const char* publicA = "7c1c6db8b2c0df0bed53a86ad14a3726b46ce8101bdc55b7c8932014bc7ca307";
const char* publicB = "6684d446988d12dd88f122959f8e3ec01f0095988f07bd04875abed0b101b164";
const char* sharedAB = "63c17cdc302596fc0bb1193176d1645b351513726ed11ab21c1682db7fc1c226";
const char* cipherText = "d1bbcd4a1308c988ac5760b2fb2a7847fa2caa0dc95f7ceba8f45855de74fb7b15a48d4e"
                         "b61c444c091239847623356d78d331dceb45110d0451a8103f3e5c3985ada18fce54db"
                         "567cecf2f649aa2e6e1c359deb7564ad21d003";

// Seeding stores the address of entropy inside drbg, because later reseeds draw from it. The
// object must therefore not be copied or moved, and the generator is freed before its source.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    }
    ~Drbg() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

} // namespace

TEST(RendezvousCipher, MatchesIndependentKeyAgreementAndCipher) {
    Drbg rng;
    RelayKeyPair pair;
    uint8_t ignored[32];
    RelayKeyStep step;
    ASSERT_EQ(0, relayKeyPairMake(&pair, mbedtls_ctr_drbg_random, &rng.drbg, ignored, &step));
    // Replace the random pair by the known secret and check its public key.
    auto secret = hex(secretA);
    // mbedtls reads the bytes as big-endian and multiplies on this curve only by a clamped scalar
    // (bits 0 to 2 clear, bit 254 set), so a replacement secret must keep that form.
    ASSERT_EQ(0, mbedtls_mpi_read_binary(&pair.secret, secret.data(), 32));
    // Overwriting the secret leaves the old public point in the pair, so the point has to be
    // recomputed here. The generator serves blinding and doesn't change the result.
    ASSERT_EQ(0, mbedtls_ecp_mul(&pair.group, &pair.publicPoint, &pair.secret, &pair.group.G,
                                 mbedtls_ctr_drbg_random, &rng.drbg));
    uint8_t ownPublic[32];
    ASSERT_EQ(0, mbedtls_mpi_write_binary(&pair.publicPoint.X, ownPublic, 32));
    EXPECT_EQ(hex(publicA), std::vector<uint8_t>(ownPublic, ownPublic + 32));

    uint8_t shared[32];
    ASSERT_EQ(
        0, relayKeyAgree(&pair, hex(publicB).data(), mbedtls_ctr_drbg_random, &rng.drbg, shared));
    relayKeyPairFree(&pair);
    EXPECT_EQ(hex(sharedAB), std::vector<uint8_t>(shared, shared + 32));

    uint8_t plain[90], cipher[90], back[90];
    plain[0] = 8;
    for (int i = 1; i < 90; ++i)
        plain[i] = uint8_t(i);
    RendezvousCipher keyed;
    rendezvousCipherInit(&keyed);
    rendezvousCipherUse(&keyed, shared);
    // Twice with one keyed context: the IV must not carry from one datagram to the next.
    for (int round = 0; round < 2; ++round) {
        rendezvousEncrypt(&keyed, plain, cipher);
        EXPECT_EQ(hex(cipherText), std::vector<uint8_t>(cipher, cipher + 90));
    }
    rendezvousDecrypt(&keyed, cipher, back);
    EXPECT_EQ(0, memcmp(plain, back, 90));

    // Keyed with another key and back again, the context gives the first key's cipher.
    uint8_t other[32], otherCipher[90];
    memset(other, 0x42, sizeof other);
    rendezvousCipherUse(&keyed, other);
    rendezvousEncrypt(&keyed, plain, otherCipher);
    EXPECT_NE(0, memcmp(cipher, otherCipher, 90));
    rendezvousCipherUse(&keyed, shared);
    rendezvousEncrypt(&keyed, plain, cipher);
    EXPECT_EQ(hex(cipherText), std::vector<uint8_t>(cipher, cipher + 90));
    rendezvousCipherFree(&keyed);
}

TEST(RendezvousCipher, FreshPairsAgreeBothWays) {
    Drbg rng;
    RelayKeyPair a, b;
    uint8_t pa[32], pb[32], ka[32], kb[32];
    RelayKeyStep step;
    ASSERT_EQ(0, relayKeyPairMake(&a, mbedtls_ctr_drbg_random, &rng.drbg, pa, &step));
    ASSERT_EQ(0, relayKeyPairMake(&b, mbedtls_ctr_drbg_random, &rng.drbg, pb, &step));
    // Each call combines one side's secret with the other side's public key; X25519 gives both the
    // same result.
    ASSERT_EQ(0, relayKeyAgree(&a, pb, mbedtls_ctr_drbg_random, &rng.drbg, ka));
    ASSERT_EQ(0, relayKeyAgree(&b, pa, mbedtls_ctr_drbg_random, &rng.drbg, kb));
    EXPECT_EQ(0, memcmp(ka, kb, 32));
    relayKeyPairFree(&a);
    relayKeyPairFree(&b);
}

TEST(RendezvousDatagram, BuildersFillOnlyTheirFields) {
    // One buffer, never cleared here, passes through the builders in turn, so old bytes left
    // standing would fail the zero checks. After the hello, for instance, bytes 25 to 28 and 36
    // hold 0xAB from its key, and the announcement must clear them.
    uint8_t d[90];
    uint8_t key[32], relayId[16], pin[4] = {1, 2, 3, 4};
    memset(key, 0xAB, sizeof key);
    memset(relayId, 0x11, sizeof relayId);

    rvBuildHello(d, key);
    EXPECT_EQ(1, d[0]);
    for (int i : {1, 2, 3, 4, 37, 60, 89})
        EXPECT_EQ(0, d[i]) << i;
    EXPECT_EQ(0, memcmp(d + 5, key, 32));

    sockaddr_in local{};
    local.sin_port = htons(0x1234);
    local.sin_addr.s_addr = htonl(0xC6120001);
    rvBuildAnnounce(d, 0x01020304, relayId, pin, local);
    const uint8_t head[] = {3, 1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(d, head, 5));
    EXPECT_EQ(0, memcmp(d + 5, relayId, 16));
    EXPECT_EQ(0, memcmp(d + 21, pin, 4));
    for (int i = 25; i < 29; ++i)
        EXPECT_EQ(0, d[i]);
    EXPECT_EQ(1, d[29]);
    const uint8_t endpoint[] = {0x12, 0x34, 0xC6, 0x12, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(d + 30, endpoint, 6));
    for (int i = 36; i < 90; ++i)
        EXPECT_EQ(0, d[i]) << i;
    EXPECT_EQ(0x01020304u, rvAnnouncementId(d));

    std::string serial36(36, 'S');
    // The text has 36 + 8 = 44 characters, but the field at 53 has room for 36 and a closing zero
    // at 53 + 36 = 89, so the builder must cut it.
    rvBuildPunch(d, 7, relayId, key, (serial36 + "TOO LONG").c_str());
    EXPECT_EQ(8, d[0]);
    EXPECT_EQ(0, memcmp(d + 21, key, 32));
    EXPECT_EQ(0, memcmp(d + 53, serial36.data(), 36));
    EXPECT_EQ(0, d[89]);

    uint8_t echoed[37];
    // The values run from 0xF0 to 0xF6 and are never zero, so the echo must be copied as 37 raw
    // bytes with no terminator forced in. It ends at 21 + 37 = 58, where the key starts.
    for (int i = 0; i < 37; ++i)
        echoed[i] = uint8_t(0xF0 + i % 7);
    rvBuildPunchReply(d, 7, relayId, echoed, key);
    EXPECT_EQ(9, d[0]);
    EXPECT_EQ(0, memcmp(d + 21, echoed, 37));
    EXPECT_EQ(0, memcmp(d + 58, key, 32));

    rvBuildPunchAck(d, 0xA0B0C0D0);
    const uint8_t ack[] = {11, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(0, memcmp(d, ack, 5));
}

TEST(RendezvousDatagram, EndpointsReadInNetworkOrder) {
    uint8_t d[90] = {};
    const uint8_t ep[] = {0x1F, 0x90, 198, 18, 0, 7};
    memcpy(d + RV_ENDPOINT2_AT, ep, 6);
    sockaddr_in a = rvEndpoint(d, RV_ENDPOINT2_AT);
    EXPECT_EQ(8080, ntohs(a.sin_port));
    EXPECT_EQ(0xC6120007u, ntohl(a.sin_addr.s_addr));
}

TEST(Base58Encode, KnownTextsAndRoundTrip) {
    const uint8_t zeros[16] = {};
    EXPECT_EQ(std::string(16, '1'), base58Encode(zeros, 16));
    const uint8_t one[4] = {0, 0, 0, 1};
    // Each leading zero byte becomes one '1', the digit for zero, and the remaining value 1
    // becomes '2'.
    EXPECT_EQ("1112", base58Encode(one, 4));
    const uint8_t all[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::string text = base58Encode(all, 16);
    // Base58 carries about 5.86 bits a character, so 128 bits need at most 22 characters and the
    // 32 bits below at most 6.
    EXPECT_LE(text.size(), 22u);
    uint8_t back[16];
    ASSERT_TRUE(base58Decode(text.c_str(), back, 16));
    EXPECT_EQ(0, memcmp(all, back, 16));
    const uint8_t pin[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_LE(base58Encode(pin, 4).size(), 6u);
}
