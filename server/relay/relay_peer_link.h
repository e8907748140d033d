// The reliable packet link on a punched UDP socket: one ENet host with one peer and one
// channel, MTU 900, and a service thread that moves received packets into receiveQueue.
//
// Every ENet call on the host is made with hostLock held; a servicing thread lets it go only
// while it waits in poll() on the socket, so writers can send and flush meanwhile.
// Lock order: the client-list mutex (writers, shutdown), then hostLock or receiveQueue's lock.
#pragma once

#include "core/locked_list.h"
#include "core/mutex.h"

#include <atomic>
#include <cstdint>
#include <enet/enet.h>
#include <pthread.h>
#include <sys/socket.h>

constexpr unsigned RELAY_LINK_MTU = 900;

struct RelayPeerLink {
    sockaddr_storage localAddress;
    sockaddr_storage peerAddress;
    int socket;     // owned by `host` once it exists
    ENetHost* host; // null once destroyed
    ENetPeer* peer; // null until connected
    std::atomic<uint8_t> closing;
    char message[255]; // why the connect step failed
    pthread_t serviceThread;
    bool serviceThreadStarted;
    LockedList<ENetPacket>* receiveQueue; // a null item: the peer disconnected
    uint32_t readOffset;
    ENetPacket* currentPacket;
    uint8_t peerRelayId[16];
    uint8_t role; // RelayRole
    Mutex hostLock;
    bool endQueued;                    // shutdown queued its end-of-stream item
    const std::atomic<uint8_t>* abort; // the rendezvous client's stop, for the connect wait
};

// A link record for a punched socket; the caller then runs relayPeerConnect.
RelayPeerLink* relayPeerLinkCreate(int socket, const sockaddr_storage* peerAddress,
                                   const sockaddr_storage* localAddress, const uint8_t* peerRelayId,
                                   uint8_t role, const std::atomic<uint8_t>* abort);

// Creates the host on the socket, waits for (Client Mode) or makes (Server Mode) the
// connection, and starts the service thread. 1 connected; 0 with `message` set, the host
// destroyed and the socket closed.
int relayPeerConnect(RelayPeerLink* link);

// Sends `length` bytes as one reliable packet on channel 0 and flushes. `length` when sent;
// 0 when the link has no peer; -1 (errno set) when the packet cannot be sent.
ssize_t relayLinkWrite(RelayPeerLink* link, const void* bytes, size_t length);

// Reads one packet whole, or its first part and then exactly the rest. The count; 0 at end
// of stream; -1 with errno EPROTO when `length` does not fit the packet (it is dropped). With
// `deadlineMs` >= 0 (monotonic) the wait ends there, or when `abort` is set: -2.
ssize_t relayLinkRead(RelayPeerLink* link, void* buffer, size_t length, int64_t deadlineMs = -1);

// Ends the link: queues end of stream, stops and joins the service thread (which destroys the
// host and socket). Later calls do nothing.
void relayLinkShutdown(RelayPeerLink* link);
// Frees the packets left, the queue and the record. After relayLinkShutdown.
void relayLinkFree(RelayPeerLink* link);

// ENet's host made to run on an existing, bound UDP socket (ENet closes it at destroy).
// Null on failure (the socket is then still the caller's).
ENetHost* relayHostOnSocket(int socket);
