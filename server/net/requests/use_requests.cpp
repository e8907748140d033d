/*
 * Handles three client requests about device use: starting and stopping are only queued for the
 * bind thread, while the use time is worked out here and queued as a reply.
 */
#include "net/transport/client_list.h"
#include "net/requests/handlers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "net/transport/message_types.h"
#include "usb/binding/bind_queue.h"
#include "usb/binding/binding.h"

#include <ctime>
#include <optional>

// Both are answered by the bind thread, not here.
void handleUseDevice(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueBindRequest(connectionId, messageAddress(message), 1);
}

void handleStopUsingDevice(uint16_t connectionId, const uint8_t* message, uint8_t) {
    queueBindRequest(connectionId, messageAddress(message), 0);
}

void handleDeviceUseTime(uint16_t connectionId, const uint8_t* message, uint8_t) {
    uint32_t address = messageAddress(message);
    // Copied out under the lock, so that nothing after the block touches a binding.
    std::optional<uint32_t> startTime;
    {
        MutexLock lock(bindingList->mutex);
        if (const Binding* binding = listFindLocked(bindingList, [&](const Binding* listed) {
                return listed->deviceAddress == address;
            }))
            startTime = binding->startTime;
    }
    // A device nobody has bound gets no reply at all.
    if (!startTime) return;
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    uint8_t* reply = newMessage(MSG_DEVICE_USE_TIME_REPLY, 8);
    if (!reply) return;
    echoRequestHeader(reply, message);
    // Whole seconds, nanoseconds dropped: a start of 100 and a clock at 160.9 give 60.
    putU64(messagePayload(reply), uint64_t(int64_t(now.tv_sec) - int64_t(*startTime)));
    queueMessage(connectionId, reply);
}
