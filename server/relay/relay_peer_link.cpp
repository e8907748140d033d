/*
 * Runs ENet on an already punched UDP socket and offers it as blocking packet reads and writes.
 * relayPeerConnect makes the host, waits for the connect event and starts a service thread; that
 * thread moves received packets into receiveQueue, from which relayLinkRead takes them, while
 * writers send directly under hostLock. A null queue item marks end of stream. Shutdown wakes
 * readers, joins the thread and destroys the host, and only then may the record be freed.
 */
#include "relay/relay_peer_link.h"

#include "net/requests/base58.h"
#include "relay/relay_timing.h"
#include "relay/rendezvous_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int SOCKET_BUFFER_BYTES = 256 * 1024;
constexpr int SERVICE_TIMEOUT_MS = 1000;
// Longest single poll, so that ENet's resend and timeout clocks are looked at regularly.
constexpr int POLL_SLICE_MS = 20;

// ENet's global setup is process-wide, so call_once runs it a single time even when several links
// start together.
void initialiseEnetOnce() {
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

// One enet_host_service pass at a time under hostLock, waiting in poll() with the lock
// released until `budgetMs` is spent: > 0 an event, 0 none, < 0 an ENet error.
int serviceHost(RelayPeerLink* link, ENetEvent* event, int budgetMs) {
    const int64_t deadline = relayMonotonicMs() + budgetMs;
    for (;;) {
        int rc;
        {
            // The lock covers one non-blocking pass only; a wait inside ENet would keep writers
            // out for the whole budget.
            MutexLock lock(link->hostLock);
            if (!link->host) return -1;
            rc = enet_host_service(link->host, event, 0);
        }
        if (rc != 0) return rc;
        int64_t left = deadline - relayMonotonicMs();
        // Checked after the pass, so even a spent budget services the host once. With 50 ms left
        // the poll lasts 20, with 7 left it lasts 7, and a stop is noticed after at most about one
        // slice.
        if (left <= 0 || link->closing || (link->abort && *link->abort)) return 0;
        pollfd p{link->socket, POLLIN, 0};
        if (poll(&p, 1, int(left < POLL_SLICE_MS ? left : POLL_SLICE_MS)) < 0 && errno != EINTR)
            return -1;
    }
}

// ENet keeps the host in network byte order but the port in host order, so only the port is
// converted.
bool fromPeerAddress(const ENetAddress& address, const sockaddr_storage& peer) {
    auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return address.host == in.sin_addr.s_addr && address.port == ntohs(in.sin_port);
}

// May be called repeatedly. Destroying the host also closes the socket and frees the peer slots,
// so `peer` must be cleared with it; relayLinkWrite then sees a null peer and returns 0.
void destroyHost(RelayPeerLink* link) {
    MutexLock lock(link->hostLock);
    if (!link->host) return;
    enet_host_destroy(link->host);
    link->host = nullptr;
    link->peer = nullptr;
}

const char* roleText(uint8_t role) {
    return role == RELAY_CLIENT_MODE ? "(Client Mode)" : "(Server Mode)";
}

// Also reached when the first event is not a connect, or comes from an address other than the
// punched one.
void failTimedOut(RelayPeerLink* link) {
    std::string id = base58Encode(link->peerRelayId, 16);
    snprintf(link->message, sizeof link->message, "%s Connection to Skylatch peer %s timed out",
             roleText(link->role), id.c_str());
    destroyHost(link);
}

// The queue takes over each received packet, so the thread does not touch it after appending.
// Other event types are ignored.
void* peerThread(void* argument) {
    auto* link = static_cast<RelayPeerLink*>(argument);
    for (;;) {
        ENetEvent event;
        int rc = serviceHost(link, &event, SERVICE_TIMEOUT_MS);
        if (rc < 0) return nullptr; // the host stays for shutdown to destroy
        // An event is queued even while closing: release frees what the queue holds.
        if (rc > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
            listAppend(link->receiveQueue, event.packet);
        else if (rc > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT)
            listPushStop(link->receiveQueue);
        if (link->closing) {
            destroyHost(link);
            return nullptr;
        }
    }
}

// Waits for an item until `deadlineMs` (or for ever when it is < 0) or until `abort` is set.
// False when the wait ended without an item.
bool popUntil(RelayPeerLink* link, ENetPacket** packet, int64_t deadlineMs) {
    LockedList<ENetPacket>* list = link->receiveQueue;
    MutexLock lock(list->mutex);
    while (!list->head) {
        if (deadlineMs < 0) {
            // Without a deadline `abort` is not looked at: only a queued item ends this wait,
            // which is why shutdown must push one.
            lock.wait(list->notEmpty);
            continue;
        }
        int64_t left = deadlineMs - relayMonotonicMs();
        if (left <= 0 || (link->abort && *link->abort)) return false;
        // Waits in slices of at most 100 ms so that `abort` is noticed. A deadline 250 ms away
        // gives waits of about 100, 100 and 50.
        lock.waitFor(list->notEmpty, std::chrono::milliseconds(left < 100 ? left : 100));
    }
    LockedListNode<ENetPacket>* node = list->head;
    list->head = node->next;
    // Taking the last item must reset the tail too, or the next append would link to a deleted
    // node; threads waiting for an empty list are then woken.
    if (!list->head) {
        list->tail = nullptr;
        list->drained.notify_all();
    }
    *packet = node->item;
    delete node;
    return true;
}

// Accepts null because end-of-stream items in the queue carry no packet.
void destroyPacket(ENetPacket* packet) {
    if (packet) enet_packet_destroy(packet);
}

} // namespace

ENetHost* relayHostOnSocket(int socket) {
    initialiseEnetOnce();
    ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!host) return nullptr;
    // ENet opened a socket of its own when the host was made; it is closed and replaced by the
    // punched one, whose bound port the peer already knows.
    enet_socket_destroy(host->socket);
    host->socket = socket;
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_RCVBUF, SOCKET_BUFFER_BYTES);
    enet_socket_set_option(socket, ENET_SOCKOPT_SNDBUF, SOCKET_BUFFER_BYTES);
    enet_socket_get_address(socket, &host->address);
    host->mtu = RELAY_LINK_MTU;
    // The peer slots took the default MTU when the host was made.
    for (size_t i = 0; i < host->peerCount; ++i)
        enet_peer_reset(&host->peers[i]);
    return host;
}

