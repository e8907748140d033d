#include "net/transport/client_threads.h"

#include "core/byte_order.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/mutex.h"
#include "net/transport/client_list.h"
#include "net/transport/framing.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/net_settings.h"
#include "net/transport/request_side.h"
#include "net/transport/send_budget.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <unistd.h>

namespace {

Mutex keepaliveMutex;
std::condition_variable keepaliveDone;
int keepaliveThreads GUARDED_BY(keepaliveMutex) = 0;

uint16_t takeId(void* argument) {
    auto* block = static_cast<uint16_t*>(argument);
    uint16_t id = *block;
    delete block;
    return id;
}

// Listed and not closing; the check every client thread makes before it goes on.
bool clientIsOpen(uint16_t connectionId) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    return client && !client->closing;
}

// The receive thread logs how a stream ended only while nothing else is ending the client.
bool clientIsActive(uint16_t connectionId, bool receiving) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    return client && !client->closing && !(receiving ? client->txEnded : client->rxEnded);
}

void logStreamEnd(uint16_t connectionId, const ReceiveResult& result) {
    const char* how = nullptr;
    if (result.status == RECEIVE_HEADER_ENDED && result.readResult == 0)
        how = "gracefully (rx msg size)";
    else if (result.status == RECEIVE_HEADER_ENDED && result.readError == ECONNRESET)
        how = "abruptly (rx msg size)";
    else if (result.status == RECEIVE_BODY_ENDED && result.readResult < 0 &&
             result.readError == ECONNRESET)
        how = "abruptly (rx msg data)";
    if (how && clientIsActive(connectionId, true))
        logInfo("Connection %d remotely disconnected %s", connectionId, how);
}

// A message is a sign of life only for a client marked stale.
void refreshIfStale(uint16_t connectionId) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    if (!client || !client->stale) return;
    clock_gettime(CLOCK_MONOTONIC, &client->lastActivity);
    client->stale = 0;
}

// A client whose reads were held is not silent for that time: its silence counts from now.
void endHoldLocked(Client* client) REQUIRES(clientList->mutex) {
    client->receiveHeld = false;
    clock_gettime(CLOCK_MONOTONIC, &client->lastActivity);
    client->stale = 0;
}

// Holds the receive thread while more than SEND_QUEUE_HIGH_WATER bytes wait to go out to its
// client, until the send path has them below SEND_QUEUE_LOW_WATER, the transmitting ends or
// the client closes; and, while every client's queues together are past their limit, as long as
// it holds more than its fair share (send_budget.h). The requests stay in the socket meanwhile
// and TCP pushes back on the client. Only the receive thread waits: replies from completions are
// always queued. False when receiving should stop: the client is not open, or it was held and
// nothing it sends would be answered any more.
bool waitForSendRoom(uint16_t connectionId) {
    bool heldForTotal = false;
    for (;;) {
        {
            MutexLock lock(clientList->mutex);
            Client* client = findClientLocked(connectionId);
            if (!client) return false;
            // Without a transmit thread nothing drains.
            if (client->queuedBytes > SEND_QUEUE_HIGH_WATER && client->transmitReady) {
                // Set before the bytes are read again, so that the send path either sees it and
                // wakes this thread, or freed its bytes before they are read here.
                client->receiveHeld = true;
                while (!client->closing && !client->txEnded &&
                       client->queuedBytes >= SEND_QUEUE_LOW_WATER)
                    lock.wait(client->closingSignal);
                endHoldLocked(client);
                if (client->txEnded) return false;
            }
            if (client->closing) return false;
            if (!client->transmitReady || client->txEnded ||
                !heldForSendQueues(client->queuedBytes, heldForTotal)) {
                if (heldForTotal) endHoldLocked(client);
                return !(heldForTotal && client->txEnded);
            }
            client->receiveHeld = true;
            heldForTotal = true;
        }
        waitForSendQueuesBelowLow();
    }
}

void markReceiveHeld(uint16_t connectionId, bool held) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    if (!client) return;
    if (held)
        client->receiveHeld = true;
    else
        endHoldLocked(client);
}

