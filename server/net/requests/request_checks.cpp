/*
 * Lets a handler drop a request early: each check returns true to go on, or logs the connection
 * and message type and returns false, sending no answer.
 */
#include "net/requests/request_checks.h"

#include "core/log.h"
#include "net/transport/message_header.h"
#include "net/transport/net_settings.h"

bool payloadHolds(uint16_t connectionId, const uint8_t* message, uint32_t needed) {
    // A payload of exactly `needed` bytes passes; with 9 needed, 8 are refused.
    if (messageSize(message) >= needed) return true;
    logWarning("Warning, connection %u sent a message of type %u with %u payload bytes where %u "
               "are needed; dropped",
               unsigned(connectionId), unsigned(messageType(message)), messageSize(message),
               needed);
    return false;
}

bool remoteAdminAllows(uint16_t connectionId, const uint8_t* message) {
    if (netSettings.remoteAdmin) return true;
    logWarning("Warning, connection %u sent a message of type %u, which needs RemoteAdmin; "
               "dropped",
               unsigned(connectionId), unsigned(messageType(message)));
    return false;
}
