/*
 * Answers the requests that need no device: a keepalive only refreshes the client's activity time,
 * a no-op does nothing, and the rest queue a small fixed reply.
 */
#include "net/transport/client_list.h"
#include "net/requests/handlers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"

#include <ctime>

void handleKeepalive(uint16_t connectionId, const uint8_t*, uint8_t) {
    // Held through the clock call, because the found Client may be used only under this lock. An
    // id no longer listed is ignored.
    MutexLock lock(clientList->mutex);
    if (Client* client = findClientLocked(connectionId))
        clock_gettime(CLOCK_MONOTONIC, &client->lastActivity);
}

void handleNullRequest(uint16_t connectionId, const uint8_t*, uint8_t) {
    queueMessage(connectionId, newMessage(MSG_NULL_REPLY, 0));
}

void handleEcho(uint16_t connectionId, const uint8_t* message, uint8_t) {
    uint8_t* reply = newMessage(MSG_ECHO_REPLY, 0);
    if (reply) echoRequestHeader(reply, message);
    queueMessage(connectionId, reply);
}

void handleStubQuery(uint16_t connectionId, const uint8_t* message, uint8_t) {
    uint8_t* reply = newMessage(MSG_STUB_QUERY_REPLY, 12);
    if (reply) echoRequestHeader(reply, message);
    queueMessage(connectionId, reply);
}

void handleNoop(uint16_t, const uint8_t*, uint8_t) {}
