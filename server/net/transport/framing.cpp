/*
 * Converts between a client's byte stream and whole messages. A frame is a header with two sizes,
 * compressed and plain, followed by the body; a compressed size of 0 marks a plain body. Receiving
 * reads the header, reserves memory, reads the body, decodes it if needed and checks the message's
 * own header before handing out a pointer into the receive buffers. Sending frames the message in
 * place or compresses it into the transmit buffer, then writes until the frame is out. Large
 * receive buffers of all clients share one budget guarded by a mutex, while large transmit buffers
 * are counted with the send budget.
 */
#include "net/transport/framing.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "core/mutex.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/net_settings.h"
#include "net/transport/send_budget.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <lz4.h>

namespace {

Mutex budgetMutex;
std::condition_variable budgetFreed;
size_t budgetHeld GUARDED_BY(budgetMutex) = 0;
size_t budgetOverride GUARDED_BY(budgetMutex) = 0; // 0: RECEIVE_BUFFERS_LIMIT

size_t budgetLimitLocked() REQUIRES(budgetMutex) {
    return budgetOverride ? budgetOverride : RECEIVE_BUFFERS_LIMIT;
}

void giveBackBudget(size_t bytes) {
    // Ordinary buffers are charged 0, so releasing them takes no lock and wakes nobody.
    if (bytes == 0) return;
    MutexLock lock(budgetMutex);
    budgetHeld -= bytes;
    // Waiters need different amounts, so all are woken: a single wake could go to one whose
    // request still does not fit.
    budgetFreed.notify_all();
}

// Closing means the client stopped while waiting; Never means the request exceeds the whole limit,
// so no release by others could satisfy it.
enum class Budget { Taken, Closing, Never };

// Takes `bytes` of the receive-buffer budget, waiting while other clients hold it and this one
// stays open. The budget lock is taken alone; `keepReading` is asked without it.
Budget takeBudget(size_t bytes, uint16_t connectionId, bool (*keepReading)(uint16_t)) {
    bool logged = false;
    for (;;) {
        {
            // The scope ends before keepReading is called, so that callback may take other locks
            // without nesting them inside the budget lock.
            MutexLock lock(budgetMutex);
            size_t limit = budgetLimitLocked();
            if (bytes > limit) {
                logWarning("Warning, connection %u dropped: its message needs %zu bytes of "
                           "receive buffers, more than the %zu all clients may hold",
                           unsigned(connectionId), bytes, limit);
                return Budget::Never;
            }
            // Adding on the left stays correct when the limit has been lowered below what is held:
            // with 600 held, a limit of 500 and 10 wanted, 610 > 500 waits, whereas 500 - 600
            // would wrap. Waiters have no order, so a small request can pass a larger one.
            if (budgetHeld + bytes <= limit) {
                budgetHeld += bytes;
                return Budget::Taken;
            }
            // One warning per wait, although the loop comes round at least about once a second.
            if (!logged)
                logWarning("Warning, connection %u waits for %zu bytes of receive buffers (%zu "
                           "of %zu held across clients)",
                           unsigned(connectionId), bytes, budgetHeld, limit);
            logged = true;
            // The timeout bounds how long a closing client goes unnoticed when no buffer is
            // released; after any wake the limit and the held total are read afresh.
            lock.waitFor(budgetFreed, std::chrono::seconds(1));
        }
        if (keepReading && !keepReading(connectionId)) return Budget::Closing;
    }
}

// Frees and reallocates exactly `needed` bytes when the block is smaller. The budget for the
// growth is the caller's; what an old block held is given back.
bool reserve(uint8_t*& block, size_t& capacity, size_t needed) {
    // A need of 0 succeeds without allocating, so the block may still be null then.
    if (capacity >= needed) return true;
    // Freed before the new allocation, so both blocks never exist together; the old contents are
    // lost, even when malloc fails.
    free(block);
    block = static_cast<uint8_t*>(malloc(needed));
    capacity = block ? needed : 0;
    if (!block) logError("Error allocating %zu bytes for a message", needed);
    return block != nullptr;
}

// What a buffer of this capacity counts against the budget: ordinary buffers, which a client
// keeps, are bounded per client instead.
size_t charged(size_t capacity) {
    // A capacity of exactly RECEIVE_BUFFER_KEEP counts as 0. The release functions must use the
    // same comparison, or the bytes given back would differ from the bytes taken.
    return capacity > RECEIVE_BUFFER_KEEP ? capacity : 0;
}

size_t chargedOf(const ReceiveBuffers* buffers) {
    return charged(buffers->frameCapacity) + charged(buffers->messageCapacity);
}

// Room for a body of `frameNeed` bytes and a decoded message of `messageNeed` bytes, taken from
// the budget in one step so that no client holds one part while it waits for the other.
ReceiveStatus reserveReceive(ReceiveBuffers* buffers, size_t frameNeed, size_t messageNeed,
                             uint16_t connectionId, bool (*keepReading)(uint16_t)) {
    // A growing buffer takes its full new size, not the difference, because the old block stays
    // charged until reserve has replaced it.
    size_t frameGrowth = frameNeed > buffers->frameCapacity ? charged(frameNeed) : 0;
    size_t messageGrowth = messageNeed > buffers->messageCapacity ? charged(messageNeed) : 0;
    size_t taken = frameGrowth + messageGrowth;
    if (taken > 0) {
        switch (takeBudget(taken, connectionId, keepReading)) {
        case Budget::Taken:
            break;
        case Budget::Closing:
            return RECEIVE_CLOSING;
        case Budget::Never:
            return RECEIVE_FAILED;
        }
    }
    // Must be read before reserve changes the capacities.
    size_t before = chargedOf(buffers);
    bool ok = reserve(buffers->frame, buffers->frameCapacity, frameNeed) &&
              reserve(buffers->message, buffers->messageCapacity, messageNeed);
    // Settles the charge to what is really held, whether or not the allocations worked. If a
    // charged frame of 1000 grows to 3000, then 1000 + 3000 - 3000 returns the old 1000; if its
    // malloc fails, the capacity is 0 and all 4000 go back.
    giveBackBudget(before + taken - chargedOf(buffers));
    return ok ? RECEIVE_MESSAGE : RECEIVE_FAILED;
}

// Reads exactly `length` bytes; EAGAIN repeats the read.
ReceiveStatus readExactly(Connection* connection, uint8_t* buffer, size_t length,
                          ReceiveStatus ended, uint16_t connectionId, bool (*keepReading)(uint16_t),
                          ReceiveResult& result) {
    size_t done = 0;
    while (done < length) {
        // Asked only between partial reads. The first read goes ahead unasked, so receiveMessage
        // checks separately before it starts on a body.
        if (done > 0 && keepReading && !keepReading(connectionId)) return RECEIVE_CLOSING;
        ssize_t n = connection->read(connection, buffer + done, length - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        int err = errno;
        if (n < 0 && err == EAGAIN) continue;
        result.readResult = n;
        // A return of 0 is an orderly end of stream and leaves errno meaningless, so no error is
        // reported for it.
        result.readError = n < 0 ? err : 0;
        return ended;
    }
    return RECEIVE_MESSAGE;
}

bool holdsHeader(uint32_t length, uint16_t connectionId) {
    if (length >= MESSAGE_HEADER_SIZE) return true;
    logWarning("Warning, connection %u sent a message of %u bytes, shorter than a message header; "
               "dropped",
               connectionId, length);
    return false;
}

// The header's size must account for every byte of the message that came.
bool consistent(const uint8_t* message, uint32_t length, uint16_t connectionId) {
    // Callers run holdsHeader first; with a shorter length the subtraction would wrap and
    // messageSize would read past the received bytes.
    if (messageSize(message) != length - MESSAGE_HEADER_SIZE) {
        logWarning("Warning, connection %u sent a message whose header size %u does not match "
                   "its %u bytes; dropped",
                   connectionId, messageSize(message), length);
        return false;
    }
    return true;
}

} // namespace

void freeReceiveBuffers(ReceiveBuffers* buffers) {
    free(buffers->frame);
    free(buffers->message);
    // Reads only the capacities, which still hold their values after the blocks are freed.
    giveBackBudget(chargedOf(buffers));
    *buffers = ReceiveBuffers{};
}

// Keeps ordinary buffers for the next message. A message pointer returned by receiveMessage may
// point into a block freed here, so call it once that message is finished with.
void releaseLargeReceiveBuffers(ReceiveBuffers* buffers) {
    size_t given = 0;
    if (buffers->frameCapacity > RECEIVE_BUFFER_KEEP) {
        free(buffers->frame);
        buffers->frame = nullptr;
        given += buffers->frameCapacity;
        buffers->frameCapacity = 0;
    }
    if (buffers->messageCapacity > RECEIVE_BUFFER_KEEP) {
        free(buffers->message);
        buffers->message = nullptr;
        given += buffers->messageCapacity;
        buffers->messageCapacity = 0;
    }
    giveBackBudget(given);
}

size_t receiveBuffersHeld() {
    MutexLock lock(budgetMutex);
    return budgetHeld;
}

// A limit of 0 restores the default. Waiting clients are not notified; they see the new limit on
// their next pass, within about a second.
void setReceiveBuffersLimitForTesting(size_t limit) {
    MutexLock lock(budgetMutex);
    budgetOverride = limit;
}

ReceiveResult receiveMessage(Connection* connection, ReceiveBuffers* buffers, uint16_t connectionId,
                             bool (*keepReading)(uint16_t)) {
    ReceiveResult result{RECEIVE_FAILED, nullptr, 0, 0};
    uint8_t header[FRAME_HEADER_SIZE];
    result.status = readExactly(connection, header, sizeof header, RECEIVE_HEADER_ENDED,
                                connectionId, keepReading, result);
    if (result.status != RECEIVE_MESSAGE) return result;

    uint32_t compressedSize = getU32(header + FRAME_COMPRESSED_SIZE_OFFSET);
    uint32_t size = getU32(header + FRAME_SIZE_OFFSET);
    // Both sizes come from the peer, so they are bounded before they decide an allocation or are
    // cast to int for LZ4.
    if (compressedSize > MAX_FRAME_SIZE || size > MAX_FRAME_SIZE) {
        logError("Error received message is too big (comp=%u, uncomp=%u)", compressedSize, size);
        result.status = RECEIVE_FAILED;
        return result;
    }

    // Sizes 300 and 1000 mean 300 bytes read into frame and decoded to 1000 in message; sizes 0
    // and 1000 mean 1000 bytes read into frame and returned from there, with no message buffer
    // reserved.
    uint32_t bodyLength = compressedSize ? compressedSize : size;
    result.status =
        reserveReceive(buffers, bodyLength, compressedSize ? size : 0, connectionId, keepReading);
    if (result.status != RECEIVE_MESSAGE) return result;
    if (bodyLength > 0 && keepReading && !keepReading(connectionId)) {
        result.status = RECEIVE_CLOSING;
        return result;
    }
    result.status = readExactly(connection, buffers->frame, bodyLength, RECEIVE_BODY_ENDED,
                                connectionId, keepReading, result);
    if (result.status != RECEIVE_MESSAGE) return result;

    // From here the whole body has been read, so the stream stands at the next frame header and a
    // bad message can be dropped while the connection goes on.
    result.status = RECEIVE_DROPPED;
    if (!holdsHeader(size, connectionId)) return result;
    if (compressedSize == 0) {
        if (!consistent(buffers->frame, size, connectionId)) return result;
        result.status = RECEIVE_MESSAGE;
        result.message = buffers->frame;
        return result;
    }
    int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(buffers->frame),
                                      reinterpret_cast<char*>(buffers->message),
                                      int(compressedSize), int(size));
    // A negative result means malformed data or output exceeding the announced size, which fails
    // the receive rather than dropping one message.
    if (decoded < 0) {
        logError("Error decompressing message");
        result.status = RECEIVE_FAILED;
        return result;
    }
    if (uint32_t(decoded) < size) {
        logWarning("Warning, connection %u sent a compressed message that decodes to %d of its "
                   "%u bytes; dropped",
                   connectionId, decoded, size);
        return result;
    }
    if (!consistent(buffers->message, size, connectionId)) return result;
    result.status = RECEIVE_MESSAGE;
    result.message = buffers->message;
    return result;
}