RelayPeerLink* relayPeerLinkCreate(int socket, const sockaddr_storage* peerAddress,
                                   const sockaddr_storage* localAddress, const uint8_t* peerRelayId,
                                   uint8_t role, const std::atomic<uint8_t>* abort) {
    auto* link = new RelayPeerLink{};
    link->socket = socket;
    link->peerAddress = *peerAddress;
    link->localAddress = *localAddress;
    memcpy(link->peerRelayId, peerRelayId, 16);
    link->role = role;
    link->abort = abort;
    return link;
}

int relayPeerConnect(RelayPeerLink* link) {
    link->host = relayHostOnSocket(link->socket);
    // No host took over the socket, so it is closed here. On the later failure paths destroyHost
    // closes it.
    if (!link->host) {
        close(link->socket);
        snprintf(link->message, sizeof link->message, "Error %s occurred creating Skylatch host",
                 roleText(link->role));
        return 0;
    }
    ENetEvent event;
    if (link->role == RELAY_SERVER_MODE) {
        auto& in = reinterpret_cast<const sockaddr_in&>(link->peerAddress);
        ENetAddress address{in.sin_addr.s_addr, ntohs(in.sin_port)};
        {
            MutexLock lock(link->hostLock);
            link->peer = enet_host_connect(link->host, &address, 1, 0);
        }
        if (!link->peer) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            snprintf(link->message, sizeof link->message,
                     "(Server Mode) Peer error while trying Skylatch at %s:%d", text,
                     ntohs(in.sin_port));
            destroyHost(link);
            return 0;
        }
        int rc = serviceHost(link, &event, relayTiming.connectWaitMs);
        if (rc <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
            {
                MutexLock lock(link->hostLock);
                enet_peer_reset(link->peer);
            }
            failTimedOut(link);
            return 0;
        }
    } else {
        int rc = serviceHost(link, &event, relayTiming.connectWaitMs);
        // The host has a single peer slot, so a connect from any other address ends the attempt
        // instead of waiting for the right one.
        if (rc <= 0 || event.type != ENET_EVENT_TYPE_CONNECT ||
            !fromPeerAddress(event.peer->address, link->peerAddress)) {
            failTimedOut(link);
            return 0;
        }
        MutexLock lock(link->hostLock);
        link->peer = event.peer;
        // The connecting side proposed its own MTU; the link never sends more than 900.
        if (link->peer->mtu > RELAY_LINK_MTU) link->peer->mtu = RELAY_LINK_MTU;
    }
    // The queue must exist before the thread starts, since the thread appends to it at once.
    link->receiveQueue = listCreate<ENetPacket>();
    link->serviceThreadStarted =
        pthread_create(&link->serviceThread, nullptr, peerThread, link) == 0;
    if (!link->serviceThreadStarted) {
        snprintf(link->message, sizeof link->message, "%s Error starting the Skylatch peer thread",
                 roleText(link->role));
        destroyHost(link);
        return 0;
    }
    return 1;
}

