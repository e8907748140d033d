#include "net/transport/message_buffer.h"

#include "core/memory_return.h"

#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "net/transport/reply_blocks.h"
#include "net/transport/send_budget.h"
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

// Every block of a message type is allocated the same way, whoever builds it, since
// freeMessage tells the kinds apart by the type alone. A pooled block is a mapping of the
// device's pool only for a transfer reply that names its device and reaches `minimum`; the
// default is the pool's zero-filled heap variant, as no mapping is asked for below that minimum.
uint8_t* allocBlock(uint8_t type, size_t length, uint32_t address = 0, uint8_t endpoint = 0,
                    int32_t minimum = INT32_MAX) {
    if (!reserveLargeMessage(length)) return nullptr;
    if (keptReplyType(type)) return takeReplyBlock(length);
    if (pooledReplyType(type))
        return allocTransferBuffer(address, endpoint, uint32_t(length), minimum);
    return static_cast<uint8_t*>(allocZeroed(length));
}

// The message in `block` (null passes through): the spare bytes, the header and the first
// `zeroedPayload` payload bytes zeroed (a kept block or reused mapping holds old bytes), then
// its type and size set.
uint8_t* startMessage(uint8_t* block, uint8_t type, uint32_t payloadSize, uint32_t zeroedPayload) {
    if (!block) return nullptr;
    memset(block, 0,
           MESSAGE_SPARE_BYTES + MESSAGE_HEADER_SIZE + std::min(zeroedPayload, payloadSize));
    uint8_t* message = block + MESSAGE_SPARE_BYTES;
    setMessageType(message, type);
    setMessageSize(message, payloadSize);
    return message;
}

size_t blockLength(uint32_t payloadSize) {
    return size_t(MESSAGE_SPARE_BYTES) + MESSAGE_HEADER_SIZE + payloadSize;
}

} // namespace

uint8_t* newMessage(uint8_t type, uint32_t payloadSize) {
    // Only a kept block may hold old payload bytes; the others come zero-filled.
    return startMessage(allocBlock(type, blockLength(payloadSize)), type, payloadSize,
                        keptReplyType(type) ? payloadSize : 0);
}

uint8_t* newTransferReply(uint8_t type, uint32_t payloadSize, uint32_t zeroedPayload,
                          uint32_t address, uint8_t endpoint) {
    int32_t minimum = type == MSG_BULK_TRANSFER_REPLY ? usbSettings.minBulkIntZeroCopySize
                                                      : usbSettings.minIsoZeroCopySize;
    return startMessage(allocBlock(type, blockLength(payloadSize), address, endpoint, minimum),
                        type, payloadSize, zeroedPayload);
}

uint8_t* copyMessage(const uint8_t* message) {
    size_t length = messageBlockBytes(message);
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

size_t messageBlockBytes(const uint8_t* message) {
    return blockLength(messageSize(message));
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
