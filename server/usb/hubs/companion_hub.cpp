/*
 * Sends one port power request to the companion hub, on a node opened just for it. The node path
 * and port number are copied under the device-list lock, which is released before the open and the
 * request, as both may block.
 */
#include "usb/hubs/companion_hub.h"

#include "core/log.h"
#include "core/text.h"
#include "usb/devices/device_record.h"
#include "usb/engine/usbfs_ops.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>

namespace {

// Gives the companion port time to come up before the own port follows it.
void settle() {
    timespec rest{0, 500 * 1000 * 1000};
    // nanosleep() stores the time left in `rest`, so after a signal the sleep resumes instead of
    // starting over.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

} // namespace

void powerCompanionHubPort(uint32_t address, int on) {
    char node[sizeof DeviceRecord::companionHubNode] = {};
    uint8_t port = 0;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(address);
        if (!device) return;
        copyText(node, device->companionHubNode);
        port = device->hubPort;
    }
    if (!node[0]) return;
    const char* direction = on ? "on" : "off";
    int fd = usbfs().open(node, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err != ENOENT)
            logInfo("Error %d opening companion hub %s to power %s port %d, %s", err, node,
                    direction, port, errorText(err));
        return;
    }
    // Class request to a port: 3 sets and 1 clears feature 8, port power, with a timeout of 2000
    // ms and no data stage.
    UsbfsControl control{0x23, static_cast<uint8_t>(on ? 3 : 1), 8, port, 0, 2000, nullptr};
    int result = usbfs().control(fd, &control);
    if (result < 0) {
        int err = errno;
        if (err != ENOENT)
            logInfo("Error %d powering %s companion hub %s port %d, %s", err, direction, node, port,
                    errorText(err));
    } else if (on) {
        // Only a successful power-on waits; a power-off or a failure goes straight to the close.
        settle();
    }
    usbfs().close(fd);
}
