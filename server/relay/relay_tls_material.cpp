/*
 * Builds an mbedTLS server configuration from certificate files and frees it again. Preparation
 * initialises every context first, then loads the certificate, the optional CA and CRL, and the
 * key, seeds the generator and ties them together in the configuration. It stops at the first
 * error with a log line and leaves the freeing to relayTlsFree.
 */
#include "relay/relay_tls_material.h"

#include "core/log.h"

#include <mbedtls/error.h>

namespace {

const char* errorString(int rc, char (&text)[255]) {
    mbedtls_strerror(rc, text, sizeof text);
    return text;
}

// Parse calls return a negative code, or a positive count of certificates they could not read:
// -0x2180 gives 0x2180, and 2 stays 2.
unsigned magnitude(int rc) {
    return unsigned(rc < 0 ? -rc : rc);
}

} // namespace

bool relayTlsPrepare(RelayTlsMaterial* m, const char* certFile, const char* caFile,
                     const char* crlFile) {
    mbedtls_entropy_init(&m->entropy);
    mbedtls_ctr_drbg_init(&m->drbg);
    mbedtls_ssl_config_init(&m->config);
    mbedtls_x509_crt_init(&m->ownCertificate);
    mbedtls_x509_crt_init(&m->caChain);
    mbedtls_pk_init(&m->key);
    mbedtls_x509_crl_init(&m->crl);
    // Set once every context is initialised, so relayTlsFree can be called after a failure at any
    // later step.
    m->prepared = true;
    char text[255];
    int rc = mbedtls_x509_crt_parse_file(&m->ownCertificate, certFile);
    if (rc != 0) {
        logError("Error -0x%04x loading SSL Certificate file %s, %s", magnitude(rc), certFile,
                 errorString(rc, text));
        return false;
    }
    if (caFile) {
        rc = mbedtls_x509_crt_parse_file(&m->caChain, caFile);
        // A positive count fails too, so one unreadable certificate rejects the whole CA file.
        if (rc != 0) {
            logError("Error %d loading SSL CA file %s, %s", int(magnitude(rc)), caFile,
                     errorString(rc, text));
            return false;
        }
        // A CRL is loaded only together with a CA file; without one its name is ignored.
        if (crlFile) {
            rc = mbedtls_x509_crl_parse_file(&m->crl, crlFile);
            if (rc != 0) {
                logError("Error -0x%04x loading SSL CRL file %s, %s", magnitude(rc), crlFile,
                         errorString(rc, text));
                return false;
            }
        }
    }
    // The certificate file must also hold the private key, unencrypted, because no password is
    // passed.
    rc = mbedtls_pk_parse_keyfile(&m->key, certFile, nullptr);
    if (rc == 0)
        rc = mbedtls_ctr_drbg_seed(&m->drbg, mbedtls_entropy_func, &m->entropy, nullptr, 0);
    if (rc != 0) {
        logError("Error -0x%04x loading SSL Certificate (key) file %s, %s", magnitude(rc), certFile,
                 errorString(rc, text));
        return false;
    }
    rc = mbedtls_ssl_config_defaults(&m->config, MBEDTLS_SSL_IS_SERVER,
                                     MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        logError("Error -0x%04x setting SSL config defaults, %s", magnitude(rc),
                 errorString(rc, text));
        return false;
    }
    // The configuration keeps pointers to the chain, CRL, generator and key instead of copying
    // them, so the material must stay in place while connections use it.
    if (caFile) mbedtls_ssl_conf_ca_chain(&m->config, &m->caChain, crlFile ? &m->crl : nullptr);
    mbedtls_ssl_conf_rng(&m->config, mbedtls_ctr_drbg_random, &m->drbg);
    rc = mbedtls_ssl_conf_own_cert(&m->config, &m->ownCertificate, &m->key);
    if (rc != 0) {
        logError("Error -0x%04x setting SSL config own cert, %s", magnitude(rc),
                 errorString(rc, text));
        return false;
    }
    return true;
}

// Does nothing when preparation never ran or the material is already freed. Connections using the
// configuration must be gone first.
void relayTlsFree(RelayTlsMaterial* m) {
    if (!m->prepared) return;
    m->prepared = false;
    mbedtls_x509_crt_free(&m->ownCertificate);
    mbedtls_x509_crt_free(&m->caChain);
    mbedtls_ssl_config_free(&m->config);
    mbedtls_ctr_drbg_free(&m->drbg);
    mbedtls_entropy_free(&m->entropy);
    mbedtls_x509_crl_free(&m->crl);
    mbedtls_pk_free(&m->key);
}
