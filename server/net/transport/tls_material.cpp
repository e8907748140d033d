/*
 * Loads the server's certificate, key and optional CA and CRL files, and builds from them several
 * TLS configurations that differ only in their parsed copy of the private key. Preparation has to
 * succeed before `tlsConfigInTurn` hands the configurations to new connections, one after the
 * other. The certificate, CA chain, CRL and random generator are shared by all of them through
 * pointers, so the material must stay at its address, and outlive the connections using it, until
 * `freeTlsMaterial` runs.
 */
#include "net/transport/tls_material.h"

#include "core/log.h"
#include "core/startup_settings.h"

#include <atomic>
#include <mbedtls/error.h>

namespace {

// Returns false in every case, so that callers can log and leave in one statement. The format must
// match `file`: code, file and text when it is given, code and text when it is null.
bool failed(const char* format, int code, const char* file) {
    TlsErrorText error = tlsErrorText(code);
    if (file)
        logError(format, tlsCodeMagnitude(code), file, error.text);
    else
        logError(format, tlsCodeMagnitude(code), error.text);
    return false;
}

// Sets up a server configuration that signs with `key`; false after logging why.
bool configureServer(TlsServerMaterial* material, mbedtls_ssl_config* config,
                     mbedtls_pk_context* key, bool haveCa) {
    // The defaults go in first because they set the version range too and would undo the minimum
    // set below. Version 3.3 in the protocol's own numbering is TLS 1.2.
    int rc = mbedtls_ssl_config_defaults(config, MBEDTLS_SSL_IS_SERVER,
                                         MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return failed("Error -0x%04x setting SSL config defaults, %s", rc, nullptr);
    // TLS 1.0 and 1.1 are broken; the library would still accept them.
    mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    // Without a CA no client certificate can be verified, so an optional one ends up treated as
    // absent. A null CRL means no revocation check.
    if (haveCa)
        mbedtls_ssl_conf_ca_chain(config, &material->caChain,
                                  startupSettings.sslCrlFile ? &material->crl : nullptr);
    mbedtls_ssl_conf_rng(config, mbedtls_ctr_drbg_random, &material->ctrDrbg);
    // The configuration keeps pointers to the certificate and key rather than copies.
    rc = mbedtls_ssl_conf_own_cert(config, &material->ownCertificate, key);
    if (rc != 0) return failed("Error -0x%04x setting SSL config own cert, %s", rc, nullptr);
    return true;
}

} // namespace

TlsErrorText tlsErrorText(int code) {
    // Returned by value, so threads reporting errors at the same time share no buffer.
    TlsErrorText error{};
    mbedtls_strerror(code, error.text, 255);
    return error;
}

bool prepareTlsMaterial(TlsServerMaterial* material) {
    // Every context is initialised before the first step that can fail. An early return below
    // frees nothing itself; it leaves a partly loaded record that `freeTlsMaterial` can release
    // whole.
    mbedtls_entropy_init(&material->entropy);
    mbedtls_ctr_drbg_init(&material->ctrDrbg);
    mbedtls_ssl_config_init(&material->config);
    mbedtls_x509_crt_init(&material->ownCertificate);
    mbedtls_x509_crt_init(&material->caChain);
    mbedtls_pk_init(&material->privateKey);
    mbedtls_x509_crl_init(&material->crl);
    for (TlsSigningConfig& signing : material->signing) {
        mbedtls_ssl_config_init(&signing.config);
        mbedtls_pk_init(&signing.privateKey);
    }
    material->nextSigning = 0;
    material->initialised = true;

    const char* cert = startupSettings.sslCert ? startupSettings.sslCert->c_str() : "";
    int rc = mbedtls_x509_crt_parse_file(&material->ownCertificate, cert);
    // A positive result counts certificates in the file that could not be parsed, so a bundle that
    // loads only in part is refused as well. The same holds for the CA file.
    if (rc != 0) return failed("Error -0x%04x loading SSL Certificate file %s, %s", rc, cert);

    bool haveCa = false;
    if (startupSettings.sslCaFile) {
        const char* ca = startupSettings.sslCaFile->c_str();
        rc = mbedtls_x509_crt_parse_file(&material->caChain, ca);
        if (rc != 0) {
            TlsErrorText error = tlsErrorText(rc);
            logError("Error %d loading SSL CA file %s, %s", int(tlsCodeMagnitude(rc)), ca,
                     error.text);
            return false;
        }
        haveCa = true;
        // Looked at only when a CA file is configured; a CRL setting on its own has no effect.
        if (startupSettings.sslCrlFile) {
            const char* crl = startupSettings.sslCrlFile->c_str();
            rc = mbedtls_x509_crl_parse_file(&material->crl, crl);
            if (rc != 0) return failed("Error -0x%04x loading SSL CRL file %s, %s", rc, crl);
        }
    }

    // The key is read from the same file as the certificate. No password is passed, so an
    // encrypted key fails to load.
    rc = mbedtls_pk_parse_keyfile(&material->privateKey, cert, nullptr);
    if (rc != 0) return failed("Error -0x%04x loading SSL Certificate (key) file %s, %s", rc, cert);
    // The generator keeps the pointer to `entropy` and draws on it again when it reseeds, so the
    // two must live equally long.
    rc = mbedtls_ctr_drbg_seed(&material->ctrDrbg, mbedtls_entropy_func, &material->entropy,
                               nullptr, 0);
    if (rc != 0) return failed("Error -0x%04x loading SSL Certificate (key) file %s, %s", rc, cert);

    if (!configureServer(material, &material->config, &material->privateKey, haveCa))
        return false;
    for (TlsSigningConfig& signing : material->signing) {
        // Parsed again, not copied: a parsed key has no copy operation.
        rc = mbedtls_pk_parse_keyfile(&signing.privateKey, cert, nullptr);
        if (rc != 0)
            return failed("Error -0x%04x loading SSL Certificate (key) file %s, %s", rc, cert);
        if (!configureServer(material, &signing.config, &signing.privateKey, haveCa))
            return false;
    }
    return true;
}

// Safe to call from several handshake threads at once: each gets a different count, and relaxed
// order is enough because the counter publishes no other data. The first call sees 0 and gets
// `config`, the second sees 1 and gets `signing[0]`; after the last entry the turn returns to
// `config`.
const mbedtls_ssl_config* tlsConfigInTurn(TlsServerMaterial* material) {
    unsigned turn =
        std::atomic_ref<unsigned>(material->nextSigning).fetch_add(1, std::memory_order_relaxed) %
        TLS_SIGNING_CONFIGS;
    return turn == 0 ? &material->config : &material->signing[turn - 1].config;
}

// The flag makes a second call, or one on a record whose preparation never began, do nothing. It
// must therefore be false in a fresh record.
void freeTlsMaterial(TlsServerMaterial* material) {
    if (!material->initialised) return;
    mbedtls_x509_crt_free(&material->ownCertificate);
    mbedtls_x509_crt_free(&material->caChain);
    mbedtls_ssl_config_free(&material->config);
    mbedtls_ctr_drbg_free(&material->ctrDrbg);
    mbedtls_entropy_free(&material->entropy);
    mbedtls_x509_crl_free(&material->crl);
    mbedtls_pk_free(&material->privateKey);
    for (TlsSigningConfig& signing : material->signing) {
        mbedtls_ssl_config_free(&signing.config);
        mbedtls_pk_free(&signing.privateKey);
    }
    material->initialised = false;
}
