#include "usb/binding/binding.h"

#include "core/client_event_command.h"
#include "core/config_store.h"
#include "core/connection_id.h"
#include "core/event_command.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/binding/client_port.h"
#include "usb/binding/device_hooks.h"
#include "usb/binding/device_release.h"
#include "usb/binding/event_command_fields.h"
#include "usb/devices/capture.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_snapshot.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

LockedList<Binding>* bindingList = nullptr;

namespace {

// Bindings a release is working on, and the wake-up when one ends; both under bindingList's mutex.
std::vector<uint16_t> claimedBindings GUARDED_BY(bindingList->mutex);
std::condition_variable releaseEnded;

bool isClaimedLocked(uint16_t bindingId) REQUIRES(bindingList->mutex) {
    return std::find(claimedBindings.begin(), claimedBindings.end(), bindingId) !=
           claimedBindings.end();
}

Binding* findBindingLocked(uint16_t bindingId) REQUIRES(bindingList->mutex) {
    return listFindLocked(bindingList,
                          [&](const Binding* binding) { return binding->bindingId == bindingId; });
}

Binding* findDeviceBindingLocked(uint32_t address) REQUIRES(bindingList->mutex) {
    return listFindLocked(
        bindingList, [&](const Binding* binding) { return binding->deviceAddress == address; });
}

void appendLocked(Binding* binding) REQUIRES(bindingList->mutex) {
    listAppendLocked(bindingList, binding);
}

void unlinkLocked(uint16_t bindingId) REQUIRES(bindingList->mutex) {
    listUnlinkIfLocked(
        bindingList, [&](const Binding* binding) { return binding->bindingId == bindingId; },
        [](Binding* binding) { delete binding; });
}

std::atomic<void (*)(uint16_t)> releaseWaitHook{nullptr};

void waitWhileClaimedLocked(MutexLock& lock, uint16_t bindingId) REQUIRES(bindingList->mutex) {
    if (!isClaimedLocked(bindingId)) return;
    if (void (*hook)(uint16_t) = releaseWaitHook.load()) hook(bindingId);
    while (isClaimedLocked(bindingId))
        lock.wait(releaseEnded);
}

uint8_t countBindingsOf(uint16_t connectionId) {
    uint8_t count = 0;
    MutexLock lock(bindingList->mutex);
    listForEachLocked(bindingList, [&](const Binding* binding) {
        if (binding->connectionId == connectionId) count++;
    });
    return count;
}

const char* bindResultText(int32_t result) {
    switch (result) {
    case BIND_OK:
        return "BIND_OK";
    case BIND_ERROR:
        return "BIND_ERROR";
    case BIND_UNAUTHORIZED:
        return "BIND_UNAUTHORIZED";
    case BIND_TRY_AGAIN:
        return "BIND_TRY_AGAIN";
    case BIND_PASSWORD_REQUIRED:
        return "BIND_PASSWORD_REQUIRED";
    default:
        return "BIND UNKNOWN ERROR";
    }
}

// What a bind works from, copied once at its start; zero where the device or client has gone.
struct BindSnapshot {
    DeviceSnapshot device = snapshotWithDescriptors();
    ClientSnapshot client = {};
    bool takesNoWork = false;
};

uint8_t deviceSpeed(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    const DeviceRecord* device = findDeviceLocked(address);
    return device ? device->speed : uint8_t(SPEED_HIGH);
}

ClientSnapshot readClient(uint16_t connectionId) {
    ClientSnapshot client;
    memset(&client, 0, sizeof client);
    if (!clientPort.copyClient(connectionId, &client)) memset(&client, 0, sizeof client);
    return client;
}

bool allZero(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// A connection that has gone has no address: its placeholder is empty.
const char* peerText(const sockaddr_storage& peer, char (&text)[64]) {
    if (allZero(&peer, sizeof peer)) {
        text[0] = '\0';
        return text;
    }
    return addressToText(reinterpret_cast<const sockaddr*>(&peer), text, sizeof text);
}

// Runs ClientAuthorization for the bind. Returns 0 when the bind may go on, else the bind
// result. `clientName` receives the user's name for the binding.
int32_t authorize(const std::string& commandTemplate, uint16_t connectionId, uint32_t address,
                  char (&clientName)[64]) {
    char password[129] = "";
    clientPort.takeDevicePassword(connectionId, address, password);
    password[128] = '\0';
    if (strlen(password) > 32)
        copyText(clientName, password + 32);
    else
        copyText(clientName, readClient(connectionId).clientIdText);
    char passwordHead[33];
    copyText(passwordHead, password);

    DeviceCommandFields fields = readDeviceCommandFields(address);
    char bindingsText[8], ipText[64];
    ClientSnapshot client = readClient(connectionId);
    const char* clientIp = peerText(client.peerAddress, ipText);
    snprintf(bindingsText, sizeof bindingsText, "%u", countBindingsOf(connectionId));
    const CommandPlaceholder placeholders[] = {
        {"$VENDOR_ID$", fields.vendorText},
        {"$PRODUCT_ID$", fields.productText},
        {"$CLIENT_ID$", clientName},
        {"$CLIENT_IP$", clientIp},
        {"$PRODUCT_SERIAL$", fields.device.serial},
        {"$PASSWORD$", passwordHead},
        {"$DEVPATH$", fields.device.sysfsPath},
        {"$NICKNAME$", fields.nickname.c_str()},
        {"$NUM_BINDINGS$", bindingsText},
    };
    std::string command = expandCommandTemplate(commandTemplate, placeholders);
    explicit_bzero(password, sizeof password);
    explicit_bzero(passwordHead, sizeof passwordHead);

    int status =
        runDeviceCommand(command, "Error %d starting client authorization, %s",
                         "Error %d unhandled signal %d:%d running client authorization, %s",
                         "Error %d running client authorization, %s");
    // The command line carries the password: wipe it, never log it.
    explicit_bzero(command.data(), command.size());
    if (status < 0) return BIND_ERROR;
    switch (status) {
    case 0:
        return BIND_UNAUTHORIZED;
    case 1:
        return 0;
    case 2:
        return BIND_PASSWORD_REQUIRED;
    case 3:
        return BIND_UNKNOWN_ERROR;
    default:
        logError("Unknown return value %d from clientAuthorization", status);
        return BIND_ERROR;
    }
}

// Lists the binding unless its connection has gone. The check shares the append's lock hold,
// so a connection removal that collects its bindings either sees this one or is seen here.
bool listBinding(Binding* binding) {
    MutexLock lock(bindingList->mutex);
    ClientSnapshot client;
    if (!clientPort.copyClient(binding->connectionId, &client)) return false;
    appendLocked(binding);
    return true;
}

// Takes back a binding whose device went away during the bind; a release already working on
// it (the removal's) is left to finish it.
void withdrawBinding(uint16_t bindingId) {
    MutexLock lock(bindingList->mutex);
    waitWhileClaimedLocked(lock, bindingId);
    unlinkLocked(bindingId);
}

// True when no release has taken the binding since it was listed; otherwise waits for that
// release to end.
bool bindingUndisturbed(uint16_t bindingId) {
    MutexLock lock(bindingList->mutex);
    if (isClaimedLocked(bindingId)) {
        waitWhileClaimedLocked(lock, bindingId);
        return false;
    }
    return findBindingLocked(bindingId) != nullptr;
}

enum class Marking { InUse, DeviceGone, Released };

// Marks the listed binding's device in use, unless the device went away or the binding was
// released meanwhile (then the device keeps or gets back the state the release left).
Marking markInUse(const Binding& binding) {
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(binding.deviceAddress);
        if (!device || device->closing || device->state == DEVICE_REMOVED)
            return Marking::DeviceGone;
        device->state = DEVICE_IN_USE;
    }
    if (bindingUndisturbed(binding.bindingId)) return Marking::InUse;
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(binding.deviceAddress);
    if (device && device->state == DEVICE_IN_USE) device->state = DEVICE_AVAILABLE;
    return Marking::Released;
}

uint32_t monotonicSeconds() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<uint32_t>(now.tv_sec);
}

