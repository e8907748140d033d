// The daemon over a fixture host: a sysfs tree with a keyboard (1-1.4, address 114) behind a
// hub, and the simulated usbfs answering every URB of it at once in full. For end-to-end tests
// that take a device into use and drive it; no real daemon reads any of this.
#include "device_manager_fixture.h"
#include "fixture_host.h"
#include "sim_usbfs.h"
#include "spine.h"
#include "sysfs_fixture.h"

int main(int argc, char** argv) {
    SysfsFixture sysfs;
    SimUsbfs usbfs;
    writeDaemonSystemFiles(sysfs);
    for (const FixtureDevice& device :
         {fixtureRootHub(1), fixtureHub("1-1", "usb1", 2), fixtureKeyboard()})
        addFixtureDevice(sysfs, usbfs, device, answerInFull);
    return daemonMain(argc, argv);
}
