// The TLS server material both TLS service kinds prepare from SSLCert, SSLCAFile and SSLCRLFile:
// shared read-only by every connection of the service, released only by the service.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

// Configurations that new TLS connections take in turn, each with a copy of the private key of
// its own: mbedTLS signs with an RSA key under that key's mutex, so with one key the handshake
// workers' signatures ran one at a time, whatever the cores. As many as handshake workers.
constexpr int TLS_SIGNING_CONFIGS = 8;

struct TlsSigningConfig {
    mbedtls_ssl_config config;
    mbedtls_pk_context privateKey;
};

struct TlsServerMaterial {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    mbedtls_ssl_config config; // the one of a service that signs in one thread
    mbedtls_x509_crt ownCertificate;
    mbedtls_x509_crt caChain;
    mbedtls_pk_context privateKey;
    mbedtls_x509_crl crl;
    TlsSigningConfig signing[TLS_SIGNING_CONFIGS - 1]; // `config` is the first of the turn
    unsigned nextSigning; // taken with an atomic_ref: connections are set up side by side
    bool initialised; // every part above is initialised and must be freed
};

// Initialises every part and loads the files named by the start-up settings; each failure logs
// one error line. Protocols below TLS 1.2 are refused. False on failure (the parts stay
// initialised: freeTlsMaterial still releases them).
bool prepareTlsMaterial(TlsServerMaterial* material);

// The configuration for a new connection's handshake: the next of the turn.
const mbedtls_ssl_config* tlsConfigInTurn(TlsServerMaterial* material);

// Frees every part; nothing when the material was never initialised or is already freed.
void freeTlsMaterial(TlsServerMaterial* material);

// The library's text for a (negative) error code.
struct TlsErrorText {
    char text[256];
};
TlsErrorText tlsErrorText(int code);

// The magnitude of a library code, for the "-0x%04x" lines.
inline unsigned tlsCodeMagnitude(int code) {
    return unsigned(code < 0 ? -code : code);
}
