/*
 * Routes a message to its handler by its type byte. fillHandlerTable has to run before the first
 * dispatchMessage, since a type with an empty slot is logged as unknown and dropped.
 */
#include "net/handler_table.h"

#include "core/log.h"
#include "net/handlers.h"
#include "net/message_header.h"
#include "net/message_types.h"

// With 256 slots, any uint8_t type is a valid index.
MessageHandler handlerTable[256] = {};

void fillHandlerTable() {
    handlerTable[MSG_HELLO] = handleHello;
    handlerTable[MSG_ECHO] = handleEcho;
    handlerTable[MSG_NULL_REQUEST] = handleNullRequest;
    handlerTable[MSG_KEEPALIVE] = handleKeepalive;
    handlerTable[MSG_STUB_QUERY] = handleStubQuery;
    handlerTable[MSG_NOOP] = handleNoop;
    handlerTable[MSG_SKYLATCH_SWITCH] = handleSkylatchSwitch;
}

void dispatchMessage(uint16_t connectionId, const uint8_t* message) {
    uint8_t type = messageType(message);
    MessageHandler handler = handlerTable[type];
    if (!handler) {
        logWarning("Warning, this server has received an unknown message of type %d", type);
        return;
    }
    handler(connectionId, message, type);
}
