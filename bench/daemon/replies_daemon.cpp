// tlusbd-replies: the daemon over a fixture host of 16 simulated high-speed devices (1-1 ...
// 1-16 behind usb1, addresses 11 ... 116) whose URBs are all answered at once in full, so that
// bench/send_path_bench.py can drive control and iso IN replies of any size from 16 clients,
// each holding a device of its own. Built in this tree and in a baseline's copy by
// scripts/bench-replies, which gives the copy this tree's simulator.
#include "device_manager_fixture.h"
#include "sim_usbfs.h"
#include "spine.h"
#include "sysfs_fixture.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    constexpr unsigned DEVICES = 16;
    SysfsFixture sysfs;
    SimUsbfs usbfs;
    usbfs.setRecording(false);
    sysfs.root().writeFile("/proc/version", "Linux version 6.1.0 (gcc) #1 SMP\n");
    sysfs.root().writeFile("/proc/sys/kernel/osrelease", "6.1.0\n");
    sysfs.root().writeFile("/sys/class/net/eth0/address", "02:00:00:00:00:07\n");
    std::vector<FixtureDevice> devices{fixtureRootHub(1, DEVICES)};
    for (unsigned port = 1; port <= DEVICES; port++) {
        FixtureDevice device;
        device.name = "1-" + std::to_string(port);
        device.parent = "usb1";
        device.devnum = port + 1;
        device.product = uint16_t(0xc500 + port);
        device.serial = "BENCH" + std::to_string(port);
        device.interfaceClass = 0xff;
        devices.push_back(device);
    }
    for (const FixtureDevice& device : devices) {
        sysfs.addDevice(device);
        SimUsbDevice simulated;
        simulated.nodePath = SysfsFixture::nodePath(device.busnum, device.devnum);
        simulated.minor = (device.busnum - 1) * 128 + device.devnum - 1;
        simulated.deviceDescriptor = fixtureDescriptors(device);
        simulated.deviceDescriptor.resize(18);
        simulated.interfaceCount = device.interfaces;
        simulated.maxchild = device.maxchild;
        simulated.responder = [](const SimSubmittedUrb&) { return SimUrbReply{}; };
        usbfs.addDevice(simulated);
    }
    return daemonMain(argc, argv);
}