const ReceiveWait receiveWait = {clientIsOpen, markReceiveHeld};

// The send path is done with a message of `bytes` block bytes; a held receive thread goes on
// once the client's bytes are below the low-water mark.
void sendPathDone(Client* client, size_t bytes) {
    size_t left = client->queuedBytes -= bytes;
    sendBytesDone(bytes);
    if (left >= SEND_QUEUE_LOW_WATER || !client->receiveHeld) return;
    MutexLock lock(clientList->mutex);
    client->closingSignal.notify_all();
}

int64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Ends a client whose stream no longer takes what it is sent: its stream is shut down, so the
// receive side ends too and the keepalive timeout removes it. Caller holds clientList->mutex.
void giveUpSendingLocked(Client* client) REQUIRES(clientList->mutex) {
    client->txEnded = 1; // the receive side then ends without a "remotely" line
    client->connection->shutdown(client->connection);
}

// Writes run under the client's own send lock, never under the client-list mutex, so a peer
// that reads slowly holds up nobody but itself.
ssize_t writeToClient(void* context, const void* data, size_t length) {
    auto* client = static_cast<Client*>(context);
    ssize_t n;
    int err;
    {
        MutexLock lock(client->sendLock);
        n = client->connection->write(client->connection, data, length);
        err = errno;
    }
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        logWarning("Warning, connection %u took nothing for %d seconds; closing it",
                   unsigned(client->connectionId), CLIENT_SEND_TIMEOUT_SECONDS);
        MutexLock lock(clientList->mutex);
        giveUpSendingLocked(client);
    }
    errno = err;
    return n;
}

// The whole-message bound of the send path: a peer that keeps taking a few bytes at a time
// never trips the socket's own timeout. Caller holds clientList->mutex.
void checkSendDeadlineLocked(Client* client) REQUIRES(clientList->mutex) {
    int64_t since = client->sendingSince.load();
    if (since == 0 || client->txEnded) return;
    if (monotonicNanoseconds() - since < int64_t(CLIENT_SEND_TIMEOUT_SECONDS) * 1000000000) return;
    logWarning("Warning, connection %u took more than %d seconds to receive one message; "
               "closing it",
               unsigned(client->connectionId), CLIENT_SEND_TIMEOUT_SECONDS);
    giveUpSendingLocked(client);
}

void markEnded(uint16_t connectionId, bool receiving) {
    MutexLock lock(clientList->mutex);
    Client* client = findClientLocked(connectionId);
    if (!client) return;
    (receiving ? client->rxEnded : client->txEnded) = 1;
    client->closingSignal.notify_all(); // a held receive thread ends with the transmitting
}

} // namespace

void* transmitThread(void* argument) {
    uint16_t connectionId = takeId(argument);
    int32_t compressionLimit = getIntProperty("CompressionLimit", 384);
    // The record outlives this thread: removeConnection joins it before freeing the record.
    Client* client = nullptr;
    LockedList<uint8_t>* sendQueue = nullptr;
    {
        MutexLock lock(clientList->mutex);
        client = findClientLocked(connectionId);
        if (client) {
            sendQueue = client->sendQueue;
            client->compressionLimit = compressionLimit;
            client->transmitReady = 1;
        }
    }
    TransmitBuffer buffer;
    // The queue's claim is held while a message is written; this thread keeps it when it ends,
    // so that sendReply never writes past the end of the transmitting.
    bool claimed = false;
    while (sendQueue && clientIsOpen(connectionId)) {
        uint8_t* message = listPopClaim(sendQueue);
        claimed = true;
        if (!message) break;
        size_t written = 0, frameLength = 0;
        if (client->resumeMessage == message) {
            written = client->resumeWritten;
            frameLength = client->resumeFrameLength;
            client->resumeMessage = nullptr;
        }
        ssize_t writeResult = 1;
        size_t bytes = messageBlockBytes(message);
        client->sendingSince.store(monotonicNanoseconds());
        SendStatus status = sendMessageFrom(message, &buffer, compressionLimit, written,
                                            frameLength, writeToClient, client, &writeResult);
        client->sendingSince.store(0);
        freeMessage(message);
        releaseLargeTransmitBuffer(&buffer);
        sendPathDone(client, bytes);
        if (status == SEND_DONE) {
            listUnclaim(sendQueue);
            claimed = false;
            continue;
        }
        if (status == SEND_WRITE_FAILED && writeResult == 0 && clientIsActive(connectionId, false))
            logInfo("Connection %d remotely disconnected gracefully (tx)", connectionId);
        if (status == SEND_FRAME_CHANGED) {
            // The rest of that frame is lost: the stream cannot go on.
            logError("Out of memory finishing a message for connection %u; closing it",
                     unsigned(connectionId));
            MutexLock lock(clientList->mutex);
            giveUpSendingLocked(client);
        }
        break;
    }
    if (sendQueue && !claimed) listClaimForGood(sendQueue);
    markEnded(connectionId, false);
    freeTransmitBuffer(&buffer);
    return nullptr;
}

