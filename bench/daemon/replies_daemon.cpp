// tlusbd-replies: the daemon over a fixture host of 16 simulated high-speed devices (1-1 ...
// 1-16 behind usb1, addresses 11 ... 116) whose URBs are all answered at once in full, so that
// bench/send_path_bench.py can drive control and iso IN replies of any size from 16 clients,
// each holding a device of its own. Built in this tree and in a baseline's copy by
// scripts/bench-replies, which gives the copy this tree's simulator and fixture host.
#include "device_manager_fixture.h"
#include "fixture_host.h"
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
    writeDaemonSystemFiles(sysfs);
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
    for (const FixtureDevice& device : devices)
        addFixtureDevice(sysfs, usbfs, device, answerInFull);
    return daemonMain(argc, argv);
}
