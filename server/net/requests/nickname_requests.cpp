#include "net/requests/nickname_requests.h"

#include "core/log.h"
#include "core/text.h"
#include "net/requests/handlers.h"
#include "net/transport/message_buffer.h"
#include "net/transport/message_header.h"
#include "usb/devices/nicknames.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace {

std::mutex runningMutex;
std::condition_variable allEnded;
unsigned running = 0; // guarded by runningMutex

void threadEnded() {
    std::lock_guard<std::mutex> lock(runningMutex);
    if (--running == 0) allEnded.notify_all();
}

void* nicknameThreadEntry(void* argument) {
    changeNicknameThread(static_cast<NicknameChange*>(argument));
    threadEnded();
    return nullptr;
}

} // namespace

void waitForNicknameThreads() {
    std::unique_lock<std::mutex> lock(runningMutex);
    allEnded.wait(lock, [] { return running == 0; });
}

// The rename may wait on a hook command, so it runs on a thread of its own with a private copy
// of the request; the receive thread goes on at once.
void handleChangeNickname(uint16_t connectionId, const uint8_t* message, uint8_t type) {
    uint32_t size = messageSize(message);
    uint8_t* copy = newMessage(type, size);
    if (!copy) return;
    memcpy(copy, message, MESSAGE_HEADER_SIZE + size_t(size));
    auto* change = new NicknameChange{copy, connectionId};

    {
        std::lock_guard<std::mutex> lock(runningMutex);
        ++running;
    }
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread, &attributes, nicknameThreadEntry, change);
    pthread_attr_destroy(&attributes);
    if (rc == 0) return;
    threadEnded();
    logError("Error %d creating the nickname thread of connection %u, %s", rc,
             unsigned(connectionId), errorText(rc));
    freeMessage(copy);
    delete change;
}
