/*
 * Walks the host's USB devices in sysfs and offers those not yet managed to admission, either on
 * the caller's thread through enumerateDevices or on a background thread that requestRescan
 * starts. Three flags under rescanMutex coordinate the background passes: one thread scans at a
 * time, and requests that arrive meanwhile are merged into a further pass. Once stopRescans has
 * set its flag, requests are ignored.
 */
#include "usb/discovery/device_discovery.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/threads.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/admission.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/discovery/uevent_text.h"

#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <optional>
#include <pthread.h>
#include <string>

namespace {

bool isManaged(uint32_t address) {
    MutexLock lock(deviceList->mutex);
    return findDeviceLocked(address) != nullptr;
}

Mutex rescanMutex;
std::condition_variable rescanEnded;
bool rescanRunning GUARDED_BY(rescanMutex) = false;
bool rescanAgain GUARDED_BY(rescanMutex) = false;
bool rescansStopped GUARDED_BY(rescanMutex) = false;

void* rescanDevicesThread(void*) {
    for (;;) {
        enumerateDevices();
        MutexLock lock(rescanMutex);
        // Ending and clearing rescanRunning happen under one lock, so a request either sees the
        // flag set and is served by another pass here, or sees it clear and starts a thread.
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
        // The list lock is held for the lookup only, not during the file read that follows.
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
    MutexLock lock(rescanMutex);
    if (rescansStopped) return;
    if (rescanRunning) {
        // A flag, not a count: five requests during one pass cause one more pass.
        rescanAgain = true;
        return;
    }
    if (int rc = startThread(rescanDevicesThread, nullptr, true)) {
        logError("Failed to create rescanDevicesThread due to error %d (%s)", rc, errorText(rc));
        return;
    }
    // Set only after a successful start, so stopRescans never waits for a thread that does not
    // exist. The mutex is still held, so the new thread cannot clear the flag before it is set.
    rescanRunning = true;
}

void stopRescans() {
    MutexLock lock(rescanMutex);
    rescansStopped = true;
    // The wait releases the mutex, which the thread needs to clear the flag; a pass already under
    // way finishes first.
    while (rescanRunning)
        lock.wait(rescanEnded);
}

void allowRescansForTesting() {
    MutexLock lock(rescanMutex);
    rescansStopped = false;
}
