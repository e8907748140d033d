/*
 * Runs device admission against recorded clients and lets a test create bindings without going
 * through a client request. The shared lists and the port are constructed before the device
 * manager fixture and destroyed after it, so they are available throughout its life. A typical
 * test lays out and admits devices, registers clients on the port, binds, and then examines
 * messages or the files hook commands left in the scratch directory.
 */
#include "managed_devices_world.h"

#include "core/connection_id.h"
#include "core/text.h"
#include "usb/discovery/admission.h"
#include "usb/binding/binding.h"
#include "usb/devices/device_record.h"
#include "usb/devices/nicknames.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

SharedDeviceLists::SharedDeviceLists() {
    createBindingList();
    createNicknameList();
}

SharedDeviceLists::~SharedDeviceLists() {
    destroyNicknameList();
    destroyBindingList();
}

ManagedDevicesWorld::ManagedDevicesWorld() {
    char pattern[] = "/tmp/tl-devices-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // If no directory could be made, the test has already been marked failed and /tmp is used so
    // that paths stay usable.
    directory = made ? made : "/tmp";
}

ManagedDevicesWorld::~ManagedDevicesWorld() {
    std::error_code ignored;
    // The comparison keeps the fallback from deleting /tmp itself.
    if (directory != "/tmp") std::filesystem::remove_all(directory, ignored);
}

FixtureDevice ManagedDevicesWorld::scannerDevice() {
    FixtureDevice scanner;
    scanner.name = "1-1.3";
    scanner.parent = "1-1";
    scanner.devnum = 9;
    scanner.vendor = 0x04a9;
    scanner.product = 0x1909;
    scanner.manufacturer = "Canon";
    scanner.productName = "CanoScan";
    scanner.serial = "55AB12";
    return scanner;
}

void ManagedDevicesWorld::admit(const FixtureDevice& device) {
    std::string path = SysfsFixture::scanPath(device.name);
    admitDevice(world.sysfs.uevent(device.name), path.c_str(), false);
    // The address is computed from the scan path, 1-1.3 giving 113, and looked up to confirm that
    // admission listed the device.
    EXPECT_TRUE(world.device(deviceAddressOf(path.c_str()))) << device.name << " is not managed";
}

void ManagedDevicesWorld::admitKeyboardAndScanner() {
    world.addKeyboardBehindHub();
    // Both devices are laid out before either is admitted, so the tree is complete when admission
    // starts.
    world.addDevice(scannerDevice());
    admit(fixtureKeyboard());
    admit(scannerDevice());
}

uint16_t ManagedDevicesWorld::bind(uint32_t address, uint16_t connectionId,
                                   const std::string& clientName) {
    // Binding ids come from the counter that RecordingClientPort::connect also uses, so each call
    // here advances the ids later clients get.
    uint16_t bindingId = nextConnectionId();
    auto* binding = new Binding{};
    binding->bindingId = bindingId;
    binding->connectionId = connectionId;
    binding->deviceAddress = address;
    copyText(binding->clientName, clientName.c_str());
    // The list holds this pointer from here on, so the binding must not be deleted here.
    listAppend(bindingList, binding);
    MutexLock lock(deviceList->mutex);
    // For an address that is not listed the binding still exists; just the state change is
    // skipped.
    if (DeviceRecord* device = findDeviceLocked(address)) device->state = DEVICE_IN_USE;
    return bindingId;
}

std::string ManagedDevicesWorld::scratch(const std::string& name) const {
    return directory + "/" + name;
}

std::optional<std::string> ManagedDevicesWorld::scratchText(const std::string& name) const {
    std::ifstream file(scratch(name));
    // Distinguishes a hook that never ran (no value) from one that wrote an empty file (an empty
    // string).
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
