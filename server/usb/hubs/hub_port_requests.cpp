/*
 * Runs status, control and power requests for a device's port on its parent hub, each on a
 * detached thread of its own. The port number and a duplicate of the hub descriptor are taken
 * under the device-list lock, and the hub is addressed after it is released. The thread then calls
 * the request's callback and deletes the request. If a start function returns non-zero, no thread
 * ran and the request still belongs to the caller. A count of running threads lets shutdown wait
 * for them.
 */
#include "usb/hubs/hub_port_requests.h"

#include "core/byte_order.h"
#include "core/mutex.h"
#include "usb/devices/device_record.h"
#include "usb/engine/usbfs_ops.h"
#include "usb/hubs/companion_hub.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <system_error>
#include <thread>

namespace {

constexpr uint32_t HUB_TIMEOUT_MS = 2000;
constexpr uint8_t PORT_OUT = 0x23; // class request to a port of the hub
// PORT_OUT with the direction bit for IN added: 0x23 | 0x80 = 0xA3.
constexpr uint8_t PORT_IN = 0xA3;
constexpr uint8_t GET_STATUS = 0;
constexpr uint8_t CLEAR_FEATURE = 1;
constexpr uint8_t SET_FEATURE = 3;
constexpr uint16_t PORT_POWER = 8;

// What a port thread needs of the record. The hub descriptor is a duplicate of hubFd: removal
// may close hubFd (and the number be reused) while the request is under way.
struct HubAccess {
    bool listed = false;
    int fd = -1; // -1: no parent hub node, or it could not be duplicated (dupFailed)
    bool dupFailed = false;
    uint8_t port = 0;
    uint8_t speed = 0;
};

// Callers tell three failures apart: not listed, listed without a hub node (fd -1), and a failed
// duplication (fd -1 with dupFailed). A descriptor obtained here must go back through
// closeHubAccess.
HubAccess openHubAccess(uint32_t address) {
    HubAccess access;
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device) return access;
    access.listed = true;
    access.port = device->hubPort;
    access.speed = device->speed;
    if (device->hubFd >= 0) {
        access.fd = fcntl(device->hubFd, F_DUPFD_CLOEXEC, 0);
        access.dupFailed = access.fd < 0;
    }
    return access;
}

void closeHubAccess(HubAccess& access) {
    if (access.fd >= 0) usbfs().close(access.fd);
    access.fd = -1;
}

int hubControl(int fd, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
               uint16_t wLength, void* data) {
    UsbfsControl control{bmRequestType, bRequest, wValue, wIndex, wLength, HUB_TIMEOUT_MS, data};
    return usbfs().control(fd, &control);
}

// Builds a port status from the speed alone: 0x0103 is connected, enabled and powered; low speed
// adds 0x0200 (0x0303) and high speed adds 0x0400 (0x0503).
uint16_t synthesisedStatus(uint8_t speed) {
    if (speed == SPEED_LOW) return 0x0303;
    if (speed == SPEED_HIGH) return 0x0503;
    return 0x0103;
}

void portStatusThread(PortStatusRequest* request) {
    uint16_t status = 0;
    int32_t result;
    HubAccess access = openHubAccess(request->address);
    if (!access.listed) {
        result = -19;
    } else if (access.fd < 0 && !access.dupFailed) {
        // Without a hub node the caller gets both a usable status and the error -19.
        status = synthesisedStatus(access.speed);
        result = -19;
    } else if (access.fd < 0) {
        result = -1;
    } else {
        // The reply holds two 16-bit words, status and changes; only the first is passed on.
        // Zero-filled, so bytes missing from a short reply read as 0.
        uint8_t buffer[4] = {};
        result = hubControl(access.fd, PORT_IN, GET_STATUS, 0, access.port, sizeof buffer, buffer);
        if (result >= 0)
            status = getU16(buffer);
        else
            result = -1;
        closeHubAccess(access);
    }
    *request->portStatus = status;
    // The status is stored before this call, so the callback can read it, and the request is
    // deleted only after the callback returns.
    request->callback(result, request->context);
    delete request;
}

bool isPortRequest(uint8_t bmRequestType) {
    return bmRequestType == PORT_OUT || bmRequestType == PORT_IN;
}