ssize_t relayLinkWrite(RelayPeerLink* link, const void* bytes, size_t length) {
    ENetPacket* packet = enet_packet_create(bytes, length, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) {
        errno = ENOMEM;
        return -1;
    }
    MutexLock lock(link->hostLock);
    // A destroyed host leaves no peer, and the write then reports 0 rather than an error.
    if (!link->peer) {
        enet_packet_destroy(packet);
        return 0;
    }
    // ENet owns the packet only after a successful send; on failure it is still ours to destroy.
    if (!link->host || enet_peer_send(link->peer, 0, packet) != 0) {
        enet_packet_destroy(packet);
        errno = EPIPE;
        return -1;
    }
    // Sends now instead of leaving the packet for the service thread's next pass.
    enet_host_flush(link->host);
    return ssize_t(length);
}

ssize_t relayLinkRead(RelayPeerLink* link, void* buffer, size_t length, int64_t deadlineMs) {
    // The rest of a partly read packet must be asked for exactly. For a packet of 105 bytes, a
    // read of 5 keeps it with readOffset 5, and the next read must ask for 100; any other length
    // drops it with EPROTO. No wait happens here, so the deadline does not matter.
    if (ENetPacket* open = link->currentPacket) {
        link->currentPacket = nullptr;
        size_t left = open->dataLength - link->readOffset;
        if (length != left) {
            enet_packet_destroy(open);
            errno = EPROTO;
            return -1;
        }
        memcpy(buffer, open->data + link->readOffset, left);
        enet_packet_destroy(open);
        return ssize_t(length);
    }
    ENetPacket* packet = nullptr;
    if (!popUntil(link, &packet, deadlineMs)) return -2;
    if (!packet) {
        // End of stream stays queued, so that every later read sees it too.
        listPushStop(link->receiveQueue);
        return 0;
    }
    if (length > packet->dataLength) {
        enet_packet_destroy(packet);
        errno = EPROTO;
        return -1;
    }
    memcpy(buffer, packet->data, length);
    if (length == packet->dataLength) {
        enet_packet_destroy(packet);
    } else {
        link->currentPacket = packet;
        link->readOffset = uint32_t(length);
    }
    return ssize_t(length);
}

// End of stream is queued first, so that a reader blocked without a deadline wakes. endQueued
// keeps a repeated call from adding another item.
void relayLinkShutdown(RelayPeerLink* link) {
    if (link->receiveQueue && !link->endQueued) {
        link->endQueued = true;
        listPushStop(link->receiveQueue);
    }
    link->closing = 1;
    if (link->serviceThreadStarted) {
        pthread_join(link->serviceThread, nullptr);
        link->serviceThreadStarted = false;
    }
    // Needed when the thread never started or left on an ENet error; otherwise it has already
    // destroyed the host.
    destroyHost(link);
}

void relayLinkFree(RelayPeerLink* link) {
    destroyPacket(link->currentPacket);
    // The queue is null when the connect step failed before creating it.
    if (link->receiveQueue) {
        listClear(link->receiveQueue, destroyPacket);
        listDestroy(link->receiveQueue);
    }
    delete link;
}
