#include "net/transport/tls_material.h"

#include "core/log.h"
#include "core/startup_settings.h"

#include <mbedtls/error.h>

namespace {

bool failed(const char* format, int code, const char* file) {
    TlsErrorText error = tlsErrorText(code);
    if (file)
        logError(format, tlsCodeMagnitude(code), file, error.text);
    else
        logError(format, tlsCodeMagnitude(code), error.text);
    return false;
}

} // namespace

TlsErrorText tlsErrorText(int code) {
    TlsErrorText error{};
    mbedtls_strerror(code, error.text, 255);
    return error;
}

bool prepareTlsMaterial(TlsServerMaterial* material) {
    mbedtls_entropy_init(&material->entropy);
    mbedtls_ctr_drbg_init(&material->ctrDrbg);
    mbedtls_ssl_config_init(&material->config);
    mbedtls_x509_crt_init(&material->ownCertificate);
    mbedtls_x509_crt_init(&material->caChain);
    mbedtls_pk_init(&material->privateKey);
    mbedtls_x509_crl_init(&material->crl);
    material->initialised = true;

    const char* cert = startupSettings.sslCert ? startupSettings.sslCert->c_str() : "";
    int rc = mbedtls_x509_crt_parse_file(&material->ownCertificate, cert);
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
        if (startupSettings.sslCrlFile) {
            const char* crl = startupSettings.sslCrlFile->c_str();
            rc = mbedtls_x509_crl_parse_file(&material->crl, crl);
            if (rc != 0) return failed("Error -0x%04x loading SSL CRL file %s, %s", rc, crl);
        }
    }

    rc = mbedtls_pk_parse_keyfile(&material->privateKey, cert, nullptr);
    if (rc != 0) return failed("Error -0x%04x loading SSL Certificate (key) file %s, %s", rc, cert);
    rc = mbedtls_ctr_drbg_seed(&material->ctrDrbg, mbedtls_entropy_func, &material->entropy,
                               nullptr, 0);
    if (rc != 0) return failed("Error -0x%04x loading SSL Certificate (key) file %s, %s", rc, cert);

    rc = mbedtls_ssl_config_defaults(&material->config, MBEDTLS_SSL_IS_SERVER,
                                     MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return failed("Error -0x%04x setting SSL config defaults, %s", rc, nullptr);
    // TLS 1.0 and 1.1 are broken; the library would still accept them.
    mbedtls_ssl_conf_min_version(&material->config, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
    if (haveCa)
        mbedtls_ssl_conf_ca_chain(&material->config, &material->caChain,
                                  startupSettings.sslCrlFile ? &material->crl : nullptr);
    mbedtls_ssl_conf_rng(&material->config, mbedtls_ctr_drbg_random, &material->ctrDrbg);
    rc = mbedtls_ssl_conf_own_cert(&material->config, &material->ownCertificate,
                                   &material->privateKey);
    if (rc != 0) return failed("Error -0x%04x setting SSL config own cert, %s", rc, nullptr);
    return true;
}

void freeTlsMaterial(TlsServerMaterial* material) {
    if (!material->initialised) return;
    mbedtls_x509_crt_free(&material->ownCertificate);
    mbedtls_x509_crt_free(&material->caChain);
    mbedtls_ssl_config_free(&material->config);
    mbedtls_ctr_drbg_free(&material->ctrDrbg);
    mbedtls_entropy_free(&material->entropy);
    mbedtls_x509_crl_free(&material->crl);
    mbedtls_pk_free(&material->privateKey);
    material->initialised = false;
}
