// The TLS server material both TLS service kinds prepare from SSLCert, SSLCAFile and SSLCRLFile:
// shared read-only by every connection of the service, released only by the service.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

struct TlsServerMaterial {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctrDrbg;
    mbedtls_ssl_config config;
    mbedtls_x509_crt ownCertificate;
    mbedtls_x509_crt caChain;
    mbedtls_pk_context privateKey;
    mbedtls_x509_crl crl;
    bool initialised; // every part above is initialised and must be freed
};

// Initialises every part and loads the files named by the start-up settings; each failure logs
// one error line. Protocols below TLS 1.2 are refused. False on failure (the parts stay
// initialised: freeTlsMaterial still releases them).
bool prepareTlsMaterial(TlsServerMaterial* material);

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
