#include "usb/discovery/kernel_handback.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "usb/binding/device_hooks.h"
#include "usb/devices/device_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// -1 when the file cannot be opened; else the result of the write.
ssize_t writeKernelFile(const char* logicalPath, const char* text) {
    int fd = open(hostPath(logicalPath).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t length = strlen(text);
    ssize_t written;
    do {
        written = write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    errno = err;
    return written == static_cast<ssize_t>(length) ? written : -2;
}

} // namespace

void passToKernel(uint32_t address, uint16_t vendorId, uint16_t productId, const char* sysfsPath) {
    char name[16];
    copyText(name, lastPathComponent(sysfsPath));
    ssize_t result = writeKernelFile("/sys/bus/usb/drivers/usb/bind", name);
    int err = errno;
    if (result == -1) logError("Error %d opening usb bind, %s", err, errorText(err));
    // A device still with the generic driver (a capture detaches only the drivers of its
    // interfaces) refuses the bind (EBUSY, or ENODEV on older kernels): only its interfaces
    // need probing again.
    else if (result == -2 && !fileExists((std::string(sysfsPath) + "/driver").c_str()))
        logError("Error %d writing \"%s\" to usb bind, %s", err, name, errorText(err));
    else
        probeInterfaceDrivers(sysfsPath);
    findDeviceHook("onPassToKernel", vendorId, productId, nullptr, sysfsPath, address, nullptr,
                   nullptr, 0, nullptr);
}

void probeInterfaceDrivers(const char* sysfsPath) {
    const char* name = lastPathComponent(sysfsPath);
    for (int i = 0;; i++) {
        char interface[300];
        snprintf(interface, sizeof interface, "%s:1.%d", name, i);
        if (i > 0 && !fileExists((std::string("/sys/bus/usb/devices/") + interface).c_str()))
            return;
        ssize_t result = writeKernelFile("/sys/bus/usb/drivers_probe", interface);
        if (result == -1) return;
        if (result == -2) {
            int err = errno;
            logError("Error %d writing \"%s\" to usb drivers_probe, %s", err, interface,
                     errorText(err));
            return;
        }
    }
}
