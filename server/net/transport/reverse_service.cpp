/*
 * Dials out to the configured reverse clients and passes each connected socket to admitConnection.
 * The service thread repeats passes: each reads the list, splits it at commas, resolves an entry,
 * skips it when one of its addresses already has a client, and otherwise takes the first address
 * that connects. The plain and TLS kinds share this path and differ in setting keys, connection
 * type and the TLS material kept in the service record. The connect wait and the pause between
 * passes poll the stop request in short steps, since stopping joins the thread.
 */
#include "net/transport/reverse_service.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"
#include "net/transport/client_list.h"
#include "net/transport/reverse_entries.h"
#include "net/transport/tcp_connection.h"
#include "net/transport/tls_connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How often waits look at the stop request.
constexpr auto STOP_CHECK = std::chrono::milliseconds(200);
constexpr size_t MAX_HOST_LENGTH = 254;
constexpr size_t MAX_PORT_LENGTH = 31;

// The cast holds because `service` is the first member of TcpSslReverseService. A plain service
// has no material behind it, so only the TLS paths may call this.
TcpSslReverseService* reverseSsl(NetworkService* service) {
    return reinterpret_cast<TcpSslReverseService*>(service);
}

bool setBlocking(int socket, bool blocking) {
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, flags) == 0;
}

// True when a listed client's peer address is one of the resolved addresses.
bool alreadyConnected(const addrinfo* results) {
    MutexLock lock(clientList->mutex);
    for (const addrinfo* candidate = results; candidate; candidate = candidate->ai_next) {
        // Zero-filling fixes the bytes past ai_addrlen, so that whole structures can be compared.
        // The port takes part too: the same host on another port counts as not connected.
        sockaddr_storage address{};
        memcpy(&address, candidate->ai_addr, candidate->ai_addrlen);
        if (listFindLocked(clientList, [&](const Client* client) {
                return memcmp(&client->peerAddress, &address, sizeof address) == 0;
            }))
            return true;
    }
    return false;
}

// The first resolved address that connects, as a socket; -1 when none does.
int connectFirst(const addrinfo* results, NetworkService* service, sockaddr_storage* connected) {
    for (const addrinfo* candidate = results; candidate; candidate = candidate->ai_next) {
        if (stopIsRequested(service)) return -1;
        int fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                        candidate->ai_protocol);
        if (fd < 0) continue;
        // Each address gets its own time limit, so an entry with three silent addresses can take
        // about 12 seconds.
        if (!connectWithTimeout(fd, candidate->ai_addr, candidate->ai_addrlen, service)) {
            close(fd);
            continue;
        }
        *connected = sockaddr_storage{};
        memcpy(connected, candidate->ai_addr, candidate->ai_addrlen);
        return fd;
    }
    return -1;
}

void connectEntry(NetworkService* service, std::string_view entry, bool tls) {
    ReverseListKeys keys = reverseListKeys(tls);
    ReverseEntry parts = splitReverseEntry(entry);
    std::string host(parts.host);
    std::string port = parts.port ? std::string(*parts.port)
                                  : std::to_string(getIntProperty(keys.portKey, keys.defaultPort));
    if (host.size() > MAX_HOST_LENGTH || port.size() > MAX_PORT_LENGTH) {
        logWarning("Warning, reverse client entry %.*s is too long; skipped", int(entry.size()),
                   entry.data());
        return;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICSERV accepts the port only as a number, so no service name is looked up;
    // AI_ADDRCONFIG leaves out address families for which this machine has no address configured.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &results);
    if (rc != 0) {
        logWarning(tls ? "Error '%s' (%d) calling getaddrinfo for reverse SSL client %s:%s"
                       : "Error '%s' (%d) calling getaddrinfo for reverse client %s:%s",
                   gai_strerror(rc), rc, host.c_str(), port.c_str());
        return;
    }
    sockaddr_storage connected;
    // `connected` is filled only when a socket comes back, and it is a copy, so it stays valid
    // after freeaddrinfo. An entry that already has a client takes the -1 path and ends without a
    // log line.
    int fd = alreadyConnected(results) ? -1 : connectFirst(results, service, &connected);
    freeaddrinfo(results);
    if (fd < 0) return;

    Connection* connection =
        tls ? newTcpSslConnection(service, &reverseSsl(service)->material, fd, true)
            : newTcpConnection(fd, true);
    if (!setClientNoDelay(connection)) return;
    admitConnection(connection, &connected);
}

// Empty entries (",," or a trailing comma) name nothing and are passed over.
void connectPass(NetworkService* service, const std::string& list, bool tls) {
    // For "a:1,,b" the ranges are 0-3, the empty 4-4 and 5-6; start then becomes 7, past the size
    // of 6, and the loop ends.
    size_t start = 0;
    while (start <= list.size() && !stopIsRequested(service)) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string::npos ? list.size() : comma;
        if (end > start)
            connectEntry(service, std::string_view(list).substr(start, end - start), tls);
        start = end + 1;
    }
}

