#include "usb/engine/urb_reaper.h"

#include "core/log.h"
#include "core/text.h"
#include "usb/devices/device_record.h"
#include "usb/engine/transfer_records.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <thread>

namespace {

constexpr int POLL_TIMEOUT_MS = 1000;
// After an unexpected error, so that a node in a bad state does not make the thread spin.
constexpr auto ERROR_PAUSE = std::chrono::milliseconds(100);

// The node while the device is listed and not being removed; -1 otherwise. `inFlight` gets the
// device's in-flight list, which outlives this thread.
int reaperFd(uint32_t address, LockedList<InFlightEntry>** inFlight) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device || device->removed) return -1;
    *inFlight = device->inFlightList;
    return device->usbfsFd;
}

enum ReapResult { REAPED, NOTHING_READY, DEVICE_GONE, REAP_FAILED };

ReapResult reapOne(LockedList<InFlightEntry>* inFlight, int fd) {
    UsbfsUrb* urb = nullptr;
    if (usbfs().reapUrbNoDelay(fd, &urb) < 0) {
        int err = errno;
        if (err == EAGAIN || err == EINTR) return NOTHING_READY;
        if (err == ENODEV) return DEVICE_GONE;
        logError("Error %d reaping device URB , %s", err, errorText(err));
        return REAP_FAILED;
    }
    if (!urb) return NOTHING_READY;
    if (inFlight) unlistInFlightUrb(inFlight, urb);
    accountUrb(urb);
    return REAPED;
}

} // namespace

void urbReaperThread(uint32_t address) {
    for (;;) {
        // The node stays open until this thread is joined.
        LockedList<InFlightEntry>* inFlight = nullptr;
        int fd = reaperFd(address, &inFlight);
        if (fd < 0) return;
        short revents = 0;
        int ready = usbfs().poll(fd, POLLOUT, &revents, POLL_TIMEOUT_MS);
        if (ready < 0) {
            int err = errno;
            // A signal only cuts the wait short.
            if (err == EINTR) continue;
            logError("Error %d polling USB device file descriptor, %s", err, errorText(err));
            std::this_thread::sleep_for(ERROR_PAUSE);
            continue;
        }
        if (ready == 0) continue;
        ReapResult result = reapOne(inFlight, fd);
        // The kernel has given back every URB of a device that is gone: nothing more comes.
        if (result == DEVICE_GONE) return;
        if (result == REAP_FAILED) std::this_thread::sleep_for(ERROR_PAUSE);
    }
}
