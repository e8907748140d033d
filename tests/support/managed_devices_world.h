// Devices managed over the fixture sysfs tree and the simulated usbfs, seen by recorded clients:
// the binding and nickname lists exist, every message the device code sends is recorded, and a
// scratch directory collects what test hook commands write.
#pragma once

#include "device_manager_fixture.h"
#include "recording_client_port.h"

#include <cstdint>
#include <optional>
#include <string>

// Creates the lists the device manager shares with the network side before everything else,
// destroys them after.
struct SharedDeviceLists {
    SharedDeviceLists();
    ~SharedDeviceLists();
};

class ManagedDevicesWorld {
  public:
    ManagedDevicesWorld();
    ~ManagedDevicesWorld();
    ManagedDevicesWorld(const ManagedDevicesWorld&) = delete;
    ManagedDevicesWorld& operator=(const ManagedDevicesWorld&) = delete;

    // The keyboard of fixtureKeyboard (1-1.4, address 114, 046d:c31c, no serial).
    static constexpr uint32_t keyboard = 114;
    // A scanner beside it (1-1.3, address 113, 04a9:1909, serial 55AB12).
    static constexpr uint32_t scanner = 113;
    static FixtureDevice scannerDevice();

    // Lays out the hub, the keyboard and the scanner; admits both as the scan would.
    void admitKeyboardAndScanner();
    // Admits a device laid out already.
    void admit(const FixtureDevice& device);

    // Lists a binding of the device to the connection and marks the device in use. Returns
    // the binding id.
    uint16_t bind(uint32_t address, uint16_t connectionId, const std::string& clientName);

    // A path in the scratch directory, and what a hook wrote there (none when nothing did).
    std::string scratch(const std::string& name) const;
    std::optional<std::string> scratchText(const std::string& name) const;

    SharedDeviceLists lists;
    RecordingClientPort port;
    DeviceManagerFixture world;

  private:
    std::string directory;
};
