/*
 * Derives a simulated usbfs node from the same FixtureDevice that fills the sysfs tree, so that
 * both views agree on node path, descriptor and interface count.
 */
#include "fixture_host.h"

#include <utility>

SimUsbDevice addFixtureDevice(SysfsFixture& sysfs, SimUsbfs& usbfs, const FixtureDevice& device,
                              SimResponder responder) {
    sysfs.addDevice(device);
    SimUsbDevice simulated;
    simulated.nodePath = SysfsFixture::nodePath(device.busnum, device.devnum);
    // Linux gives each bus 128 minors and numbers devices from 1: bus 2, device 3 becomes 128 + 3
    // - 1 = 130.
    simulated.minor = (device.busnum - 1) * 128 + device.devnum - 1;
    simulated.deviceDescriptor = fixtureDescriptors(device);
    // Keeps the 18 bytes of the USB device descriptor and drops the descriptors after it.
    simulated.deviceDescriptor.resize(18);
    simulated.interfaceCount = device.interfaces;
    simulated.maxchild = device.maxchild;
    simulated.responder = std::move(responder);
    usbfs.addDevice(simulated);
    return simulated;
}

SimUrbReply answerInFull(const SimSubmittedUrb&) {
    return SimUrbReply{};
}

void writeDaemonSystemFiles(SysfsFixture& sysfs) {
    sysfs.root().writeFile("/proc/version", "Linux version 6.1.0 (gcc) #1 SMP\n");
    sysfs.root().writeFile("/proc/sys/kernel/osrelease", "6.1.0\n");
    sysfs.root().writeFile("/sys/class/net/eth0/address", "02:00:00:00:00:07\n");
}
