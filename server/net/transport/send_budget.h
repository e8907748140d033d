// What the messages handed to clients may hold together, the send side's counterpart of the
// receive-buffer budget (framing.h). Every client's queued bytes (Client::queuedBytes) also count
// here. Past SEND_QUEUES_LIMIT a client that holds more than SEND_FAIR_SHARE reads no further
// request until the total is below SEND_QUEUES_LOW (client_threads.cpp), so clients with little
// queued, a fresh one among them, are still served; and a receive thread that builds a message of
// LARGE_MESSAGE_BYTES or more waits until it fits below the limit, since one request could
// otherwise add up to a frame's worth whatever the others hold.
//
// The budget's mutex is taken alone.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SEND_QUEUES_LIMIT = size_t(256) << 20;
constexpr size_t SEND_QUEUES_LOW = SEND_QUEUES_LIMIT / 4 * 3;
constexpr size_t SEND_FAIR_SHARE = size_t(64) << 10;
constexpr size_t LARGE_MESSAGE_BYTES = size_t(1) << 20;

// Bytes handed to a client's send path (queued) and bytes its send path is done with.
void sendBytesQueued(size_t bytes);
void sendBytesDone(size_t bytes);

// Bytes queued for all clients together now.
size_t sendBytesHeld();

// Whether a client holding `queued` bytes must stop reading requests for the total: past the
// limit, or, once held, until the total is below SEND_QUEUES_LOW.
bool heldForSendQueues(size_t queued, bool held);

// Waits up to a second for the total to fall below SEND_QUEUES_LOW; the caller checks again.
void waitForSendQueuesBelowLow();

// How a receive thread waits for room: whether its client stays open, and marking its reads
// held (the keepalive timeout waits meanwhile) and released.
struct ReceiveWait {
    bool (*keepWaiting)(uint16_t connectionId);
    void (*held)(uint16_t connectionId, bool held);
};

// While a receive thread dispatches a request, a message of LARGE_MESSAGE_BYTES or more that it
// builds first takes room below the limit (reserveLargeMessage), waiting while its client stays
// open; the room is given back when the dispatch ends, by which time the message is queued or
// gone. One per receive thread at a time.
class LargeMessageRoom {
  public:
    LargeMessageRoom(uint16_t connectionId, const ReceiveWait* wait);
    ~LargeMessageRoom();
    LargeMessageRoom(const LargeMessageRoom&) = delete;
    LargeMessageRoom& operator=(const LargeMessageRoom&) = delete;

  private:
    friend bool reserveLargeMessage(size_t bytes);
    uint16_t connectionId_;
    const ReceiveWait* wait_;
    size_t reserved_ = 0;
};

// Called by the message allocator before it allocates a block of `bytes`: from
// LARGE_MESSAGE_BYTES on, on a thread inside a LargeMessageRoom, waits for room and takes it;
// elsewhere (device completions, broadcasts) nothing. False when the client closed meanwhile: the
// message is not built.
bool reserveLargeMessage(size_t bytes);

// Test seam: the limit in place of SEND_QUEUES_LIMIT, the low mark a quarter below it (0 restores
// both).
void setSendQueuesLimitForTesting(size_t limit);
