#include "usb/discovery/device_discovery.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/admission.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/discovery/uevent_text.h"

#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

namespace {

bool isManaged(uint32_t address) {
    std::lock_guard<std::mutex> lock(deviceList->mutex);
    return findDeviceLocked(address) != nullptr;
}

std::mutex rescanMutex;
std::condition_variable rescanEnded;
bool rescanRunning = false; // guarded by rescanMutex, as the two below
bool rescanAgain = false;
bool rescansStopped = false;

void* rescanDevicesThread(void*) {
    for (;;) {
        enumerateDevices();
        std::lock_guard<std::mutex> lock(rescanMutex);
        if (!rescanAgain || rescansStopped) {
            rescanRunning = false;
            rescanEnded.notify_all();
            return nullptr;
        }
        rescanAgain = false;
    }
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

void requestRescan() {
    std::lock_guard<std::mutex> lock(rescanMutex);
    if (rescansStopped) return;
    if (rescanRunning) {
        rescanAgain = true;
        return;
    }
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread, &attributes, rescanDevicesThread, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        logError("Failed to create rescanDevicesThread due to error %d (%s)", rc, errorText(rc));
        return;
    }
    rescanRunning = true;
}

void stopRescans() {
    std::unique_lock<std::mutex> lock(rescanMutex);
    rescansStopped = true;
    rescanEnded.wait(lock, [] { return !rescanRunning; });
}

void allowRescansForTesting() {
    std::lock_guard<std::mutex> lock(rescanMutex);
    rescansStopped = false;
}
