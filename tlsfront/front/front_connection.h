// One accepted TLS client and its backend stream; owned and freed by the thread that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

typedef struct ssl_st SSL;

constexpr size_t kRelayBufferSize = 65536;
// From accept: a handshake not finished by then is given up, however its passes went.
constexpr int kHandshakeTimeoutMs = 15000;

// What the last TLS call of one direction is waiting for.
enum TlsWant { TLS_WANT_NONE, TLS_WANT_READ, TLS_WANT_WRITE };

struct FrontConnection {
    int clientSocket;  // non-blocking
    int backendSocket; // -1 until connected
    SSL* tls;
    sockaddr_in clientAddress;
    char peerText[64];
    long long acceptedMs;  // monotonic; the handshake's deadline and its logged time count from it
    TlsWant handshakeWant; // what the handshake waits for from the peer; NONE: its first bytes

    uint8_t* toBackend; // plaintext read from TLS, not yet sent to the backend
    size_t toBackendFill;
    size_t toBackendSent;
    uint8_t* toClient; // bytes from the backend, not yet written into TLS
    size_t toClientFill;
    size_t toClientWritten;

    bool clientFinished;  // the client sent its close-notify
    bool backendFinished; // the backend ended its stream

    // Kept apart: a read that wants read must not hide a write that waits for room.
    TlsWant readWant;  // of the last SSL_read
    TlsWant writeWant; // of the last SSL_write
};

// A zeroed record for a client accepted now, with its peerText; nullptr when out of memory.
FrontConnection* frontConnectionNew(int clientSocket, const sockaddr_in& clientAddress);

// Shuts the TLS session down, closes both sockets, frees buffers and record and gives the
// connection count back.
void frontConnectionEnd(FrontConnection* c);

enum HandshakePass { PASS_DONE, PASS_WANTS_PEER, PASS_FAILED };

// Runs the handshake (its session made on the first pass) until it is done (logged with its
// time from accept), fails (logged) or waits for the peer (handshakeWant says for what).
HandshakePass handshakePass(FrontConnection* c);

// Thread entry (argument: the FrontConnection, its handshake done): backend connect, relay, end.
void* connectionThread(void* connection);