void sendReply(uint16_t connectionId, uint8_t* message) {
    if (!message) return;
    Client* client = nullptr;
    {
        MutexLock lock(clientList->mutex);
        Client* listed = findClientLocked(connectionId);
        if (listed && listed->sendQueue) {
            if (listed->closing || !listed->transmitReady || !listed->connection->tryWrite ||
                !listClaimIfIdle(listed->sendQueue)) {
                queueMessageLocked(listed, message);
                return;
            }
            client = listed;
        }
    }
    if (!client) {
        freeMessage(message);
        return;
    }
    // Under the claim the record lives on: its transmit thread waits for the claim before it
    // ends, and removal joins that thread.
    thread_local struct Holder {
        TransmitBuffer buffer;
        ~Holder() { freeTransmitBuffer(&buffer); }
    } holder;
    const uint8_t* frame = nullptr;
    size_t frameLength = 0;
    size_t written = 0;
    // A sender that holds the send lock, or a frame too big to send, is left to the transmit
    // thread, which waits and logs as usual.
    bool framed =
        frameMessage(message, &holder.buffer, client->compressionLimit, &frame, &frameLength);
    if (framed && client->sendLock.try_lock()) {
        Connection* connection = client->connection;
        while (written < frameLength) {
            ssize_t n = connection->tryWrite(connection, frame + written, frameLength - written);
            if (n <= 0) break;
            written += size_t(n);
        }
        client->sendLock.unlock();
        if (written > 0) traceTransmit(message);
    }
    // The transmit thread frames whatever is left again in a buffer of its own.
    releaseLargeTransmitBuffer(&holder.buffer);
    if (framed && written == frameLength) {
        freeMessage(message);
        listUnclaim(client->sendQueue);
        return;
    }
    client->resumeMessage = message;
    client->resumeWritten = written;
    client->resumeFrameLength = frameLength;
    addQueuedBytes(client, messageBlockBytes(message));
    listUnclaim(client->sendQueue, message);
}

bool waitForForwardRoom(uint16_t targetId, uint16_t senderId) {
    bool held = false;
    MutexLock lock(clientList->mutex);
    for (;;) {
        Client* sender = findClientLocked(senderId);
        if (!sender || sender->closing) return false;
        Client* target = findClientLocked(targetId);
        // The target's own bound, with its hysteresis: held until below the low-water mark.
        bool full = target && target->transmitReady && !target->closing && !target->txEnded &&
                    (target->queuedBytes > (held ? SEND_QUEUE_LOW_WATER : SEND_QUEUE_HIGH_WATER) ||
                     heldForSendQueues(target->queuedBytes, held));
        if (!full) {
            if (held) endHoldLocked(sender);
            return true;
        }
        sender->receiveHeld = true;
        held = true;
        // On the sender's own signal, which lives as long as this thread: the target's record
        // may go while this waits. Its closing ends the wait at once; the target is looked at
        // again every tenth of a second.
        lock.waitFor(sender->closingSignal, std::chrono::milliseconds(100));
    }
}

