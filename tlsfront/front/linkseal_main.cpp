/*
 * Starts the front-end and runs its accept loop on the calling thread. Start-up goes from settings
 * through signal handlers, TLS context and listening socket to the handshake workers, and stops at
 * the first step that fails. The loop then moves connections between the waiting list and the
 * workers: accepted ones wait, ready ones are queued for a pass, and those returned from a pass
 * wait again. Signal handlers only set flags, which the loop reads at the top of each round.
 */
#include "front/linkseal_main.h"

#include "core/text.h"
#include "front/endpoint.h"
#include "front/front_connection.h"
#include "front/front_log.h"
#include "front/front_settings.h"
#include "front/front_state.h"
#include "front/handshake_passes.h"
#include "front/monotonic.h"
#include "front/tls_context.h"
#include "front/waiting_handshakes.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes of stack per thread: 256 connection threads reserve 64 MiB together.
constexpr size_t kThreadStack = 262144;
constexpr int kBacklog = 64;

void installSignals() {
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = frontSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the accept loop's wait must see the signal
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int openListener(const sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine("socket: %s", errorText(errno));
        return -1;
    }
    int on = 1;
    // Lets a restart bind the port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kBacklog) != 0) {
        logLine("listen %s: %s", frontSettings.listen, errorText(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The connection waits for its first bytes among the handshakes waiting for their peer.
void admitConnection(WaitingHandshakes* waiting, int fd, const sockaddr_in& peer) {
    // The place is counted before the connection is set up, so every failure after this point must
    // give it back.
    if (!connectionCountTake(frontSettings.maxConnections)) {
        logPeerLine(peer.sin_addr.s_addr, "connection limit %d reached — refusing",
                    frontSettings.maxConnections);
        close(fd);
        return;
    }
    // Non-blocking, so a handshake that needs more from the peer can give up its worker instead of
    // holding it in a read.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    FrontConnection* c = frontConnectionNew(fd, peer);
    if (!c) {
        close(fd);
        connectionCountGive();
        return;
    }
    // Added at the back, which keeps the longest waiting at the front.
    waiting->longestWaitingFirst.push_back(c);
}

// One poll watches the listening socket (unless accepts are deferred at the limit), the passes'
// ends and every connection waiting for its peer; it wakes at least once a second for the signal
// flags, and at the oldest waiting connection's deadline.
void acceptLoop(int listener) {
    WaitingHandshakes waiting{};
    std::vector<pollfd> fds;
    std::vector<FrontConnection*> moved;
    while (!frontState.stopRequested) {
        if (frontState.reloadRequested) {
            // Cleared before the rebuild, so a SIGHUP that arrives during it causes another reload
            // instead of being lost.
            frontState.reloadRequested = 0;
            if (tlsContextBuild() == 0)
                logLine("certificates reloaded");
            else
                logLine("reload failed — keeping the old certificates");
        }
        // poll skips a descriptor of -1. If the listener stayed in while accepts are deferred, a
        // pending connection would wake every poll at once and the loop would spin.
        int watched = waitingAcceptsNow(waiting, frontSettings.maxConnections) ? listener : -1;
        fds.assign({{watched, POLLIN, 0}, {handshakePasses.wakeFd, POLLIN, 0}});
        waitingPollEntries(waiting, &fds);
        // The cap of 1000 ms also bounds the delay of a signal that lands after the flag tests but
        // before poll, since such a signal does not interrupt the wait.
        int waitMs = waitingMsToDeadline(waiting, monotonicMs(), 1000);
        // After a signal the loop goes back to the flags; the entries hold no results to use.
        if (poll(fds.data(), nfds_t(fds.size()), waitMs) < 0) continue;
        logLeftOutPeerLines();
        moved.clear();
        // The waiting connections' entries start after the two fixed ones. They match the list
        // only while it is unchanged since the entries were made, so returned and new connections
        // are added after the sweep.
        waitingSweep(&waiting, fds.data() + 2, monotonicMs(), &moved);
        handshakePassesQueue(moved);
        if (fds[1].revents & POLLIN) {
            handshakePassesTakeReturned(&moved);
            for (FrontConnection* c : moved)
                waitingReturn(&waiting, c);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // A deferred connection stays in the listen backlog until a later round. The other answers
        // go on to accept, and admitConnection closes the connection if the count is still at the
        // limit.
        if (waitingMakeRoom(&waiting, frontSettings.maxConnections) == Admission::Defer) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        admitConnection(&waiting, fd, peer);
    }
    waitingCloseAll(&waiting);
}

} // namespace

// Only sets flags of type sig_atomic_t, because logging or rebuilding the context is not allowed
// inside a signal handler.
void frontSignalHandler(int signal) {
    if (signal == SIGHUP)
        frontState.reloadRequested = 1;
    else
        frontState.stopRequested = 1;
}

int linksealMain(int argc, char** argv) {
    int result = settingsFromCommandLine(argc, argv, &frontSettings);
    if (result) return result;
    sockaddr_in listenAddress;
    if (endpointResolve(frontSettings.listen, &listenAddress) != 0) {
        logLine("bad listen address '%s'", frontSettings.listen);
        return 2;
    }
    // This lookup serves only as an early warning; its address is not used, and a failure does not
    // stop the start. A backend that begins with "local:" is not looked up.
    sockaddr_in unused;
    if (strncmp(frontSettings.backend, "local:", 6) != 0 &&
        endpointResolve(frontSettings.backend, &unused) != 0)
        logLine("backend '%s' does not resolve yet — will retry per connection",
                frontSettings.backend);
    // In place before the slower set-up, so a stop that arrives during it is remembered and ends
    // the loop at its first test.
    installSignals();
    // Connections still served when the loop ends go on until the process is gone, so the
    // library's state must outlive exit().
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Built before the port is opened, so no client can connect to a front-end without a usable
    // context.
    if (tlsContextBuild() != 0) return 1;
    int listener = openListener(listenAddress);
    if (listener < 0) {
        tlsContextRelease();
        return 1;
    }
    // The workers start relay threads with these until the process is gone.
    static pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins these threads, so they must free their own resources when they end.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kThreadStack);

    if (!handshakePassesStart(&attributes)) {
        close(listener);
        return 1;
    }
    logLine("linkseal: %s -> %s (%s, transparent=%d%s)", frontSettings.listen,
            frontSettings.backend, frontSettings.cert, frontSettings.transparent,
            frontSettings.ca[0] ? ", client certificates required" : "");
    acceptLoop(listener);

    logLine("stopping");
    close(listener);
    return 0;
}
