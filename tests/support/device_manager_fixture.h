// The device manager over a fixture sysfs tree and the simulated usbfs: the device list and the
// hub and node lists exist while the fixture lives; configuration keys, USB settings, the
// platform and the server serial that a test sets are put back afterwards.
#pragma once

#include "sim_usbfs.h"
#include "sysfs_fixture.h"
#include "usb/usb_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a listed DeviceRecord holds, copied under the device-list lock.
struct RecordedDevice {
    uint32_t address;
    uint16_t vendorId;
    uint16_t productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::string sysfsPath;
    std::string sysfsName;
    std::string nodePath;
    std::string companionHubNode;
    std::vector<uint8_t> descriptors; // all DEVICE_DESCRIPTORS_SIZE bytes
    uint8_t state;
    uint8_t speed;
    uint8_t hubPort;
    uint8_t currentConfiguration;
    uint8_t nodeCreated;
    uint8_t patchContainerId;
    std::vector<uint8_t> containerId;
    int32_t usbfsFd;
    int32_t hubFd;
};

class DeviceManagerFixture {
  public:
    // `hubAndNodeLists`: false when the test starts the hot-plug monitor, which makes them.
    explicit DeviceManagerFixture(bool hubAndNodeLists = true);
    ~DeviceManagerFixture();
    DeviceManagerFixture(const DeviceManagerFixture&) = delete;
    DeviceManagerFixture& operator=(const DeviceManagerFixture&) = delete;

    // Stops the device manager and ends the hub and node lists now rather than in the
    // destructor. A world that runs transfer threads calls it before it stops them: the
    // destructor puts the settings back, which those threads read, so it runs after them.
    void stopManager();

    // Lays the device out in sysfs and plugs a simulated device in at its node.
    SimUsbDevice addDevice(const FixtureDevice& device);
    // usb1 with hub 1-1 (4 ports) and a keyboard 1-1.4 behind it.
    void addKeyboardBehindHub();

    void setKey(const std::string& key, const std::string& value);

    std::vector<uint32_t> addresses() const;
    std::optional<RecordedDevice> device(uint32_t address) const;

    SysfsFixture sysfs;
    SimUsbfs usbfs;

  private:
    bool ownsHubAndNodeLists;
    bool managerStopped = false;
    std::vector<std::string> keys;
    uint32_t savedPlatform;
    const char* savedAutoAttach;
    std::string savedSerial;
    UsbSettings savedUsbSettings;
};

// The devices of addKeyboardBehindHub.
FixtureDevice fixtureKeyboard();
// A mass-storage flash drive at 2-1 (address 21) on bus 2, SuperSpeed, serial "4C530001".
FixtureDevice fixtureFlashDrive();
