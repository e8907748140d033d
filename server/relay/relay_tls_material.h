// The TLS server material of the relay's TLS form, prepared once from SSLCert, SSLCAFile and
// SSLCRLFile and shared by every relay connection's TLS context.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

struct RelayTlsMaterial {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_x509_crt ownCertificate;
    mbedtls_x509_crt caChain;
    mbedtls_pk_context key;
    mbedtls_x509_crl crl;
    bool prepared; // initialised (even when a later step failed); freed once
};

// Each failure logs its error line; false then (free the material all the same).
// `caFile` and `crlFile` may be null; the CRL is used only with a CA file.
bool relayTlsPrepare(RelayTlsMaterial* material, const char* certFile, const char* caFile,
                     const char* crlFile);
void relayTlsFree(RelayTlsMaterial* material);
