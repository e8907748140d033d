/*
 * Allocates messages with spare bytes in front of the header and hands out a pointer to the
 * header, not to the block. A message must therefore be released with freeMessage, which steps
 * back to the address the allocator returned.
 */
#include "net/message_buffer.h"

#include "net/message_header.h"
#include "net/message_types.h"

#include <cstdlib>
#include <cstring>

uint8_t* newMessage(uint8_t type, uint32_t payloadSize) {
    size_t length = size_t(MESSAGE_SPARE_BYTES) + MESSAGE_HEADER_SIZE + payloadSize;
    auto* block = static_cast<uint8_t*>(calloc(1, length));
    if (!block) return nullptr;
    uint8_t* message = block + MESSAGE_SPARE_BYTES;
    setMessageType(message, type);
    setMessageSize(message, payloadSize);
    return message;
}

uint8_t* copyMessage(const uint8_t* message) {
    // The spare bytes are copied too, and the length relies on the size stored in the header.
    size_t length = size_t(MESSAGE_SPARE_BYTES) + MESSAGE_HEADER_SIZE + messageSize(message);
    auto* block = static_cast<uint8_t*>(malloc(length));
    if (!block) return nullptr;
    memcpy(block, message - MESSAGE_SPARE_BYTES, length);
    return block + MESSAGE_SPARE_BYTES;
}

uint8_t* makeTextNotice(const char* text) {
    size_t length = strlen(text);
    // The extra byte stays zero from calloc and terminates the text.
    uint8_t* message = newMessage(MSG_TEXT_NOTICE, uint32_t(length + 1));
    if (message) memcpy(messagePayload(message), text, length);
    return message;
}

void freeMessage(uint8_t* message) {
    if (!message) return;
    free(message - MESSAGE_SPARE_BYTES);
}