void freeTransmitBuffer(TransmitBuffer* buffer) {
    free(buffer->data);
    // The capacity is still set here; it must be returned to the send budget before the record is
    // cleared.
    sendBytesDone(charged(buffer->capacity));
    *buffer = TransmitBuffer{};
}

void releaseLargeTransmitBuffer(TransmitBuffer* buffer) {
    if (buffer->capacity > RECEIVE_BUFFER_KEEP) freeTransmitBuffer(buffer);
}

namespace {

// Keeps the send budget in step with the capacity. A failed allocation leaves capacity 0, so the
// old block's charge is returned as well.
bool reserveTransmit(TransmitBuffer* buffer, size_t needed) {
    size_t before = charged(buffer->capacity);
    bool ok = reserve(buffer->data, buffer->capacity, needed);
    size_t after = charged(buffer->capacity);
    if (after > before) sendBytesQueued(after - before);
    if (before > after) sendBytesDone(before - after);
    return ok;
}

} // namespace

bool frameMessage(uint8_t* message, TransmitBuffer* buffer, int32_t compressionLimit,
                  const uint8_t** frameOut, size_t* frameLengthOut) {
    // Summed in 64 bits so that a size near the 32-bit maximum cannot wrap and slip under the
    // limit.
    uint64_t length = uint64_t(MESSAGE_HEADER_SIZE) + messageSize(message);
    if (length > MAX_FRAME_SIZE) return false;
    // The frame header goes into the spare bytes in front of the message, so a plain frame needs
    // no copy. The caller must have allocated those bytes.
    uint8_t* frame = message - MESSAGE_SPARE_BYTES;
    size_t frameLength = FRAME_HEADER_SIZE + length;
    putU32(frame + FRAME_COMPRESSED_SIZE_OFFSET, 0);
    putU32(frame + FRAME_SIZE_OFFSET, uint32_t(length));
    // A negative limit turns compression off: -1 converts to 4294967295, which no length exceeds.
    // If the buffer cannot be reserved, the plain frame prepared above is sent instead.
    if (length > uint32_t(compressionLimit) &&
        reserveTransmit(buffer, FRAME_HEADER_SIZE + length)) {
        // The output room is only `length` bytes, so data that would grow yields 0 and goes out
        // plain.
        int compressed = LZ4_compress_default(
            reinterpret_cast<const char*>(message),
            reinterpret_cast<char*>(buffer->data) + FRAME_HEADER_SIZE, int(length), int(length));
        if (compressed > 0) {
            frame = buffer->data;
            frameLength = FRAME_HEADER_SIZE + size_t(compressed);
            putU32(frame + FRAME_COMPRESSED_SIZE_OFFSET, uint32_t(compressed));
            putU32(frame + FRAME_SIZE_OFFSET, uint32_t(length));
        }
    }
    *frameOut = frame;
    *frameLengthOut = frameLength;
    return true;
}

