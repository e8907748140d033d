// Devices that stand both in a fixture sysfs tree and in the simulated usbfs, as a real host
// has them, and the system files a whole daemon reads when it starts over such a host.
#pragma once

#include "sim_usbfs.h"
#include "sysfs_fixture.h"

// Adds `device` to the tree and its node to the simulator; `responder` answers its URBs (none:
// every URB is held until the test completes it).
SimUsbDevice addFixtureDevice(SysfsFixture& sysfs, SimUsbfs& usbfs, const FixtureDevice& device,
                              SimResponder responder = {});

// Every URB answered at once, in full.
SimUrbReply answerInFull(const SimSubmittedUrb&);

// The kernel version and the MAC address a daemon reads at start-up.
void writeDaemonSystemFiles(SysfsFixture& sysfs);
