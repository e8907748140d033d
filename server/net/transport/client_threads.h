// The four threads of every client, started by addConnection, each with a heap copy of the
// connection id that the thread frees when it ends.
#pragma once

#include <cstdint>

void* transmitThread(void* connectionId);
void* receiveThread(void* connectionId);
void* pingThread(void* connectionId);
void* keepaliveThread(void* connectionId); // detached

// Keepalive threads outlive their record by up to a second; the list waits for them.
void keepaliveThreadStarting();
void keepaliveThreadEnded();
void waitForKeepaliveThreads();

// queueMessage for a transfer's reply, called on the thread that completed it: when the
// client's send queue is empty and nothing is being written, the reply is written at once
// without waiting (whatever the stream does not take at once goes on through the transmit
// thread, ahead of anything queued meanwhile), so replies keep their order either way.
void sendReply(uint16_t connectionId, uint8_t* message);

// Holds a forward from `senderId` while its target holds more than the target's own requests may
// leave queued (its high-water mark, or its share once all queues together are past their
// limit), the way the target's own reads are held: the sender's reads wait meanwhile. A target
// that is gone, closing or no longer transmitting holds nothing back. False when the sender
// closes meanwhile: the forward is dropped.
bool waitForForwardRoom(uint16_t targetId, uint16_t senderId);
