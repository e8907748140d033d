// A host tree shaped like real sysfs (and /dev/bus/usb) under a FakeRoot: device directories
// below a PCI controller, relative links under /sys/bus/usb/devices, the device attribute
// files, interfaces, driver links, and FIFOs for the kernel's bind and drivers_probe files
// whose writes are recorded.
#pragma once

#include "fake_root.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct FixtureDevice {
    std::string name;   // sysfs name: "usb1", "1-1", "1-1.4"
    std::string parent; // the parent's name; empty for a root hub
    unsigned busnum = 1;
    unsigned devnum = 2;
    uint16_t vendor = 0x046d;
    uint16_t product = 0xc52b;
    uint16_t bcdDevice = 0x1201;
    uint16_t bcdUsb = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::string speed = "480";
    std::optional<std::string> manufacturer = "Logitech";
    std::optional<std::string> productName = "USB Receiver";
    std::optional<std::string> serial;
    std::optional<std::vector<uint8_t>> descriptors; // default: device + one configuration
    std::optional<std::string> uevent;               // default: what the kernel writes
    unsigned maxchild = 0;
    std::string version = " 2.00";
    unsigned interfaces = 1;
    uint8_t interfaceClass = 3;
    bool node = true; // /dev/bus/usb/BBB/DDD exists
};

// A root hub usbN (bus N, device 1) and a hub of `ports` ports.
FixtureDevice fixtureRootHub(unsigned bus, unsigned ports = 4);
FixtureDevice fixtureHub(const std::string& name, const std::string& parent, unsigned devnum,
                         unsigned ports = 4);

// The 18-byte device descriptor and one configuration with the device's interfaces.
std::vector<uint8_t> fixtureDescriptors(const FixtureDevice& device);

class SysfsFixture {
  public:
    SysfsFixture();
    ~SysfsFixture();
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    FakeRoot& root() { return fakeRoot; }

    // Lays the device out; its parent must be there already. Returns its logical sysfs
    // directory (/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1).
    std::string addDevice(const FixtureDevice& device);
    // Takes a device's directory, link and node away (as an unplug does).
    void removeDevice(const std::string& name);

    // The path a hot-plug event gives: /devices/pci0000:00/0000:00:14.0/usb1/1-1.
    std::string kernelPath(const std::string& name) const;
    // The scan's path: /sys/bus/usb/devices/<name>.
    static std::string scanPath(const std::string& name);
    // The device's usbfs node: /dev/bus/usb/BBB/DDD.
    static std::string nodePath(unsigned busnum, unsigned devnum);
    // The content of the device's uevent file.
    std::string uevent(const std::string& name) const;
    // The uevent text the kernel would write for the device.
    static std::string kernelUevent(const FixtureDevice& device);

    // Everything written to /sys/bus/usb/drivers/usb/bind and /sys/bus/usb/drivers_probe since
    // the last call, back to back.
    std::string bindWrites();
    std::string probeWrites();

  private:
    struct Recorder;
    FakeRoot fakeRoot;
    std::vector<std::pair<std::string, std::string>> directories; // name -> logical directory
    std::unique_ptr<Recorder> bind;
    std::unique_ptr<Recorder> probe;
};
