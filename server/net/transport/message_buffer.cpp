#include "net/transport/message_buffer.h"

#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/reply_blocks.h"
#include "usb/engine/zero_copy.h"
#include "usb/usb_settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Settings are read once at start-up, so a type is pooled for the whole run or never.
bool pooledReplyType(uint8_t type) {
    if (type == MSG_BULK_TRANSFER_REPLY) return usbSettings.enableBulkIntZeroCopy;
    if (type == MSG_ISO_TRANSFER_REPLY || type == MSG_ISO_TRANSFER_PACKED_REPLY)
        return usbSettings.enableIsoZeroCopy;
    return false;
}

// Bulk replies while bulk zero-copy is off: a kept heap block (reply_blocks.h).
bool keptReplyType(uint8_t type) {
    return type == MSG_BULK_TRANSFER_REPLY && !usbSettings.enableBulkIntZeroCopy;
}

// The message in a fresh reply block (null: null): its spare bytes, header and first
// `zeroedPayload` payload bytes zeroed, its type and size written.
uint8_t* startReply(uint8_t* block, uint8_t type, uint32_t payloadSize, uint32_t zeroedPayload) {
    if (!block) return nullptr;
    memset(block, 0,
           MESSAGE_SPARE_BYTES + MESSAGE_HEADER_SIZE + std::min(zeroedPayload, payloadSize));
    uint8_t* message = block + MESSAGE_SPARE_BYTES;
    setMessageType(message, type);
    setMessageSize(message, payloadSize);
    return message;
}

uint8_t* newKeptReply(uint8_t type, uint32_t payloadSize, uint32_t zeroedPayload) {
    uint8_t* block =
        takeReplyBlock(size_t(MESSAGE_SPARE_BYTES) + MESSAGE_HEADER_SIZE + payloadSize);
    return startReply(block, type, payloadSize, zeroedPayload);
}

// Every block of a message type is allocated the same way, whoever builds it, since
// freeMessage tells the kinds apart by the type alone.
uint8_t* allocBlock(uint8_t type, size_t length) {
    if (keptReplyType(type)) return takeReplyBlock(length);
    // The pool's zero-filled heap variant: no mapping is asked for below that minimum.
    if (pooledReplyType(type)) return allocTransferBuffer(0, 0, uint32_t(length), INT32_MAX);
    return static_cast<uint8_t*>(calloc(1, length));
}

} // namespace

uint8_t* newMessage(uint8_t type, uint32_t payloadSize) {
    size_t length = size_t(MESSAGE_SPARE_BYTES) + MESSAGE_HEADER_SIZE + payloadSize;
    uint8_t* block = allocBlock(type, length);
    if (!block) return nullptr;
    if (keptReplyType(type)) memset(block, 0, length);
    uint8_t* message = block + MESSAGE_SPARE_BYTES;
    setMessageType(message, type);
    setMessageSize(message, payloadSize);
    return message;
}

uint8_t* newTransferReply(uint8_t type, uint32_t payloadSize, uint32_t zeroedPayload,
                          uint32_t address, uint8_t endpoint) {
    if (keptReplyType(type)) return newKeptReply(type, payloadSize, zeroedPayload);
    if (!pooledReplyType(type)) return newMessage(type, payloadSize);
    int32_t minimum = type == MSG_BULK_TRANSFER_REPLY ? usbSettings.minBulkIntZeroCopySize
                                                      : usbSettings.minIsoZeroCopySize;
    uint32_t length = MESSAGE_SPARE_BYTES + MESSAGE_HEADER_SIZE + payloadSize;
    uint8_t* block = allocTransferBuffer(address, endpoint, length, minimum);
    return startReply(block, type, payloadSize, zeroedPayload);
}

uint8_t* copyMessage(const uint8_t* message) {
    size_t length = size_t(MESSAGE_SPARE_BYTES) + MESSAGE_HEADER_SIZE + messageSize(message);
    uint8_t* block = allocBlock(messageType(message), length);
    if (!block) return nullptr;
    memcpy(block, message - MESSAGE_SPARE_BYTES, length);
    return block + MESSAGE_SPARE_BYTES;
}

uint8_t* makeTextNotice(const char* text) {
    size_t length = strlen(text);
    uint8_t* message = newMessage(MSG_TEXT_NOTICE, uint32_t(length + 1));
    if (message) memcpy(messagePayload(message), text, length);
    return message;
}

void freeMessage(uint8_t* message) {
    if (!message) return;
    if (pooledReplyType(messageType(message))) {
        releaseTransferBuffer(message - MESSAGE_SPARE_BYTES, messageAddress(message));
        return;
    }
    if (keptReplyType(messageType(message))) {
        giveReplyBlock(message - MESSAGE_SPARE_BYTES);
        return;
    }
    free(message - MESSAGE_SPARE_BYTES);
}