void* reverseThread(NetworkService* service, bool tls) {
    // Only the low 8 bits count; 0 still pauses a second, so passes never run back to back.
    int period = getIntProperty("ReverseClientsRetryPeriod", 15) & 0xff;
    // A setting of 300 becomes 44 seconds, and 256 becomes 0 and then 1. The period is read once
    // per thread, so a change takes effect when the service is next started.
    if (period == 0) period = 1;
    const char* listKey = reverseListKeys(tls).listKey;
    while (!stopIsRequested(service)) {
        if (std::optional<std::string> list = getRawProperty(listKey, nullptr))
            connectPass(service, *list, tls);
        // The pause is counted from the end of the pass, so slow connects lengthen the cycle and
        // do not eat into the pause.
        Clock::time_point next = Clock::now() + std::chrono::seconds(period);
        while (Clock::now() < next && !stopIsRequested(service))
            std::this_thread::sleep_for(STOP_CHECK);
    }
    return nullptr;
}

void* reverseTcpThread(void* service) {
    return reverseThread(static_cast<NetworkService*>(service), false);
}

void* reverseSslThread(void* service) {
    return reverseThread(static_cast<NetworkService*>(service), true);
}

bool reverseTcpInit(NetworkService*, int32_t*) {
    return true;
}

bool reverseSslInit(NetworkService* service, int32_t*) {
    return prepareTlsMaterial(&reverseSsl(service)->material);
}

// Serves both the cleanup entry, after a failed start-up, and onDestroy through reverseSslDestroy.
void reverseSslCleanup(NetworkService* service) {
    freeTlsMaterial(&reverseSsl(service)->material);
}

void reverseSslDestroy(NetworkService* service, int) {
    reverseSslCleanup(service);
}

} // namespace

bool connectWithTimeout(int socket, const sockaddr* address, socklen_t length,
                        NetworkService* service) {
    // Non-blocking mode makes connect return at once, which leaves the waiting to the poll loop.
    // Only the successful returns restore blocking mode; connectFirst closes the socket after a
    // false.
    if (!setBlocking(socket, false)) return false;
    if (connect(socket, address, length) == 0) return setBlocking(socket, true);
    if (errno != EINPROGRESS) return false;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(REVERSE_CONNECT_SECONDS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || stopIsRequested(service)) return false;
        pollfd ready{socket, POLLOUT, 0};
        // Waits 200 ms while more than that is left, and just 50 when 50 are left. A timeout or
        // EINTR goes round again, where the deadline and the stop request are checked anew.
        int n = poll(&ready, 1, int(std::min<long long>(left.count(), STOP_CHECK.count())));
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) break;
    }
    // The socket also becomes ready when the connect failed, so SO_ERROR has to tell success from
    // failure.
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0)
        return false;
    return setBlocking(socket, true);
}

void connectReverseClients(NetworkService* service, const std::string& list) {
    connectPass(service, list, false);
}

// `service` must come from newTcpSslReverseService, because connectEntry takes the TLS material
// out of its record.
void connectReverseSslClients(NetworkService* service, const std::string& list) {
    connectPass(service, list, true);
}

NetworkService* newTcpReverseService() {
    auto* service = static_cast<NetworkService*>(calloc(1, sizeof(NetworkService)));
    *service = NetworkService{
        .init = reverseTcpInit,
        .start = genericServiceStart,
        .stop = genericServiceStop,
        .threadEntry = reverseTcpThread,
    };
    copyText(service->name, "TCP Reverse Service");
    return service;
}

NetworkService* newTcpSslReverseService() {
    auto* self = static_cast<TcpSslReverseService*>(calloc(1, sizeof(TcpSslReverseService)));
    // The service sits at the start of the record, so the pointer returned here is also the one
    // calloc gave and can be passed to free().
    NetworkService* service = &self->service;
    *service = NetworkService{
        .onDestroy = reverseSslDestroy,
        .init = reverseSslInit,
        .start = genericServiceStart,
        .stop = genericServiceStop,
        .cleanup = reverseSslCleanup,
        .threadEntry = reverseSslThread,
    };
    copyText(service->name, "TCP SSL Reverse Service");
    return service;
}
