#include "usb/devices/device_info.h"

#include "core/text.h"
#include "usb/binding/binding.h"
#include "usb/binding/client_port.h"
#include "usb/devices/device_record.h"

#include <cstring>

namespace {

// The binding of the device, or null. Caller holds bindingList->mutex.
const Binding* findBindingOfDeviceLocked(uint32_t address) REQUIRES(bindingList->mutex) {
    return listFindLocked(bindingList, [&](const Binding* binding) {
        return binding && binding->deviceAddress == address;
    });
}

bool copyUserClient(uint32_t address, ClientSnapshot* out) {
    MutexLock lock(bindingList->mutex);
    const Binding* binding = findBindingOfDeviceLocked(address);
    return binding && clientPort.copyClient(binding->connectionId, out);
}

// Each field in its own pass under the binding-list lock, as the binding may end meanwhile;
// a field that was not found stays null.
struct UserFields {
    uint8_t connectionUuid[16] = {};
    sockaddr_storage peerAddress{};
    char userName[64] = "";
    char clientText2[64] = "";
};

void gatherUserFields(uint32_t address, UserFields& user, DeviceInfoFields& fields) {
    if (!bindingList) return;
    ClientSnapshot copy{};
    if (copyUserClient(address, &copy)) {
        memcpy(user.connectionUuid, copy.connectionUuid, sizeof user.connectionUuid);
        fields.connectionUuid = user.connectionUuid;
    }
    copy = {};
    if (copyUserClient(address, &copy)) {
        user.peerAddress = copy.peerAddress;
        fields.peerAddress = &user.peerAddress;
    }
    {
        MutexLock lock(bindingList->mutex);
        if (const Binding* binding = findBindingOfDeviceLocked(address)) {
            copyText(user.userName, binding->clientName);
            fields.userName = user.userName;
        }
    }
    copy = {};
    if (copyUserClient(address, &copy)) {
        copyText(user.clientText2, copy.clientText2);
        fields.clientText2 = user.clientText2;
    }
}

struct DeviceFields {
    DeviceSnapshot snapshot = snapshotWithDescriptors();
    uint8_t state = DEVICE_REMOVED;
};

// Runs `read` on the listed device under the device-list lock; nothing when it is gone.
template <typename Read> void withDevice(uint32_t address, Read read) {
    MutexLock lock(deviceList->mutex);
    if (const DeviceRecord* device = findDeviceLocked(address)) read(*device);
}

// Each field in a lock hold of its own rather than one snapshotDeviceLocked: a device bound,
// released or removed meanwhile may be reported with a mix of old and new values, which the
// state broadcast that follows such a change puts right.
void deviceFieldsOf(uint32_t address, DeviceFields& fields) {
    DeviceSnapshot& snapshot = fields.snapshot;
    withDevice(address, [&](const DeviceRecord& device) {
        memcpy(snapshot.descriptors.get(), device.descriptors, DEVICE_DESCRIPTORS_SIZE);
    });
    withDevice(address, [&](const DeviceRecord& device) { snapshot.vendorId = device.vendorId; });
    withDevice(address, [&](const DeviceRecord& device) { snapshot.productId = device.productId; });
    withDevice(address, [&](const DeviceRecord& device) { fields.state = device.state; });
    withDevice(address, [&](const DeviceRecord& device) {
        copyText(snapshot.manufacturer, device.manufacturer);
    });
    withDevice(address,
               [&](const DeviceRecord& device) { copyText(snapshot.product, device.product); });
    withDevice(address,
               [&](const DeviceRecord& device) { copyText(snapshot.serial, device.serial); });
}

void fillDeviceFields(DeviceInfoFields& fields, uint32_t address, const DeviceSnapshot& device,
                      uint8_t state) {
    fields.address = address;
    fields.vendorId = device.vendorId;
    fields.productId = device.productId;
    fields.state = state;
    fields.manufacturer = device.manufacturer;
    fields.product = device.product;
    fields.serial = device.serial;
    fields.descriptors = device.descriptors.get();
}

} // namespace

void sendDeviceInfo(uint32_t address, uint16_t requesterId, const uint8_t* request) {
    DeviceInfoFields fields{};
    UserFields user;
    gatherUserFields(address, user, fields);
    DeviceFields device;
    deviceFieldsOf(address, device);

    fillDeviceFields(fields, address, device.snapshot, device.state);

    uint8_t* message = clientPort.makeDeviceInfo(&fields, request);
    if (!message) return;
    if (request)
        clientPort.queueMessage(requesterId, message);
    else
        clientPort.broadcastMessage(message);
}

void broadcastDeviceState(uint32_t address, const DeviceSnapshot& device, uint8_t state) {
    DeviceInfoFields fields{};
    fillDeviceFields(fields, address, device, state);
    if (uint8_t* message = clientPort.makeDeviceInfo(&fields, nullptr))
        clientPort.broadcastMessage(message);
}
