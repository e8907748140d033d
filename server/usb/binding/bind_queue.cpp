/*
 * Appends clients' use and stop-use requests to a shared queue, from which one thread pops and
 * handles them, so no two requests are handled at once. A use request binds a device that has no
 * binding; a stop request ends the sender's own binding or, subject to OnDeviceKick, another
 * connection's. The queue must exist before the thread starts, and the thread must be joined
 * before the queue is destroyed. The queue owns a request until it is popped, then the thread
 * deletes it.
 */
#include "usb/binding/bind_queue.h"

#include "core/config_store.h"
#include "core/log.h"
#include "usb/binding/binding.h"
#include "usb/binding/device_release.h"

#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

LockedList<BindRequest>* bindQueue = nullptr;

namespace {

std::thread bindThread;

struct BindingUser {
    uint32_t deviceAddress;
    uint16_t connectionId;
};

// The device and connection of the binding, both 0 once it is no longer listed.
BindingUser bindingUser(uint16_t bindingId) {
    MutexLock lock(bindingList->mutex);
    const Binding* binding = listFindLocked(
        bindingList, [&](const Binding* listed) { return listed->bindingId == bindingId; });
    if (!binding) return {0, 0};
    return {binding->deviceAddress, binding->connectionId};
}

void stopUsing(const BindRequest& request) {
    uint16_t bindingId = bindingOfDevice(request.deviceAddress);
    if (!bindingId) return;
    // A release on another thread may have ended the binding meanwhile.
    BindingUser user = bindingUser(bindingId);
    if (user.deviceAddress != request.deviceAddress) return;
    if (user.connectionId == request.connectionId) {
        unbindDevice(bindingId, 1, 0);
        return;
    }
    std::optional<std::string> kickCommand = getRawProperty("OnDeviceKick", nullptr);
    // With no OnDeviceKick set, another connection's stop request ends the holder's binding at
    // once; otherwise a zero result from the command leaves it bound.
    if (!kickCommand || runOnDeviceKick(kickCommand->c_str(), bindingId, request.connectionId))
        unbindDevice(bindingId, 1, 1);
}

void handle(const BindRequest& request) {
    if (!request.use) {
        stopUsing(request);
        return;
    }
    // A bound device keeps its holder: the request is dropped without a reply, even when the
    // holder itself asks again.
    if (bindingOfDevice(request.deviceAddress)) return;
    bindDevice(request.connectionId, request.deviceAddress);
}

void bindUnbindProcessingThread() {
    while (BindRequest* request = listPop(bindQueue)) {
        ClientLogLines lines(request->connectionId);
        // An exception leaving the thread function would terminate the whole daemon, so a failed
        // request is only logged.
        try {
            handle(*request);
        } catch (const std::exception& e) {
            logError("Error handling request for device %u from connection %u, %s",
                     request->deviceAddress, request->connectionId, e.what());
        }
        delete request;
    }
}

} // namespace

void createBindQueue() {
    bindQueue = listCreate<BindRequest>();
}

int startBindThread() {
    try {
        bindThread = std::thread(bindUnbindProcessingThread);
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

void stopBindThread() {
    // Also false after an earlier join, so a repeated call pushes no second stop item.
    if (!bindThread.joinable()) return;
    listPushStop(bindQueue);
    bindThread.join();
}

void destroyBindQueue() {
    listClear<BindRequest>(bindQueue, [](BindRequest* request) { delete request; });
    listDestroy(bindQueue);
    bindQueue = nullptr;
}

void queueBindRequest(uint16_t connectionId, uint32_t deviceAddress, uint8_t use) {
    auto* request = new (std::nothrow) BindRequest{connectionId, deviceAddress, use};
    if (!request) return;
    try {
        listAppend(bindQueue, request);
    } catch (const std::bad_alloc&) {
        delete request;
    }
}
