// Outgoing messages: one heap block of 8 spare bytes (room for the frame header, so a raw
// frame goes out as one buffer) followed by the message. Everything that passes a message on
// holds the address of its header, 8 bytes into the block; whoever queues it hands it over.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MESSAGE_SPARE_BYTES = 8;

// A zero-filled message of `payloadSize` payload bytes with its type and size set; null when
// the block cannot be allocated. On a receive thread a large block first waits for room among
// what all clients have queued (send_budget.h): null when its client closes meanwhile. So do the
// other builders below.
uint8_t* newMessage(uint8_t type, uint32_t payloadSize);

// A MSG_BULK_TRANSFER_REPLY, MSG_ISO_TRANSFER_REPLY or MSG_ISO_TRANSFER_PACKED_REPLY for a
// transfer on the device and endpoint. While the zero-copy setting of its kind is on, every reply
// of the type comes from allocTransferBuffer (a mapping of the device's pool when it is large
// enough, else the heap variant), which is what lets freeMessage tell pooled replies by their type;
// bulk replies with zero-copy off come from the kept heap blocks of reply_blocks.h, told the same
// way; others are newMessage's block. The spare bytes, the header and the first `zeroedPayload`
// payload bytes are zero, the rest of a reused mapping or kept block is not (the engine zeroes what
// the device does not write). Null when memory is short.
uint8_t* newTransferReply(uint8_t type, uint32_t payloadSize, uint32_t zeroedPayload,
                          uint32_t address, uint8_t endpoint);

// A heap copy of the whole block (spare bytes, header and payload), allocated as newMessage
// allocates its type; null on failure.
uint8_t* copyMessage(const uint8_t* message);

// MSG_TEXT_NOTICE carrying `text` and its terminating NUL.
uint8_t* makeTextNotice(const char* text);

// Bytes of the message's block: the spare bytes, the header and the payload.
size_t messageBlockBytes(const uint8_t* message);

// Releases an outgoing message; nothing for null. The one place that knows how each kind of
// outgoing buffer is given back.
void freeMessage(uint8_t* message);
