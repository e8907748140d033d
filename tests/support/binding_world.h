// Binding tests' world: the keyboard of TransferWorld listed over the simulated usbfs with its
// threads, the binding and nickname lists, a recording client side, and a scratch directory
// where event commands leave what they saw. The connection-id counter starts at 0; messages of
// the set-up (the devices' arrival) are not kept.
#pragma once

#include "recording_client_port.h"
#include "transfer_world.h"
#include "usb/binding/binding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class BindingWorld {
  public:
    BindingWorld();
    ~BindingWorld();
    BindingWorld(const BindingWorld&) = delete;
    BindingWorld& operator=(const BindingWorld&) = delete;

    static constexpr uint32_t keyboard = TransferWorld::address;

    // A second device, 1-1.3 (address 113, 1234:5678, serial "SN-113"), listed with its threads;
    // the messages recorded so far are cleared.
    static constexpr uint32_t second = 113;
    void addSecondDevice(unsigned interfaces = 1);

    void setKey(const std::string& key, const std::string& value);
    std::optional<RecordedDevice> device(uint32_t address) const;
    // Sets fields of the listed record directly.
    void setDeviceState(uint32_t address, uint8_t state);
    void setVendorId(uint32_t address, uint16_t vendorId);
    void setCurrentConfiguration(uint32_t address, uint8_t configuration);

    std::vector<Binding> bindings() const;
    std::optional<Binding> bindingOf(uint32_t address) const;

    // A path in the scratch directory, and the content of such a file ("" when missing).
    std::string path(const std::string& name) const;
    std::string readFile(const std::string& name) const;
    // Waits (up to 20 s) until the file exists.
    bool waitForFile(const std::string& name) const;
    void touch(const std::string& name) const;
    // Shell text for a command that waits (up to 30 s) until the test touches the file.
    std::string commandWaitingFor(const std::string& name) const;

    RecordingClientPort port;

  private:
    struct Lists {
        Lists();
        ~Lists();
    };
    Lists lists; // outlives the devices: removal releases bindings
    struct Scratch {
        Scratch();
        ~Scratch();
        std::string path;
    };
    Scratch scratch; // outlives the devices: commands of their removal may still write there

  public:
    TransferWorld transfers;
};