void hubPortRequestThread(HubControlRequest* request) {
    int32_t result;
    HubAccess access = openHubAccess(request->address);
    if (!access.listed) {
        result = -19;
    } else if (access.fd < 0) {
        // A device without a hub node gets 0, as if the request had succeeded with no data.
        result = access.dupFailed ? -1 : 0;
    } else {
        // A port request names a port in the low byte of wIndex (the high byte is a selector):
        // the device's own port is put there, so a client reaches no other device's port.
        uint16_t wIndex = request->wIndex;
        // With the device on port 3, a wIndex of 0x0205 becomes 0x0203. Requests to other
        // recipients keep their wIndex.
        if (isPortRequest(request->bmRequestType))
            wIndex = static_cast<uint16_t>((wIndex & 0xff00) | access.port);
        // The direction bit picks the buffer. The cast is needed because UsbfsControl has one
        // non-const pointer for both directions; an OUT request only reads from it.
        void* data = (request->bmRequestType & 0x80)
                         ? static_cast<void*>(request->inData)
                         : const_cast<void*>(static_cast<const void*>(request->outData));
        result = hubControl(access.fd, request->bmRequestType, request->bRequest, request->wValue,
                            wIndex, request->wLength, data);
        closeHubAccess(access);
    }
    request->callback(result, request->context);
    delete request;
}

void portPowerThread(PortPowerRequest* request) {
    int32_t result;
    // The companion port goes on first and off last, so it is powered whenever the own port is.
    // The result is that of the own port; companion problems are only logged.
    if (request->on) {
        powerCompanionHubPort(request->address, 1);
        result = setHubPortPower(request->address, 1);
    } else {
        result = setHubPortPower(request->address, 0);
        powerCompanionHubPort(request->address, 0);
    }
    request->callback(result, request->context);
    delete request;
}

// Detached port threads still running: they use the device list, so shutdown waits for them
// before the list goes.
Mutex runningMutex;
std::condition_variable runningDone;
unsigned running GUARDED_BY(runningMutex) = 0;

template <typename Request> void runCounted(void (*routine)(Request*), Request* request) {
    routine(request);
    MutexLock lock(runningMutex);
    // The count drops after the routine has run its callback and deleted the request, so a count
    // of 0 means that no thread still uses the device list.
    if (--running == 0) runningDone.notify_all();
}

template <typename Request> int startDetached(void (*routine)(Request*), Request* request) {
    {
        MutexLock lock(runningMutex);
        // Counted before the thread exists; otherwise waitForPortThreads could see 0 while a
        // thread is just starting.
        running++;
    }
    try {
        std::thread(runCounted<Request>, routine, request).detach();
        return 0;
    } catch (const std::system_error& error) {
        // No thread will run runCounted, so the count is taken back here, waking a waiter if it
        // was the last.
        MutexLock lock(runningMutex);
        if (--running == 0) runningDone.notify_all();
        // 0 would tell the caller that the thread started, so an error without a number becomes
        // EAGAIN.
        return error.code().value() ? error.code().value() : EAGAIN;
    }
}

} // namespace

int setHubPortPower(uint32_t address, int on) {
    HubAccess access = openHubAccess(address);
    if (!access.listed) return -19;
    // A missing hub node and a failed duplication both give -1 here.
    if (access.fd < 0) return -1;
    int result = hubControl(access.fd, PORT_OUT, on ? SET_FEATURE : CLEAR_FEATURE, PORT_POWER,
                            access.port, 0, nullptr);
    closeHubAccess(access);
    return result;
}

int startPortStatusThread(PortStatusRequest* request) {
    return startDetached(portStatusThread, request);
}

int startHubPortRequestThread(HubControlRequest* request) {
    return startDetached(hubPortRequestThread, request);
}

int startPortPowerThread(PortPowerRequest* request) {
    return startDetached(portPowerThread, request);
}

void waitForPortThreads() {
    MutexLock lock(runningMutex);
    // Rechecked after each wakeup, which may be spurious. A thread started after this returns is
    // not waited for, so requests must have stopped coming in before.
    while (running != 0)
        lock.wait(runningDone);
}
