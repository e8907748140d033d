/*
 * Turns the settings into a server SSL_CTX and publishes it through frontState.context, the one
 * pointer that building, session creation and release share under contextMutex. A new context is
 * completed, with its files read, before the mutex is taken, so sessions keep coming from the old
 * one meanwhile and a failed build leaves it in place. Failures are logged at the step that hit
 * them, with the text taken from OpenSSL's per-thread error queue.
 */
#include "front/tls_context.h"

#include "front/front_log.h"
#include "front/front_settings.h"
#include "front/front_state.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

const char kDefaultCiphers[] =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES128-SHA";

const char* sslErrorText() {
    thread_local char text[256];
    unsigned long code = ERR_get_error();
    if (code == 0) {
        ERR_clear_error();
        return "unknown error";
    }
    ERR_error_string_n(code, text, sizeof text);
    // ERR_get_error took only the oldest entry. The rest must go too, or the next failure on this
    // thread would be reported with a stale cause.
    ERR_clear_error();
    return text;
}

namespace {

bool loadClientCa(SSL_CTX* ctx, const FrontSettings& s) {
    if (SSL_CTX_load_verify_file(ctx, s.ca) != 1) {
        logLine("client CA %s: %s", s.ca, sslErrorText());
        return false;
    }
    // These names are only the hint sent to clients about which issuers are accepted; verification
    // uses the store loaded above, so a failure here is not fatal. The context takes ownership of
    // the list.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.ca))
        SSL_CTX_set_client_CA_list(ctx, names);
    ERR_clear_error();
    // Without the second flag, a client that presents no certificate would still complete the
    // handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (!s.crl[0]) return true;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    // The return value is the number of CRLs loaded, so a file that yields none fails the build as
    // well.
    if (!lookup || X509_load_crl_file(lookup, s.crl, X509_FILETYPE_PEM) <= 0) {
        logLine("CRL %s: %s", s.crl, sslErrorText());
        return false;
    }
    // The first flag checks the client's own certificate and the second extends that to the whole
    // chain, so each issuer in it needs a CRL in the file or verification fails.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    return true;
}

SSL_CTX* contextFromSettings(const FrontSettings& s) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        logLine("SSL_CTX_new: %s", sslErrorText());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION);
    // Partial writes let SSL_write return once some of the data has gone out, and a retry may pass
    // the same bytes from another address. Idle sessions give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    bool ok = false;
    // The first failing step ends the chain with ok still false. The key is read from the same PEM
    // file as the certificate, and an empty `ca` means that clients are not asked for a
    // certificate.
    if (SSL_CTX_set_cipher_list(ctx, s.ciphers[0] ? s.ciphers : kDefaultCiphers) != 1)
        logLine("cipher list: %s", sslErrorText());
    else if (SSL_CTX_use_certificate_chain_file(ctx, s.cert) != 1)
        logLine("certificate %s: %s", s.cert, sslErrorText());
    else if (SSL_CTX_use_PrivateKey_file(ctx, s.cert, SSL_FILETYPE_PEM) != 1)
        logLine("private key in %s: %s", s.cert, sslErrorText());
    else if (SSL_CTX_check_private_key(ctx) != 1)
        logLine("certificate and key in %s do not match", s.cert);
    else
        ok = !s.ca[0] || loadClientCa(ctx, s);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

int tlsContextBuild() {
    SSL_CTX* fresh = contextFromSettings(frontSettings);
    if (!fresh) return -1;
    SSL_CTX* old;
    {
        MutexLock lock(frontState.contextMutex);
        old = frontState.context;
        frontState.context = fresh;
    }
    // Drops only this reference, outside the lock. On the first build `old` is null, which
    // SSL_CTX_free ignores.
    SSL_CTX_free(old);
    return 0;
}

SSL* tlsSessionNew() {
    // SSL_new must run under the lock: it takes the session's own reference, and a swap between
    // reading the pointer and that moment could free the context.
    MutexLock lock(frontState.contextMutex);
    return frontState.context ? SSL_new(frontState.context) : nullptr;
}

void tlsContextRelease() {
    SSL_CTX* old;
    {
        MutexLock lock(frontState.contextMutex);
        old = frontState.context;
        frontState.context = nullptr;
    }
    SSL_CTX_free(old);
}