void traceTransmit(const uint8_t* message) {
    if (netSettings.traceMsgs)
        logDebug("tx:t=%d,a=%u,s=%u", messageType(message), messageAddress(message),
                 messageSize(message));
}

SendStatus sendMessage(uint8_t* message, TransmitBuffer* buffer, int32_t compressionLimit,
                       FrameWrite write, void* context, ssize_t* writeResult) {
    return sendMessageFrom(message, buffer, compressionLimit, 0, 0, write, context, writeResult);
}

// Continues a frame of which `written` bytes have already gone out. The message is framed again,
// so the compression limit must produce the same frame as before; with `written` 0 the earlier
// frame length is ignored.
SendStatus sendMessageFrom(uint8_t* message, TransmitBuffer* buffer, int32_t compressionLimit,
                           size_t written, size_t writtenFrameLength, FrameWrite write,
                           void* context, ssize_t* writeResult) {
    const uint8_t* frame;
    size_t frameLength;
    if (!frameMessage(message, buffer, compressionLimit, &frame, &frameLength)) {
        logError("Error processing message (type %u). It is too big (%u bytes) to transmit",
                 unsigned(messageType(message)),
                 unsigned(uint64_t(MESSAGE_HEADER_SIZE) + messageSize(message)));
        return SEND_TOO_BIG;
    }
    // A frame is traced only when it starts, not when it is resumed. A different length proves
    // that the remaining bytes would not continue what the peer already holds, so nothing is
    // written.
    if (written == 0)
        traceTransmit(message);
    else if (frameLength != writtenFrameLength)
        return SEND_FRAME_CHANGED;

    size_t done = written;
    while (done < frameLength) {
        ssize_t n = write(context, frame + done, frameLength - done);
        if (n <= 0) {
            // Only the failing result is passed back, not how much of the frame went out, so the
            // caller cannot resume from here.
            if (writeResult) *writeResult = n;
            return SEND_WRITE_FAILED;
        }
        done += size_t(n);
    }
    return SEND_DONE;
}
