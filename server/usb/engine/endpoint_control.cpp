/*
 * Carries out halt, reset and configuration steps on a device through usbfs. A step that has a
 * hook offers itself to hookStep first and goes on to the ioctl only on 0; a non-zero answer is
 * returned as the result. The endpoint steps discard what is in flight before their ioctl, and the
 * device-wide ones release the interfaces before it and claim them afterwards. The calls block, a
 * busy device for a second or more, so no device-list lock is held across them.
 */
#include "usb/engine/endpoint_control.h"

#include "core/log.h"
#include "core/text.h"
#include "usb/engine/inflight_lookup.h"
#include "usb/binding/device_hooks.h"
#include "usb/devices/device_record.h"
#include "usb/engine/urb_discard.h"
#include "usb/engine/usbfs_ops.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr unsigned CLAIMED_INTERFACES = 8;

// Stops at the first interface that cannot be released: on a device with interfaces 0 and 1 the
// call for 2 fails and ends the loop.
void releaseInterfaces(int fd) {
    for (unsigned i = 0; i < CLAIMED_INTERFACES; i++)
        if (usbfs().releaseInterface(fd, i) < 0) break;
}

void claimInterfaces(int fd) {
    for (unsigned i = 0; i < CLAIMED_INTERFACES; i++)
        if (usbfs().claimInterface(fd, i) < 0) break;
}

// One bit each, so that nested steps can be marked together: a reset inside a set-configuration
// hook makes 8 | 4 = 12.
enum HookStep : unsigned {
    STEP_CLEAR_HALT = 1,
    STEP_RESET_ENDPOINT = 2,
    STEP_RESET = 4,
    STEP_SET_CONFIGURATION = 8,
};

// The steps whose hook this thread is running. A hook may lead back into its own step (a
// bConfigurationValue command under onSetConfiguration becomes syncSetConfig); that nested
// step goes straight to usbfs instead of running the hook again.
thread_local unsigned runningHookSteps = 0;

// What a hook needs of the device, copied so that no lock is held while it runs.
struct HookDevice {
    char sysfsPath[255];
    char product[64];
    uint8_t deviceDescriptor[18]; // the hook runner reads only bNumConfigurations from it
    uint16_t vendorId;
    uint16_t productId;
};

// 1 or -1 when a hook took the step's place; 0 when the step itself is to follow.
int32_t hookStep(HookStep step, const char* hookKey, uint32_t address, bool withProduct) {
    if (runningHookSteps & step) return 0;
    // Zero-filled, so for a device that is no longer listed the hook lookup sees ids of 0 and
    // empty texts.
    HookDevice device = {};
    {
        MutexLock lock(deviceList->mutex);
        if (const DeviceRecord* record = findDeviceLocked(address)) {
            copyText(device.sysfsPath, record->sysfsPath);
            copyText(device.product, record->product);
            memcpy(device.deviceDescriptor, record->descriptors, sizeof device.deviceDescriptor);
            device.vendorId = record->vendorId;
            device.productId = record->productId;
        }
    }
    runningHookSteps |= step;
    int result = findDeviceHook(hookKey, device.vendorId, device.productId,
                                withProduct ? device.product : nullptr, device.sysfsPath, address,
                                device.deviceDescriptor, nullptr, 0, nullptr);
    // Clears only this step's bit: an outer step whose hook is still running on this thread keeps
    // its mark, as 12 goes back to 8.
    runningHookSteps &= ~step;
    if (result == HOOK_HANDLED) return 1;
    if (result == HOOK_FAILED) return -1;
    return 0;
}

} // namespace

int32_t abortEndpoint(uint32_t address, uint32_t endpoint) {
    discardUrbs(address, collectInFlightUrbs(address, false, endpoint), "abort endpoint");
    return 0;
}

int32_t abortAndClearHalt(uint32_t address, uint32_t endpoint) {
    int fd = usbfsFdOf(address);
    // Looked up after the hook has run, so a node closed in the meantime gives -19 rather than an
    // ioctl on an old descriptor number.
    if (fd < 0) return -19;
    if (inFlightUrbsOn(address, endpoint & 0xff)) abortEndpoint(address, endpoint);
    return usbfs().clearHalt(fd, endpoint) < 0 ? -1 : 0;
}

int32_t clearHalt(uint32_t address, uint8_t endpoint) {
    if (int32_t hooked = hookStep(STEP_CLEAR_HALT, "onClearHalt", address, false)) return hooked;
    return abortAndClearHalt(address, endpoint);
}

int32_t resetEndpoint(uint32_t address, uint8_t endpoint) {
    if (int32_t hooked = hookStep(STEP_RESET_ENDPOINT, "onResetEp", address, false)) return hooked;
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    if (inFlightUrbsOn(address, endpoint)) abortEndpoint(address, endpoint);
    return usbfs().resetEndpoint(fd, endpoint) < 0 ? -1 : 0;
}

int32_t resetDevice(uint32_t address) {
    if (int32_t hooked = hookStep(STEP_RESET, "onReset", address, true)) return hooked;
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    releaseInterfaces(fd);
    int result = usbfs().resetDevice(fd);
    // errno is tested straight after the ioctl, before logging or another call can change it. The
    // sleep holds up the calling worker, and with it the device's later operations.
    if (result < 0 && errno == EBUSY) {
        logInfo("Resetting device %u but it was busy, trying again in 1 sec", address);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        result = usbfs().resetDevice(fd);
    }
    claimInterfaces(fd);
    // errno may come from claimInterfaces by now; only the saved result still tells how the reset
    // went.
    return result < 0 ? -1 : 0;
}

int32_t syncSetConfig(uint32_t address, int32_t configuration) {
    if (int32_t hooked = hookStep(STEP_SET_CONFIGURATION, "onSetConfiguration", address, false))
        return hooked;
    int fd = usbfsFdOf(address);
    if (fd < 0) return -19;
    // usbfs refuses to change the configuration with EBUSY while an interface is claimed, so the
    // release has to come first.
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
        // Found anew, because the device may have left the list during the ioctl or the sleep. The
        // cast keeps the low byte: -1 is stored as 255.
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* record = findDeviceLocked(address))
            record->currentConfiguration = static_cast<uint8_t>(configuration);
    }
    return result < 0 ? -1 : 0;
}
