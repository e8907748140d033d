// The rendezvous client: keeps the server announced at the rendezvous server, keeps the
// announcement alive, and punches a UDP path to a peer that asks for this server, then hands
// the punched socket to the new-peer callback and announces again on a new socket.
//
// Threads: a main thread (started by rendezvousClientStart, joined by rendezvousClientStop)
// and, per standing announcement, a send, a receive and a keepalive thread that it joins.
// The flags are atomics polled by every thread; sendQueue is the only locked structure.
#pragma once

#include "core/locked_list.h"
#include "relay/rendezvous_datagram.h"
#include "relay/rendezvous_exchange.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/socket.h>

enum RelayRole : uint8_t { RELAY_SERVER_MODE = 0, RELAY_CLIENT_MODE = 1 };

struct RendezvousSendItem {
    uint8_t datagram[RV_DATAGRAM_SIZE]; // plaintext
    sockaddr_storage destination;
    uint8_t key[RV_KEY_SIZE];
    // Enciphered with ownCipher; a failed send loses the announcement. A failed punch send
    // drops only itself.
    bool toServer;
};

// Called on the main thread once a path is punched; owns `socket` from the call on. `abort`
// turns to 1 when the client is being stopped, so that long waits inside can end early.
using RelayNewPeerFunction = void (*)(int socket, const sockaddr_storage* peerAddress,
                                      const sockaddr_storage* localAddress,
                                      const uint8_t* peerRelayId, uint8_t role, void* owner,
                                      const std::atomic<uint8_t>* abort);

struct RendezvousClient {
    std::atomic<uint8_t> stop;
    std::atomic<uint8_t> lost;
    std::atomic<uint8_t> punchSent;
    std::atomic<uint8_t> punchDone;
    uint8_t mode;              // always 1
    uint8_t keepaliveInterval; // seconds: 6
    void* owner;
    void (*logCallback)(const char* text);
    RelayNewPeerFunction newPeerCallback;
    // The server serial, cut to `size` and terminated, into `buffer`.
    void (*serverSerialCallback)(char* buffer, size_t size);
    RandomFunction random; // the relay's generator, used by the main thread only
    void* randomState;
    uint8_t relayId[16];
    uint8_t pin[4];
    LockedList<RendezvousSendItem>* sendQueue;
    int socket;
    sockaddr_storage serverAddress;
    uint32_t announcementId;
    std::atomic<uint8_t> role;
    // The receive thread's alone while the announcement stands; the main thread hands the peer
    // over from it after joining that thread.
    RendezvousExchange exchange;
    sockaddr_storage localAddress;
    uint8_t ownKey[RV_KEY_SIZE];
    // Keyed with ownKey by the announcement run; only read while the announcement stands.
    RendezvousCipher ownCipher;
    std::atomic<int64_t> lastReceiveMs; // monotonic
    char host[255];
    char port[9];
    pthread_t mainThread;
    bool mainStarted;
};

// A stopped client with the given identity and rendezvous server; the callbacks and the random
// source are the caller's to fill before rendezvousClientStart.
RendezvousClient* rendezvousClientCreate(const uint8_t* relayId, const uint8_t* pin,
                                         const char* host, const char* port);
// Starts the main thread: the pthread_create result. On failure the client stays stopped.
int rendezvousClientStart(RendezvousClient* client);
// Sets stop, wakes the send thread, joins the main thread (when started) and frees the client.
void rendezvousClientStop(RendezvousClient* client);

// printf into 1024 bytes, handed to the client's log callback unchanged.
void rendezvousLog(void (*logCallback)(const char*), const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The rendezvous client's default log callback: the text at info level, unchanged.
void relayLogInfo(const char* text);
// The server serial text for punch datagrams.
void relayServerSerial(char* buffer, size_t size);

int64_t relayMonotonicMs();
