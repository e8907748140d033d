#include "front/linkseal_main.h"

#include "core/text.h"
#include "front/endpoint.h"
#include "front/front_connection.h"
#include "front/front_log.h"
#include "front/front_settings.h"
#include "front/front_state.h"
#include "front/monotonic.h"
#include "front/silent_connections.h"
#include "front/tls_context.h"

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

constexpr size_t kThreadStack = 262144;
constexpr int kBacklog = 64;

void installSignals() {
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
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, kBacklog) != 0) {
        logLine("listen %s: %s", frontSettings.listen, errorText(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The connection waits among the silent ones for its first bytes.
void admitConnection(SilentConnections* silent, int fd, const sockaddr_in& peer) {
    if (!silentAdmit(silent, frontSettings.maxConnections)) {
        logPeerLine(peer.sin_addr.s_addr, "connection limit %d reached — refusing",
                    frontSettings.maxConnections);
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    FrontConnection* c = frontConnectionNew(fd, peer);
    if (!c) {
        close(fd);
        connectionCountGive();
        return;
    }
    silent->oldestFirst.push_back(c);
}

// Connection threads leave the signals to the accept loop, whose wait they are meant to wake.
void startConnection(FrontConnection* c, pthread_attr_t* attributes) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t thread;
    int error = pthread_create(&thread, attributes, connectionThread, c);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        logLine("pthread_create: %s", errorText(error));
        frontConnectionEnd(c);
    }
}

// One poll watches the listening socket and every silent connection; it wakes at least once a
// second for the signal flags, and at the oldest silent connection's deadline.
void acceptLoop(int listener, pthread_attr_t* attributes) {
    SilentConnections silent{};
    std::vector<pollfd> fds;
    std::vector<FrontConnection*> ready;
    while (!frontState.stopRequested) {
        if (frontState.reloadRequested) {
            frontState.reloadRequested = 0;
            if (tlsContextBuild() == 0)
                logLine("certificates reloaded");
            else
                logLine("reload failed — keeping the old certificates");
        }
        fds.assign(1, {listener, POLLIN, 0});
        silentPollEntries(silent, &fds);
        int waitMs = silentWaitMs(silent, monotonicMs(), 1000);
        if (poll(fds.data(), nfds_t(fds.size()), waitMs) < 0) continue;
        logLeftOutPeerLines();
        ready.clear();
        silentSweep(&silent, fds.data() + 1, monotonicMs(), &ready);
        for (FrontConnection* c : ready)
            startConnection(c, attributes);
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        admitConnection(&silent, fd, peer);
    }
    silentCloseAll(&silent);
}

} // namespace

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
    sockaddr_in unused;
    if (strncmp(frontSettings.backend, "local:", 6) != 0 &&
        endpointResolve(frontSettings.backend, &unused) != 0)
        logLine("backend '%s' does not resolve yet — will retry per connection",
                frontSettings.backend);
    installSignals();
    // Connections still served when the loop ends go on until the process is gone, so the
    // library's state must outlive exit().
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (tlsContextBuild() != 0) return 1;
    int listener = openListener(listenAddress);
    if (listener < 0) {
        tlsContextRelease();
        return 1;
    }
    logLine("linkseal: %s -> %s (%s, transparent=%d%s)", frontSettings.listen,
            frontSettings.backend, frontSettings.cert, frontSettings.transparent,
            frontSettings.ca[0] ? ", client certificates required" : "");
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kThreadStack);

    acceptLoop(listener, &attributes);

    logLine("stopping");
    pthread_attr_destroy(&attributes);
    close(listener);
    return 0;
}
