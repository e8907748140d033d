// Turning a stream into messages and messages into frames: the per-message steps of a client's
// receive and transmit threads. Buffers persist across messages and grow up to
// RECEIVE_BUFFER_KEEP bytes, so a steady stream of ordinary messages allocates nothing; larger
// receive buffers are given back after their message (releaseLargeReceiveBuffers).
#pragma once

#include "net/transport/connection.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// One set per receive thread; empty at the start, freed when the thread ends.
struct ReceiveBuffers {
    uint8_t* frame = nullptr;
    size_t frameCapacity = 0;
    uint8_t* message = nullptr; // decompressed messages
    size_t messageCapacity = 0;
};

void freeReceiveBuffers(ReceiveBuffers* buffers);

// Receive buffers above this size live only while their message is handled; a client keeps
// smaller ones, so it holds at most twice this between messages.
constexpr size_t RECEIVE_BUFFER_KEEP = 1 << 20;
// What the receive buffers above RECEIVE_BUFFER_KEEP of every client may hold together. A frame
// whose buffers would pass it waits (logged once) while its client is open; a frame that could
// never fit ends the receiving (logged).
constexpr size_t RECEIVE_BUFFERS_LIMIT = size_t(256) << 20;

// Gives back the buffers above RECEIVE_BUFFER_KEEP; called once the message is handled.
void releaseLargeReceiveBuffers(ReceiveBuffers* buffers);

// Bytes the receive buffers above RECEIVE_BUFFER_KEEP of every client hold now.
size_t receiveBuffersHeld();

// Test seam: the limit in place of RECEIVE_BUFFERS_LIMIT (0 restores it).
void setReceiveBuffersLimitForTesting(size_t limit);

enum ReceiveStatus {
    RECEIVE_MESSAGE,      // `message` holds one checked message, valid until the next call
    RECEIVE_DROPPED,      // a malformed frame was read and refused with a warning
    RECEIVE_HEADER_ENDED, // a read of the frame header ended the stream (see readResult)
    RECEIVE_BODY_ENDED,   // a read of the frame body ended the stream (see readResult)
    RECEIVE_CLOSING,      // `keepReading` said stop while a frame was partly read
    RECEIVE_FAILED,       // frame too big, block does not decode, or no memory (logged)
};

struct ReceiveResult {
    ReceiveStatus status;
    uint8_t* message;
    ssize_t readResult; // the read that ended the stream: 0, or negative with readError
    int readError;
};

// Reads one frame from `connection` and returns its message. `keepReading` (may be null) is
// asked with `connectionId` before every read that continues a partly read frame, and while
// the frame waits for receive-buffer room.
ReceiveResult receiveMessage(Connection* connection, ReceiveBuffers* buffers, uint16_t connectionId,
                             bool (*keepReading)(uint16_t connectionId));

// One per transmit thread; empty at the start, freed when the thread ends.
struct TransmitBuffer {
    uint8_t* data = nullptr;
    size_t capacity = 0;
};

void freeTransmitBuffer(TransmitBuffer* buffer);

// A compression buffer above RECEIVE_BUFFER_KEEP lives only while its message is written, and
// counts meanwhile among the bytes all clients' send paths hold (send_budget.h), since it is as
// large as the message it frames. Called once the message is written or given up.
void releaseLargeTransmitBuffer(TransmitBuffer* buffer);

enum SendStatus {
    SEND_DONE,          // every byte of the frame was written
    SEND_TOO_BIG,       // longer than MAX_FRAME_SIZE; logged, nothing written
    SEND_WRITE_FAILED,  // a write returned 0 or less (see writeResult)
    SEND_FRAME_CHANGED, // sendMessageFrom: the frame built again is not the one partly written
};

// Writes as many bytes as it can of data; the count, or 0 / negative on failure.
using FrameWrite = ssize_t (*)(void* context, const void* data, size_t length);

// Frames an outgoing message (compressed when longer than `compressionLimit`, compared as
// unsigned numbers, and when the block fits) and writes it through `write`. The message stays
// the caller's.
SendStatus sendMessage(uint8_t* message, TransmitBuffer* buffer, int32_t compressionLimit,
                       FrameWrite write, void* context, ssize_t* writeResult);

// The frame sendMessage writes for `message`: in the message's spare bytes, or compressed into
// `buffer`. False, with nothing logged, when it is longer than MAX_FRAME_SIZE.
bool frameMessage(uint8_t* message, TransmitBuffer* buffer, int32_t compressionLimit,
                  const uint8_t** frame, size_t* frameLength);

// sendMessage for a message whose first `written` bytes of a `frameLength`-byte frame another
// path already wrote; the frame is built again the same way (compression is deterministic) and
// SEND_FRAME_CHANGED, with nothing written, when it came out another length (no memory to
// compress it this time). The trace line is logged only when `written` is 0.
SendStatus sendMessageFrom(uint8_t* message, TransmitBuffer* buffer, int32_t compressionLimit,
                           size_t written, size_t frameLength, FrameWrite write, void* context,
                           ssize_t* writeResult);

// The "tx:" trace line of a message, when tracing is on.
void traceTransmit(const uint8_t* message);
