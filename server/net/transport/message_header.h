// The 33-byte header at the start of every client message, and the 8-byte frame header in
// front of every message on a stream. All fields little-endian; read and written in place.
#pragma once

#include "core/byte_order.h"

#include <cstdint>

// MessageHeader: type (1), reserved (4), five tag words (20), address (4), payload size (4).
constexpr uint32_t MESSAGE_TYPE_OFFSET = 0;
constexpr uint32_t MESSAGE_RESERVED_OFFSET = 1;
constexpr uint32_t MESSAGE_TAG_OFFSET = 5;
constexpr uint32_t MESSAGE_TAG_WORDS = 5;
constexpr uint32_t MESSAGE_ADDRESS_OFFSET = 25;
constexpr uint32_t MESSAGE_SIZE_OFFSET = 29;
constexpr uint32_t MESSAGE_HEADER_SIZE = 33;

// FrameHeader: compressedSize (0 = the message follows raw), then size (header + payload).
constexpr uint32_t FRAME_COMPRESSED_SIZE_OFFSET = 0;
constexpr uint32_t FRAME_SIZE_OFFSET = 4;
constexpr uint32_t FRAME_HEADER_SIZE = 8;

// Neither frame field, nor the length of an outgoing message, may exceed this.
constexpr uint32_t MAX_FRAME_SIZE = 52428800;

inline uint8_t messageType(const uint8_t* message) {
    return message[MESSAGE_TYPE_OFFSET];
}
inline uint32_t messageTag(const uint8_t* message, unsigned word) {
    return getU32(message + MESSAGE_TAG_OFFSET + 4 * word);
}
inline uint32_t messageAddress(const uint8_t* message) {
    return getU32(message + MESSAGE_ADDRESS_OFFSET);
}
inline uint32_t messageSize(const uint8_t* message) {
    return getU32(message + MESSAGE_SIZE_OFFSET);
}
inline uint8_t* messagePayload(uint8_t* message) {
    return message + MESSAGE_HEADER_SIZE;
}
inline const uint8_t* messagePayload(const uint8_t* message) {
    return message + MESSAGE_HEADER_SIZE;
}

inline void setMessageType(uint8_t* message, uint8_t type) {
    message[MESSAGE_TYPE_OFFSET] = type;
}
inline void setMessageTag(uint8_t* message, unsigned word, uint32_t value) {
    putU32(message + MESSAGE_TAG_OFFSET + 4 * word, value);
}
inline void setMessageAddress(uint8_t* message, uint32_t address) {
    putU32(message + MESSAGE_ADDRESS_OFFSET, address);
}
inline void setMessageSize(uint8_t* message, uint32_t size) {
    putU32(message + MESSAGE_SIZE_OFFSET, size);
}

// The reply header rule: tag words and address copied from the request.
inline void echoRequestHeader(uint8_t* reply, const uint8_t* request) {
    for (unsigned word = 0; word < MESSAGE_TAG_WORDS; ++word)
        setMessageTag(reply, word, messageTag(request, word));
    setMessageAddress(reply, messageAddress(request));
}
