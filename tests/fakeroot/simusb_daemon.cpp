// The daemon over a fixture host: a sysfs tree with a keyboard (1-1.4, address 114) behind a
// hub, and the simulated usbfs answering every URB of it at once in full. For end-to-end tests
// that take a device into use and drive it; no real daemon reads any of this.
#include "device_manager_fixture.h"
#include "sim_usbfs.h"
#include "spine.h"
#include "sysfs_fixture.h"

int main(int argc, char** argv) {
    SysfsFixture sysfs;
    SimUsbfs usbfs;
    sysfs.root().writeFile("/proc/version", "Linux version 6.1.0 (gcc) #1 SMP\n");
    sysfs.root().writeFile("/proc/sys/kernel/osrelease", "6.1.0\n");
    sysfs.root().writeFile("/sys/class/net/eth0/address", "02:00:00:00:00:07\n");
    for (const FixtureDevice& device :
         {fixtureRootHub(1), fixtureHub("1-1", "usb1", 2), fixtureKeyboard()}) {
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