void sendBindReply(uint16_t connectionId, uint32_t address, const DeviceSnapshot& device,
                   int32_t result) {
    uint8_t* reply =
        clientPort.makeDescriptorMessage(address, deviceSpeed(address), device.descriptors.get(),
                                         device.serial, device.product, result);
    if (reply) clientPort.queueMessage(connectionId, reply);
}

void announceInUse(uint32_t address, const DeviceSnapshot& device, const char* clientName) {
    ClientSnapshot user;
    memset(&user, 0, sizeof user);
    {
        MutexLock lock(bindingList->mutex);
        if (const Binding* binding = findDeviceBindingLocked(address))
            clientPort.copyClient(binding->connectionId, &user);
    }
    DeviceInfoFields fields = {address,
                               device.vendorId,
                               device.productId,
                               DEVICE_IN_USE,
                               device.manufacturer,
                               device.product,
                               device.serial,
                               device.descriptors.get(),
                               user.connectionUuid,
                               &user.peerAddress,
                               clientName,
                               user.clientText2};
    if (uint8_t* info = clientPort.makeDeviceInfo(&fields, nullptr))
        clientPort.broadcastMessage(info);
}

// Copies what the bind works from; false when the device is not listed or already in use. Each
// list's lock is taken alone: the client is read once the device-list lock is released.
bool takeSnapshot(uint16_t connectionId, uint32_t address, BindSnapshot& snapshot) {
    {
        MutexLock lock(deviceList->mutex);
        const DeviceRecord* device = findDeviceLocked(address);
        if (!device || device->state == DEVICE_IN_USE) return false;
        snapshot.takesNoWork = device->closing && device->state != DEVICE_REMOVED;
        snapshotDeviceLocked(*device, snapshot.device);
    }
    snapshot.client = readClient(connectionId);
    return true;
}

} // namespace

