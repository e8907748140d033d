// The TLS server context built from the settings, and the texts of TLS-library errors.
#pragma once

typedef struct ssl_st SSL;

// TLS 1.2 and up; for TLS 1.2 this list unless `ciphers` is set (TLS 1.3 keeps the library's
// default suites).
extern const char kDefaultCiphers[];

// Builds a context from frontSettings and swaps it in, releasing the old one (sessions made from
// it keep their own reference). Returns 0, or -1 after logging why; the old context then stays.
int tlsContextBuild();

// A new session from the current context, or nullptr.
SSL* tlsSessionNew();

// Frees the current context; for the end of a run.
void tlsContextRelease();

// The first queued TLS-library error (at most 255 characters, in a buffer of the calling
// thread), or "unknown error"; the queue is cleared.
const char* sslErrorText();