void* receiveThread(void* argument) {
    uint16_t connectionId = takeId(argument);
    // Everything it logs comes of what the client sent.
    ClientLogLines lines(connectionId);
    Connection* connection = nullptr;
    {
        MutexLock lock(clientList->mutex);
        Client* client = findClientLocked(connectionId);
        if (client) connection = client->connection;
    }
    ReceiveBuffers buffers;
    while (connection && waitForSendRoom(connectionId)) {
        ReceiveResult result = receiveMessage(connection, &buffers, connectionId, clientIsOpen);
        if (result.status == RECEIVE_DROPPED) {
            releaseLargeReceiveBuffers(&buffers);
            continue;
        }
        if (result.status != RECEIVE_MESSAGE) {
            logStreamEnd(connectionId, result);
            break;
        }
        refreshIfStale(connectionId);
        const uint8_t* message = result.message;
        if (netSettings.traceMsgs)
            logDebug("rx:t=%d,a=%u,s=%u", messageType(message), messageAddress(message),
                     messageSize(message));
        {
            LargeMessageRoom room(connectionId, &receiveWait);
            requestSide.dispatchMessage(connectionId, message);
        }
        releaseLargeReceiveBuffers(&buffers);
    }
    markEnded(connectionId, true);
    freeReceiveBuffers(&buffers);
    return nullptr;
}

void* pingThread(void* argument) {
    uint16_t connectionId = takeId(argument);
    // Below 1 the thread would queue pings without pause.
    int32_t interval = getIntProperty("PingInterval", 4);
    if (interval < 1) interval = 1;
    int32_t counter = 0;
    // The record outlives this thread: removeConnection joins it before freeing the record.
    Client* client;
    {
        MutexLock lock(clientList->mutex);
        client = findClientLocked(connectionId);
    }
    auto tick = std::chrono::steady_clock::now();
    while (client && clientIsOpen(connectionId)) {
        if (counter == interval) {
            uint8_t* ping = newMessage(MSG_PING, 4);
            if (ping) putU32(messagePayload(ping), uint32_t(time(nullptr)));
            queueMessage(connectionId, ping);
            counter = 0;
            continue;
        }
        // A second's pause that ends at once when the client starts closing.
        tick += std::chrono::seconds(1);
        MutexLock lock(clientList->mutex);
        while (!client->closing)
            if (!lock.waitUntil(client->closingSignal, tick)) break;
        if (client->closing) break;
        ++counter;
    }
    return nullptr;
}

void* keepaliveThread(void* argument) {
    uint16_t connectionId = takeId(argument);
    int32_t interval = getIntProperty("PingInterval", 4);
    // Detached: nobody joins it, so its plain second's pause holds up no removal.
    while (clientIsOpen(connectionId)) {
        sleep(1);
        bool timedOut = false;
        {
            MutexLock lock(clientList->mutex);
            Client* client = findClientLocked(connectionId);
            if (!client) break;
            checkSendDeadlineLocked(client);
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long idle = (long long)now.tv_sec - client->lastActivity.tv_sec;
            if (idle > interval) client->stale = 1;
            // A client whose requests are held is not silent: the server does not read it. It
            // is given up when it takes nothing, like any other.
            timedOut = idle > netSettings.pingTimeout && !client->receiveHeld;
        }
        if (timedOut) {
            removeConnection(connectionId, "timeout");
            break;
        }
    }
    keepaliveThreadEnded();
    return nullptr;
}

void keepaliveThreadStarting() {
    MutexLock lock(keepaliveMutex);
    ++keepaliveThreads;
}

void keepaliveThreadEnded() {
    MutexLock lock(keepaliveMutex);
    if (--keepaliveThreads == 0) keepaliveDone.notify_all();
}

void waitForKeepaliveThreads() {
    MutexLock lock(keepaliveMutex);
    while (keepaliveThreads != 0)
        lock.wait(keepaliveDone);
}
