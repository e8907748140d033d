/*
 * Prepares the global state the device manager works on and undoes it at the end. The constructor
 * saves the platform values, server serial and USB settings before it creates the lists; a test
 * then changes them, lays out devices and lets the code under test list them. Queries copy data
 * out under the device-list mutex. On destruction the manager stops before the saved values
 * return, so it does not see them change while running.
 */
#include "device_manager_fixture.h"

#include "fixture_host.h"

#include "core/config_store.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "usb/discovery/device_discovery.h"
#include "usb/devices/device_manager.h"
#include "usb/devices/device_record.h"

#include <cstring>

// The serial is saved as a string because serverSerial is a buffer overwritten in place; for
// autoAttachDefault the pointer itself is kept and put back.
DeviceManagerFixture::DeviceManagerFixture(bool hubAndNodeLists)
    : ownsHubAndNodeLists(hubAndNodeLists), savedPlatform(platformInfo.platformId),
      savedAutoAttach(platformInfo.autoAttachDefault), savedSerial(serverSerial),
      savedUsbSettings(usbSettings) {
    createDeviceList();
    if (ownsHubAndNodeLists) createHubAndNodeLists();
}

void DeviceManagerFixture::stopManager() {
    // The flag lets a test or an enclosing world stop the manager early, after which the
    // destructor's call does nothing.
    if (managerStopped) return;
    managerStopped = true;
    stopDeviceManager();
    if (ownsHubAndNodeLists) destroyHubAndNodeLists();
}

DeviceManagerFixture::~DeviceManagerFixture() {
    stopManager();
    // setKey adds an entry on each call, so a key set twice is removed twice.
    for (const std::string& key : keys)
        removeProperty(key);
    platformInfo.platformId = savedPlatform;
    platformInfo.autoAttachDefault = savedAutoAttach;
    copyText(serverSerial, savedSerial.c_str());
    usbSettings = savedUsbSettings;
}

SimUsbDevice DeviceManagerFixture::addDevice(const FixtureDevice& device) {
    // No responder is given, so URBs sent to this device stay pending until the test completes
    // them.
    return addFixtureDevice(sysfs, usbfs, device);
}

FixtureDevice fixtureKeyboard() {
    FixtureDevice keyboard;
    keyboard.name = "1-1.4";
    keyboard.parent = "1-1";
    keyboard.devnum = 5;
    keyboard.vendor = 0x046d;
    keyboard.product = 0xc31c;
    keyboard.bcdDevice = 0x6400;
    // Speeds are the text sysfs shows, in Mbit/s: 1.5 is low speed, and the flash drive's 5000 is
    // SuperSpeed.
    keyboard.speed = "1.5";
    keyboard.manufacturer = "Logitech";
    keyboard.productName = "USB Keyboard";
    return keyboard;
}

FixtureDevice fixtureFlashDrive() {
    FixtureDevice device;
    device.name = "2-1";
    device.parent = "usb2";
    device.busnum = 2;
    device.devnum = 3;
    device.vendor = 0x0781;
    device.product = 0x5567;
    device.speed = "5000";
    device.manufacturer = "SanDisk";
    device.productName = "Cruzer Blade";
    device.serial = "4C530001";
    device.interfaceClass = 8;
    return device;
}

// Goes from the root down, following the parent links: usb1, then 1-1, then 1-1.4. This lays the
// devices out; getting them into the device list is a separate step, such as admitDevice.
void DeviceManagerFixture::addKeyboardBehindHub() {
    addDevice(fixtureRootHub(1));
    addDevice(fixtureHub("1-1", "usb1", 2));
    addDevice(fixtureKeyboard());
}

void DeviceManagerFixture::setKey(const std::string& key, const std::string& value) {
    setProperty(key, value);
    keys.push_back(key);
}

std::vector<uint32_t> DeviceManagerFixture::addresses() const {
    std::vector<uint32_t> listed;
    MutexLock lock(deviceList->mutex);
    listForEachLocked(deviceList,
                      [&](const DeviceRecord* device) { listed.push_back(device->address); });
    return listed;
}

std::optional<RecordedDevice> DeviceManagerFixture::device(uint32_t address) const {
    MutexLock lock(deviceList->mutex);
    const DeviceRecord* r = findDeviceLocked(address);
    if (!r) return std::nullopt;
    // The values are matched by position, so their order must follow the declaration of
    // RecordedDevice. Swapping two neighbours of the same type, such as state and speed, would
    // still compile.
    return RecordedDevice{
        r->address,
        r->vendorId,
        r->productId,
        r->manufacturer,
        r->product,
        r->serial,
        r->sysfsPath,
        r->sysfsName,
        r->nodePath,
        r->companionHubNode,
        std::vector<uint8_t>(r->descriptors, r->descriptors + DEVICE_DESCRIPTORS_SIZE),
        r->state,
        r->speed,
        r->hubPort,
        r->currentConfiguration,
        r->nodeCreated,
        r->patchContainerId,
        std::vector<uint8_t>(r->containerId, r->containerId + sizeof r->containerId),
        r->usbfsFd,
        r->hubFd,
    };
}
