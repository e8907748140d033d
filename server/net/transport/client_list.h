// Every connected client, in the process-wide clientList. Its mutex guards the list and every
// field of every Client but `sendLock` and `sendingSince`; a Client belongs to the list and is
// freed only by removeConnection. Client threads are handed the connection id and look the
// record up again each time.
//
// Lock order: clientList, then a client's sendQueue or devicePasswords. A client's sendLock is
// taken alone: no write runs while the client-list mutex is held, nor any copy of a message or
// free of a queue.
#pragma once

#include "core/locked_list.h"
#include "core/mutex.h"
#include "net/transport/client_device_passwords.h"
#include "net/transport/connection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>

struct Client {
    uint16_t connectionId;
    uint8_t connectionUuid[16];
    sockaddr_storage peerAddress;
    char clientIdText[64]; // from MSG_HELLO, after ClientIdMap
    char clientText2[64];  // the second text of MSG_HELLO
    char interfaceName[256];
    LockedList<uint8_t>* sendQueue; // outgoing messages; a null item stops transmitThread
    timespec lastActivity;          // CLOCK_MONOTONIC
    pthread_t transmitThreadId;
    pthread_t receiveThreadId;
    pthread_t pingThreadId;
    pthread_t keepaliveThreadId; // detached
    bool transmitStarted, receiveStarted, pingStarted;
    Connection* connection;
    uint8_t closing; // every client thread ends when it sees it
    uint8_t txEnded;
    uint8_t rxEnded;
    uint8_t stale;                               // idle longer than PingInterval
    uint8_t removing;                            // a removeConnection is under way
    uint8_t starting;                            // listed, its threads not yet all started
    LockedList<DevicePassword>* devicePasswords; // used up by binding the device
    // Notified under the list mutex when `closing` is set: the ping thread's pause ends at once;
    // also when `txEnded` is set, and when the send path brings `queuedBytes` below the
    // low-water mark while the receive thread is held.
    std::condition_variable closingSignal;
    // Held by the transmit thread around every write of `connection`; whatever else must write
    // on the stream takes it too.
    Mutex sendLock;
    // CLOCK_MONOTONIC nanoseconds at which the message now being written began; 0 between
    // messages. The keepalive thread ends a client whose message takes longer than
    // CLIENT_SEND_TIMEOUT_SECONDS in all.
    std::atomic<int64_t> sendingSince;
    // Set by the transmit thread once it runs: from then on sendReply may write a message itself
    // when nothing is queued or being written, with the transmit thread's compression limit.
    uint8_t transmitReady;
    int32_t compressionLimit;
    // A message sendReply began but could not finish, put back at the head of sendQueue with the
    // frame bytes already written; set and taken under the send queue's claim.
    uint8_t* resumeMessage;
    size_t resumeWritten;
    size_t resumeFrameLength;
    // Block bytes (messageBlockBytes) of the messages handed to this client that its send path
    // has not freed yet: queued, being written, or put back to resume. Above
    // SEND_QUEUE_HIGH_WATER the receive thread stops reading requests until they are below
    // SEND_QUEUE_LOW_WATER, the transmitting ends or the client closes; also while all clients'
    // bytes together are past their limit (send_budget.h), and while a forward from it waits
    // for room at its target. `receiveHeld` is set meanwhile, and the keepalive timeout waits.
    std::atomic<size_t> queuedBytes;
    std::atomic<bool> receiveHeld;
};

// What one client may have waiting to go out before its receive thread stops reading: room for
// a few large bulk replies so that a client reading at its pace never waits for it, yet little
// enough that dozens of clients that never read stay within tens of MiB. Reading resumes at
// half of it, so that the thread is not woken for every message the client takes. A single
// message larger than the mark is still queued and sent.
constexpr size_t SEND_QUEUE_HIGH_WATER = size_t(2) << 20;
constexpr size_t SEND_QUEUE_LOW_WATER = SEND_QUEUE_HIGH_WATER / 2;

extern LockedList<Client>* clientList;

// The listed client with this id, or null. Caller holds clientList->mutex.
Client* findClientLocked(uint16_t connectionId) REQUIRES(clientList->mutex);

// Creates the list, accepts clients from then on and installs the client-field lookup of the
// event-command runner and the connection-id check. The request layer wires itself to the list
// afterwards (installRequestWiring).
void createClientList();
// Waits for the client threads that outlive their record to end, then frees the (empty) list
// and takes both lookups back.
void destroyClientList();

// Turns a ready Connection (handshake done) into a listed Client and starts its threads (without
// the client-list mutex held). The Client takes the Connection over: 1. When one of its threads
// cannot start (logged), the client is removed again at once with the reason "thread start
// failed"; still 1. Once removeAllClients has begun, or when no connection id is free (logged),
// nothing is added: 0, and the caller still owns the Connection.
int addConnection(Connection* connection, const sockaddr_storage* peerAddress);

// Runs the handshake of a new connection and lists it as a client (addConnection); when either
// fails, the connection is discarded.
void admitConnection(Connection* connection, const sockaddr_storage* peerAddress);

// Test seam: called by addConnection, with no lock held, right before it starts a new client's
// threads (null: nothing).
void setClientThreadsStartHookForTesting(void (*hook)(uint16_t connectionId));

// Releases the devices the client uses, closes it, waits for its threads and frees it; returns once
// the record is gone, also when another thread was already removing it. Nothing for an id no longer
// listed. Never called from the client's own receive, transmit or ping thread (it joins them).
void removeConnection(uint16_t connectionId, const char* reason);

// Refuses new clients from now on, then removes the first listed client until none is left,
// then waits for the request work handed off to other threads (requestSide).
void removeAllClients(const char* reason);

// Hands `message` to that client's send queue; freed when the client is gone. Null: nothing.
void queueMessage(uint16_t connectionId, uint8_t* message);
// queueMessage for a listed client that has a send queue, found by the caller, who holds
// clientList->mutex.
void queueMessageLocked(Client* client, uint8_t* message) REQUIRES(clientList->mutex);
// Counts `bytes` as handed to the client's send path, in its own and in all clients' total.
void addQueuedBytes(Client* client, size_t bytes);
// Queues a copy to every listed client, then frees `message`.
void broadcastMessage(uint8_t* message);
