/*
 * Carries out control requests on a device's usbfs descriptor: aborting, clearing or resetting an
 * endpoint, resetting the device and choosing its configuration. Those that need the descriptor
 * look it up by address and return -19 (ENODEV) without one, or -1 when the usbfs call fails.
 * Clearing or resetting an endpoint first discards its in-flight URBs; the whole-device requests
 * release the interfaces before the call and claim them again after it.
 */
#include "usb/endpoint_control.h"

#include "core/log.h"
#include "usb/device_fd.h"
#include "usb/device_record.h"
#include "usb/urb_discard.h"
#include "usb/usbfs_ops.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr unsigned CLAIMED_INTERFACES = 8;

// Goes up from interface 0 and stops at the first refusal: if 2 is refused, 3 to 7 are not tried.
void releaseInterfaces(int fd) {
    for (unsigned i = 0; i < CLAIMED_INTERFACES; i++)
        if (usbfs().releaseInterface(fd, i) < 0) break;
}

void claimInterfaces(int fd) {
    for (unsigned i = 0; i < CLAIMED_INTERFACES; i++)
        if (usbfs().claimInterface(fd, i) < 0) break;
}

} // namespace

int32_t abortEndpoint(uint32_t address, uint32_t endpoint) {
    discardUrbs(address, collectInFlightUrbs(address, false, endpoint), "abort endpoint");
    return 0;
}

int32_t abortAndClearHalt(uint32_t address, uint32_t endpoint) {
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    // Clearing a halt also resets the endpoint's data toggle, so transfers in flight are discarded
    // first.
    if (inFlightUrbsOn(address, endpoint & 0xff)) abortEndpoint(address, endpoint);
    return usbfs().clearHalt(fd, endpoint) < 0 ? -1 : 0;
}

int32_t clearHalt(uint32_t address, uint8_t endpoint) {
    return abortAndClearHalt(address, endpoint);
}

int32_t resetEndpoint(uint32_t address, uint8_t endpoint) {
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    if (inFlightUrbsOn(address, endpoint)) abortEndpoint(address, endpoint);
    return usbfs().resetEndpoint(fd, endpoint) < 0 ? -1 : 0;
}

int32_t resetDevice(uint32_t address) {
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    releaseInterfaces(fd);
    int result = usbfs().resetDevice(fd);
    // Only EBUSY earns a second try, and there is just one; the caller is blocked for that second.
    if (result < 0 && errno == EBUSY) {
        logInfo("Resetting device %u but it was busy, trying again in 1 sec", address);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        result = usbfs().resetDevice(fd);
    }
    // Claimed again after a failed reset too, since the release above happened either way.
    claimInterfaces(fd);
    return result < 0 ? -1 : 0;
}

int32_t syncSetConfig(uint32_t address, int32_t configuration) {
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    // The kernel refuses a configuration change with EBUSY while an interface is claimed.
    releaseInterfaces(fd);
    int result = usbfs().setConfiguration(fd, configuration);
    if (result < 0 && errno == EBUSY) {
        logInfo("Setting configuration %d for device %u but it was busy, trying again in 1 sec",
                configuration, address);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        result = usbfs().setConfiguration(fd, configuration);
    }
    claimInterfaces(fd);
    {
        std::lock_guard<std::mutex> lock(deviceList->mutex);
        // Looked up afresh under the lock, as the device may have left the list during the calls
        // and the sleep above.
        if (DeviceRecord* record = findDeviceLocked(address))
            record->currentConfiguration = static_cast<uint8_t>(configuration);
    }
    return result < 0 ? -1 : 0;
}