void createBindingList() {
    bindingList = listCreate<Binding>();
}

void destroyBindingList() {
    listClear<Binding>(bindingList, [](Binding* binding) { delete binding; });
    listDestroy(bindingList);
    bindingList = nullptr;
}

uint16_t deviceHolder(uint32_t address) {
    MutexLock lock(bindingList->mutex);
    const Binding* binding = findDeviceBindingLocked(address);
    return binding ? binding->connectionId : 0;
}

uint16_t bindingOfDevice(uint32_t address) {
    MutexLock lock(bindingList->mutex);
    const Binding* binding = findDeviceBindingLocked(address);
    return binding ? binding->bindingId : 0;
}

bool claimBinding(uint16_t bindingId, Binding* copy) {
    MutexLock lock(bindingList->mutex);
    waitWhileClaimedLocked(lock, bindingId);
    const Binding* binding = findBindingLocked(bindingId);
    if (!binding) return false;
    *copy = *binding;
    claimedBindings.push_back(bindingId);
    return true;
}

void removeClaimedBinding(uint16_t bindingId) {
    MutexLock lock(bindingList->mutex);
    unlinkLocked(bindingId);
    std::erase(claimedBindings, bindingId);
    releaseEnded.notify_all();
}

void setReleaseWaitHookForTesting(void (*hook)(uint16_t bindingId)) {
    releaseWaitHook.store(hook);
}

void bindDevice(uint16_t connectionId, uint32_t address) {
    BindSnapshot snapshot;
    if (!takeSnapshot(connectionId, address, snapshot)) return;
    const DeviceSnapshot& device = snapshot.device;
    if (!device.vendorId || !device.productId ||
        allZero(device.descriptors.get(), DEVICE_DESCRIPTORS_SIZE) || !device.sysfsPath[0] ||
        allZero(&snapshot.client.peerAddress, sizeof snapshot.client.peerAddress))
        return;

    char ipText[64], idText[16];
    const char* clientIp = peerText(snapshot.client.peerAddress, ipText);
    snprintf(idText, sizeof idText, "%u", connectionId);
    const char* hookPlaceholders[] = {"$CLIENT_ID$",     snapshot.client.clientIdText,
                                      "$CLIENT_IP$",     clientIp,
                                      "$CONNECTION_ID$", idText};
    findDeviceHook("onBind", device.vendorId, device.productId, nullptr, device.sysfsPath, address,
                   device.descriptors.get(), hookPlaceholders, 6, nullptr);

    char clientName[64] = "";
    int32_t result = 0;
    if (std::optional<std::string> command = getRawProperty("ClientAuthorization", nullptr))
        result = authorize(*command, connectionId, address, clientName);
    // A device whose threads could not start stays listed but can never be driven.
    if (result == 0 && snapshot.takesNoWork) result = BIND_ERROR;
    if (result == 0 && captureDevice(address, connectionId) < 0) result = BIND_ERROR;
    if (result != 0) {
        sendBindReply(connectionId, address, device, result);
        logError("Error binding device %u [%04x:%04x] to connection %u, %s", address,
                 device.vendorId, device.productId, connectionId, bindResultText(result));
        return;
    }

    if (!clientName[0]) copyText(clientName, readClient(connectionId).clientIdText);
    auto* binding = new Binding{};
    binding->bindingId = nextConnectionId();
    binding->connectionId = connectionId;
    binding->deviceAddress = address;
    binding->startTime = monotonicSeconds();
    copyText(binding->clientName, clientName);
    const Binding listed = *binding;
    // A connection or device that went away during the bind gets no reply: its removal has
    // already looked for bindings, or will find this one. A connection that went while its
    // device was being captured has no removal left to come: the device is given back as a
    // release gives it back.
    if (!listBinding(binding)) {
        {
            MutexLock lock(bindingList->mutex);
            appendLocked(binding);
        }
        unbindDevice(listed.bindingId, 1, 0);
        return;
    }
    switch (markInUse(listed)) {
    case Marking::DeviceGone:
        withdrawBinding(listed.bindingId);
        return;
    case Marking::Released:
        return;
    case Marking::InUse:
        break;
    }
    logInfo("Device %u [%04x:%04x] BOUND to connection %u", address, device.vendorId,
            device.productId, connectionId);

    sendBindReply(connectionId, address, device, BIND_OK);
    announceInUse(address, device, clientName);
}
