/*
 * Relays between a client's TLS session and a backend socket on one thread, with one buffer for
 * each direction. Each round of relayRun first empties the buffers, then refills an empty one, and
 * waits in poll only when no step has brought new bytes. A buffer is refilled only once it is
 * empty, so a slow receiver holds back its sender. Each direction finishes on its own, and the
 * relay goes on until both have finished or a step fails.
 */
#include "front/relay.h"

#include "front/front_log.h"

#include <cerrno>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int kIdleWaitMs = 30000;

// STEP_NEXT_PASS starts the round again, so bytes just read are written out before the relay
// waits; STEP_GO_ON carries on with the next step of the round.
enum Step { STEP_GO_ON, STEP_NEXT_PASS, STEP_END };

bool tlsReading(const FrontConnection& c) {
    return c.toBackendFill == 0 && !c.clientFinished;
}

bool backendReading(const FrontConnection& c) {
    return c.toClientFill == 0 && !c.backendFinished;
}

// A TLS write may have to read first and a read may have to write, so each direction keeps its own
// want. Callers take TLS_WANT_NONE after a failed call as the end of the connection.
TlsWant wantOf(int error) {
    if (error == SSL_ERROR_WANT_READ) return TLS_WANT_READ;
    if (error == SSL_ERROR_WANT_WRITE) return TLS_WANT_WRITE;
    return TLS_WANT_NONE;
}

Step writeToClient(FrontConnection* c) {
    while (c->toClientWritten < c->toClientFill) {
        // SSL_get_error also looks at the thread's error queue, where an old entry could make a
        // mere want look like a failure.
        ERR_clear_error();
        int n = SSL_write(c->tls, c->toClient + c->toClientWritten,
                          int(c->toClientFill - c->toClientWritten));
        if (n > 0) {
            c->toClientWritten += size_t(n);
            c->writeWant = TLS_WANT_NONE;
            continue;
        }
        c->writeWant = wantOf(SSL_get_error(c->tls, n));
        if (c->writeWant == TLS_WANT_NONE) return STEP_END;
        // The offset and the buffer stay as they are, so the next try repeats the same write, as
        // OpenSSL requires.
        break;
    }
    // Setting both to 0 is what lets the backend be read again: with 5000 of 5000 bytes written
    // they become 0, while with 3000 written the rest goes out first.
    if (c->toClientWritten == c->toClientFill) c->toClientFill = c->toClientWritten = 0;
    return STEP_GO_ON;
}

Step sendToBackend(FrontConnection* c) {
    while (c->toBackendSent < c->toBackendFill) {
        ssize_t n = send(c->backendSocket, c->toBackend + c->toBackendSent,
                         c->toBackendFill - c->toBackendSent, MSG_NOSIGNAL);
        if (n > 0) {
            c->toBackendSent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The unsent rest stays in the buffer, and its fill makes relayWaitPlan ask for
            // POLLOUT.
            break;
        } else {
            return STEP_END;
        }
    }
    if (c->toBackendSent == c->toBackendFill) c->toBackendFill = c->toBackendSent = 0;
    return STEP_GO_ON;
}

Step readFromClient(FrontConnection* c) {
    ERR_clear_error();
    int n = SSL_read(c->tls, c->toBackend, int(kRelayBufferSize));
    if (n > 0) {
        c->toBackendFill = size_t(n);
        int on = 1;
        // Linux does not keep this option set, so it is renewed after each read.
        setsockopt(c->clientSocket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        c->readWant = TLS_WANT_NONE;
        return STEP_NEXT_PASS;
    }
    int error = SSL_get_error(c->tls, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
        c->clientFinished = true;
        c->readWant = TLS_WANT_NONE;
        // Passes the client's end on to the backend, which may still send its answer. Nothing is
        // cut off, since the client is read only when toBackend is empty.
        shutdown(c->backendSocket, SHUT_WR);
        return STEP_GO_ON;
    }
    c->readWant = wantOf(error);
    return c->readWant == TLS_WANT_NONE ? STEP_END : STEP_GO_ON;
}

Step receiveFromBackend(FrontConnection* c) {
    ssize_t n = recv(c->backendSocket, c->toClient, kRelayBufferSize, 0);
    if (n > 0) {
        c->toClientFill = size_t(n);
        return STEP_NEXT_PASS;
    }
    if (n == 0) {
        c->backendFinished = true;
        ERR_clear_error();
        // Tells the client that no more data follows. toClient is empty here, so the close notice
        // comes after the last bytes; the client may still send.
        SSL_shutdown(c->tls);
        ERR_clear_error();
        return STEP_GO_ON;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return STEP_GO_ON;
    return STEP_END;
}

// One wait; false ends the relay.
bool waitForSockets(FrontConnection* c) {
    RelayWait plan = relayWaitPlan(*c);
    pollfd fds[2] = {{c->clientSocket, plan.clientEvents, 0},
                     {plan.backendEvents ? c->backendSocket : -1, plan.backendEvents, 0}};
    int ready = poll(fds, 2, kIdleWaitMs);
    if (ready < 0) return errno == EINTR;
    // A quiet 30 seconds does not end the relay; the loop tries each step again and waits once
    // more.
    if (ready == 0) return true;
    const short broken = POLLERR | POLLNVAL;
    if ((fds[0].revents & broken) || (fds[1].revents & broken)) return false;
    // A hang-up with bytes still to read is let through, so that they are read first.
    if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) return false;
    if ((fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN) && (plan.backendEvents & POLLIN))
        c->backendFinished = true;
    return true;
}

} // namespace

RelayWait relayWaitPlan(const FrontConnection& c) {
    RelayWait plan{0, 0};
    // A pending write usually waits for POLLOUT, but for POLLIN when TLS must read first. With
    // both buffers empty and both sides open, each socket is waited for with POLLIN.
    if (c.toClientFill > 0) plan.clientEvents |= c.writeWant == TLS_WANT_READ ? POLLIN : POLLOUT;
    if (tlsReading(c)) plan.clientEvents |= c.readWant == TLS_WANT_WRITE ? POLLOUT : POLLIN;
    if (c.toBackendFill > 0) plan.backendEvents |= POLLOUT;
    if (backendReading(c)) plan.backendEvents |= POLLIN;
    return plan;
}

void relayRun(FrontConnection* c) {
    for (;;) {
        if (writeToClient(c) == STEP_END) break;
        if (sendToBackend(c) == STEP_END) break;
        bool toClientWasEmpty = c->toClientFill == 0;
        // Tried before any wait, because the session may already hold decrypted bytes that poll on
        // the socket cannot show.
        if (tlsReading(*c)) {
            Step step = readFromClient(c);
            if (step == STEP_END) break;
            if (step == STEP_NEXT_PASS) continue;
        }
        if (!c->backendFinished && toClientWasEmpty) {
            Step step = receiveFromBackend(c);
            if (step == STEP_END) break;
            if (step == STEP_NEXT_PASS) continue;
        }
        // Each side is marked finished only while its buffer is empty and is not read afterwards,
        // so no bytes are left over here.
        if (c->clientFinished && c->backendFinished) break;
        if (!waitForSockets(c)) break;
    }
    logLine("%s: closed", c->peerText);
}
