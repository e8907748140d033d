/*
 * Ends the bindings that tie devices to client connections, and decides whether one client may
 * kick another off a device. unbindDevice does the main work: it claims the binding, copies the
 * device's details, runs the hook and the command, gives the interfaces back, then drops the
 * binding and tells the clients. The device list is shared with other threads, so the steps pass
 * an address along and look the record up again under the lock, accepting that it may be gone by
 * then. runOnDeviceKick releases nothing itself; it turns a command's exit status into a yes or
 * no.
 */
#include "usb/binding/device_release.h"

#include "core/client_event_command.h"
#include "core/config_store.h"
#include "core/event_command.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "usb/binding/binding.h"
#include "usb/binding/client_port.h"
#include "usb/binding/device_hooks.h"
#include "usb/binding/event_command_fields.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_snapshot.h"
#include "usb/discovery/kernel_handback.h"
#include "usb/engine/usbfs_ops.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Upper bound for the loop in releaseInterfaces, which therefore tries interface numbers 0 to 7 at
// most.
constexpr unsigned MAX_RELEASED_INTERFACES = 8;

// Expands the template with the device and client values as they stand now, then waits for the
// command to finish. The exit status is dropped: a failure to run is logged by runDeviceCommand,
// and the release goes on whatever the command answered.
void runDeauthorization(const std::string& commandTemplate, uint32_t address,
                        uint16_t connectionId) {
    DeviceCommandFields fields = readDeviceCommandFields(address);
    ClientTexts client = readClientTexts(connectionId);
    const CommandPlaceholder placeholders[] = {
        {"$VENDOR_ID$", fields.vendorText},         {"$PRODUCT_ID$", fields.productText},
        {"$CLIENT_ID$", client.clientIdText},       {"$CLIENT_IP$", client.ip()},
        {"$PRODUCT_SERIAL$", fields.device.serial}, {"$DEVPATH$", fields.device.sysfsPath},
        {"$NICKNAME$", fields.nickname.c_str()},
    };
    runDeviceCommand(expandCommandTemplate(commandTemplate, placeholders),
                     "Error %d starting client deauthorization, %s",
                     "Error %d unhandled signal %d:%d running client deauthorization, %s",
                     "Error %d running client deauthorization, %s");
}

// Interfaces 0 and up until the first release that fails. The ioctls run without the
// device-list lock; the descriptor stays open meanwhile because a removal first waits for the
// release that holds this binding.
void releaseInterfaces(uint32_t address) {
    int fd;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(address);
        if (!device || device->usbfsFd < 0) return;
        fd = device->usbfsFd;
    }
    for (unsigned i = 0; i < MAX_RELEASED_INTERFACES; i++)
        if (usbfs().releaseInterface(fd, i) < 0) break;
    // The lock was dropped for the ioctls, so the earlier pointer may be stale and the record is
    // looked up afresh. The configuration is reset even when an interface release failed.
    MutexLock lock(deviceList->mutex);
    if (DeviceRecord* device = findDeviceLocked(address))
        device->currentConfiguration = NO_CONFIGURATION;
}

// A device whose removal has begun keeps its DEVICE_REMOVED state.
void markAvailable(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (device && device->state != DEVICE_REMOVED) device->state = DEVICE_AVAILABLE;
}

// DEVICE_AVAILABLE to every client, with the ids and descriptors of the release's snapshot;
// nothing for a device that is gone or going. The texts are read again, in a lock hold of
// their own, as they stand when the device is given back.
void announceAvailable(uint32_t address, const DeviceSnapshot& released) {
    DeviceSnapshot now;
    {
        MutexLock lock(deviceList->mutex);
        const DeviceRecord* device = findDeviceLocked(address);
        if (!device || device->closing || device->state == DEVICE_REMOVED) return;
        // Fills `now` while the record cannot change or be freed; the message is built from the
        // copy after the lock is dropped.
        snapshotDeviceLocked(*device, now);
    }
    DeviceInfoFields fields = {address,
                               released.vendorId,
                               released.productId,
                               DEVICE_AVAILABLE,
                               now.manufacturer,
                               now.product,
                               now.serial,
                               released.descriptors.get(),
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
    if (uint8_t* info = clientPort.makeDeviceInfo(&fields, nullptr))
        clientPort.broadcastMessage(info);
}

// Ends the claim even when a step throws, so that a waiting release is not left hanging.
struct ClaimedBinding {
    uint16_t bindingId;
    // Keeps the binding from being removed twice: unbindDevice calls remove() midway, and the
    // destructor still runs when that function returns.
    bool removed = false;
    void remove() {
        removeClaimedBinding(bindingId);
        removed = true;
    }
    ~ClaimedBinding() {
        if (!removed) removeClaimedBinding(bindingId);
    }
};

} // namespace

