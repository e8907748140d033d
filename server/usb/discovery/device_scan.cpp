#include "usb/discovery/device_discovery.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/discovery/admission.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/discovery/uevent_text.h"

#include <cerrno>
#include <dirent.h>
#include <optional>
#include <string>

namespace {

bool isManaged(uint32_t address) {
    std::lock_guard<std::mutex> lock(deviceList->mutex);
    return findDeviceLocked(address) != nullptr;
}

} // namespace

void enumerateDevices() {
    DIR* directory = opendir(hostPath("/sys/bus/usb/devices").c_str());
    if (!directory) {
        int err = errno;
        logError("Failed to open /sys/bus/usb/devices, %d (%s)", err, errorText(err));
        return;
    }
    while (struct dirent* entry = readdir(directory)) {
        if (!isUsbDeviceName(entry->d_name)) continue;
        std::string path = std::string("/sys/bus/usb/devices/") + entry->d_name;
        if (isManaged(deviceAddressOf(entry->d_name))) continue;
        std::optional<std::string> uevent = readSysfsFile(path.c_str(), "uevent", true);
        if (uevent)
            admitDevice(*uevent, path.c_str(), false);
        else
            logError("Error loading uevent for enumeration");
    }
    closedir(directory);
}
