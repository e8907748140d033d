// The byte stream of one client. Every kind (plain TCP, TLS, the relay link) begins its record
// with these operations, allocated with calloc: the Client that owns the record calls
// `release` and then frees it with free().
//
// Threads: one receive thread reads, one transmit thread writes. `write` is called with the
// owning client's send lock held and no other lock (never the client-list mutex); `shutdown`
// and `release` with the client-list mutex held; `read` without any lock. `shutdown` may run
// while a `read` or `write` is blocked on another thread and must make it return.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

struct Connection {
    // Turns off send coalescing. Called once by the accepting or connecting thread before the
    // handshake. 0 on success, else the failed call's result with errno set.
    int (*setNoDelay)(Connection* connection);

    // Ends the stream in both directions so that a blocked `read` or `write` returns at once.
    // May be called more than once; later calls do nothing.
    void (*shutdown)(Connection* connection);

    // The local end's address into `address` (room for *length bytes; *length updated).
    // 0 on success, else -1 with errno set.
    int (*getLocalAddress)(Connection* connection, sockaddr* address, socklen_t* length);

    // Makes the stream ready, on the accepting or connecting thread. 1 ready, 0 failed.
    int (*handshake)(Connection* connection);

    // Reads up to `length` bytes. The count read; 0 at the end of the stream; negative on
    // failure, with errno EAGAIN when the caller should simply read again.
    ssize_t (*read)(Connection* connection, void* buffer, size_t length);

    // Writes up to `length` bytes. The count written; 0 or negative on failure. A peer that
    // takes nothing for the client send timeout (CLIENT_SEND_TIMEOUT_SECONDS) fails the write
    // with errno EAGAIN. A message whose writes together take longer than that timeout is ended
    // by the client's keepalive thread with `shutdown`, however the partial writes went.
    ssize_t (*write)(Connection* connection, const void* buffer, size_t length);

    // Frees what the stream holds, descriptors included; the record itself is the owner's.
    // Called once, after every thread that used the stream has ended.
    void (*release)(Connection* connection);

    // A short text for the "connected as connection" log line, cut to `size` and always
    // terminated; returns `buffer`.
    char* (*describe)(Connection* connection, char* buffer, size_t size);

    // Writes what the stream takes at once, never waiting: the count written, or 0 / negative
    // (errno EAGAIN: nothing fits now). Called like `write`. Null for a kind that cannot: its
    // messages always go through the transmit thread.
    ssize_t (*tryWrite)(Connection* connection, const void* buffer, size_t length);
};

// Seconds one write may make no progress, and seconds the writes of one message may take in
// all, before the client is given up.
constexpr int CLIENT_SEND_TIMEOUT_SECONDS = 5;

// Gives a client socket the send timeout above. 0 on success, else -1 with errno set.
int setClientSendTimeout(int socket);

// Bytes a client socket holds unsent before a write waits. The kernel wakes a writer that waits
// on a full send buffer (up to 4 MiB) only once a third of it has drained, so a peer reading
// tens of KiB a second would look as if it took nothing for the send timeout. With this bound
// a waiting writer is woken once less than half of it is left unsent.
constexpr int CLIENT_UNSENT_BYTES = 128 << 10;

// Gives a client socket that bound, logging a failure: the stream works without it.
void boundClientUnsentBytes(int socket);

// Ends a connection that never became a client: shutdown, release, free.
void discardConnection(Connection* connection);

// Turns the delay of small writes off on a new client's stream. False when that fails: logged,
// the connection discarded.
bool setClientNoDelay(Connection* connection);