// Order matters here. The hook and the deauthorization command run while the binding is still
// claimed and the interfaces are still held; the device becomes available next, the binding is
// removed after that, and the messages go out last.
void unbindDevice(uint16_t bindingId, uint8_t normalRelease, uint8_t kicked) {
    Binding binding;
    // A failed claim ends the call before anything has been touched, so a second release of the
    // same id has no effect.
    if (!claimBinding(bindingId, &binding)) return;
    ClaimedBinding claim{bindingId};
    uint32_t address = binding.deviceAddress;
    uint16_t connectionId = binding.connectionId;

    // Taken before the hook and the command, which give the device time to disappear. The log
    // line, the kernel handback and the final broadcast use this copy, so they do not depend on
    // the record still being listed.
    DeviceSnapshot device = snapshotWithDescriptors();
    {
        MutexLock lock(deviceList->mutex);
        if (const DeviceRecord* record = findDeviceLocked(address))
            snapshotDeviceLocked(*record, device);
    }
    ClientTexts client = readClientTexts(connectionId);

    char idText[16];
    snprintf(idText, sizeof idText, "%d", connectionId);
    // Names and values alternate, and the 8 passed below counts the strings, not the pairs; it
    // must change along with this array. The values point into `client` and `idText`, which have
    // to outlive the hook call. A release with normalRelease 0 gives $SURPRISE_UNBOUND$ the value
    // "1".
    const char* hookPlaceholders[] = {"$SURPRISE_UNBOUND$", normalRelease ? "0" : "1",
                                      "$CLIENT_ID$",        client.clientIdText,
                                      "$CLIENT_IP$",        client.ip(),
                                      "$CONNECTION_ID$",    idText};
    findDeviceHook("onUnbind", device.vendorId, device.productId, nullptr, device.sysfsPath,
                   address, device.descriptors.get(), hookPlaceholders, 8, nullptr);

    // Without this property no command runs and the release carries on.
    if (std::optional<std::string> command = getRawProperty("ClientDeauthorization", nullptr))
        runDeauthorization(*command, address, connectionId);

    // Must come before the handback to the kernel, because a kernel driver cannot bind to an
    // interface that is still claimed through usbfs.
    releaseInterfaces(address);

    // The platform's default applies when the property is not set. Just the exact text "1" turns
    // the handback on, and an empty sysfs path, as when the device was not found above, skips it.
    std::optional<std::string> autoAttach =
        getProperty("AutoAttachToKernel", platformInfo.autoAttachDefault);
    if (autoAttach && *autoAttach == "1" && device.sysfsPath[0])
        passToKernel(address, device.vendorId, device.productId, device.sysfsPath);

    // The state changes before the claim ends, so a release waiting on this claim does not go on
    // while the device still looks bound.
    markAvailable(address);
    claim.remove();
    logInfo("Device %u [%04x:%04x] %sUNBOUND from connection %d", address, device.vendorId,
            device.productId, normalRelease ? "" : "SURPRISE ", connectionId);

    // Queued after the binding is removed, so the client does not hear of the end while the
    // binding is still listed. No message is sent when none could be built.
    if (uint8_t* notice = clientPort.makeDeviceUnbound(address, kicked ? 2 : 1))
        clientPort.queueMessage(connectionId, notice);
    if (normalRelease) announceAvailable(address, device);
}

// The ids are collected under the binding-list lock alone; each release then runs without it.
void releaseConnectionBindings(uint16_t connectionId) {
    if (!bindingList) return;
    // Ids instead of pointers, because unbindDevice takes bindings off the list while the loop
    // below runs.
    std::vector<uint16_t> ids;
    {
        MutexLock lock(bindingList->mutex);
        listForEachLocked(bindingList, [&](const Binding* binding) {
            if (binding->connectionId == connectionId) ids.push_back(binding->bindingId);
        });
    }
    // A binding that another thread has released since the ids were collected fails its claim in
    // unbindDevice and is passed over.
    for (uint16_t bindingId : ids)
        unbindDevice(bindingId, 1, 0);
}

// Finds the device and its holder through the binding, then lets the command decide. The requester
// fills the KICKER placeholders and the current holder the CLIENT ones. The binding list must
// exist. If the binding is not listed, address and holder stay 0 and the command still runs with
// those.
int runOnDeviceKick(const char* command, uint16_t bindingId, uint16_t requesterId) {
    uint32_t address = 0;
    uint16_t holderId = 0;
    {
        MutexLock lock(bindingList->mutex);
        if (const Binding* binding = listFindLocked(bindingList, [&](const Binding* listed) {
                return listed->bindingId == bindingId;
            })) {
            address = binding->deviceAddress;
            holderId = binding->connectionId;
        }
    }
    DeviceCommandFields fields = readDeviceCommandFields(address);
    ClientTexts kicker = readClientTexts(requesterId);
    ClientTexts holder = readClientTexts(holderId);
    const CommandPlaceholder placeholders[] = {
        {"$VENDOR_ID$", fields.vendorText},         {"$PRODUCT_ID$", fields.productText},
        {"$KICKER_ID$", kicker.clientIdText},       {"$KICKER_IP$", kicker.ip()},
        {"$CLIENT_ID$", holder.clientIdText},       {"$CLIENT_IP$", holder.ip()},
        {"$PRODUCT_SERIAL$", fields.device.serial}, {"$DEVPATH$", fields.device.sysfsPath},
        {"$NICKNAME$", fields.nickname.c_str()},
    };
    // Blocks until the command exits. No list lock is held here, so a slow script does not stall
    // other users of the lists.
    int status = runDeviceCommand(expandCommandTemplate(command, placeholders),
                                  "Error %d starting OnDeviceKick, %s",
                                  "Error %d unhandled signal %d:%d running OnDeviceKick, %s",
                                  "Error %d running onDeviceKick script, %s");
    // Exit status 1 is the one answer that permits the kick. -1 means the command did not run to a
    // normal end, which is logged already, and it refuses just as 0 does. Status 2 refuses and
    // also tells the requester. Anything else, such as the 127 a shell returns for an unknown
    // command, is logged and refuses.
    switch (status) {
    case -1:
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        if (uint8_t* notice = clientPort.makeTextNotice("INSUFFICIENT_PERMISSIONS_MSG"))
            clientPort.queueMessage(requesterId, notice);
        return 0;
    default:
        logError("Unknown return value %d from OnDeviceKick", status);
        return 0;
    }
}
