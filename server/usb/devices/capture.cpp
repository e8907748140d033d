#include "usb/devices/capture.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "usb/binding/client_port.h"
#include "usb/engine/device_operation.h"
#include "usb/devices/device_record.h"
#include "usb/engine/sync_wait.h"
#include "usb/engine/usbfs_ops.h"
#include "usb/usb_settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned MAX_INTERFACES = 16;
constexpr uint8_t INTERFACE_DESCRIPTOR = 4;
constexpr uint8_t MASS_STORAGE_CLASS = 8;

// The class of the first interface descriptor of the first configuration, or -1.
int firstInterfaceClass(const std::vector<uint8_t>& descriptors) {
    size_t offset = 27; // device descriptor (18) and configuration descriptor (9)
    while (offset + 1 < descriptors.size()) {
        uint8_t length = descriptors[offset];
        if (length == 0) return -1;
        if (descriptors[offset + 1] == INTERFACE_DESCRIPTOR)
            return offset + 5 < descriptors.size() ? descriptors[offset + 5] : -1;
        offset += length;
    }
    return -1;
}

// The host path's real path, or empty.
std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The first sd disk in /sys/block that lies under the device's real directory, or empty.
std::string diskUnder(const std::string& deviceDirectory) {
    DIR* directory = opendir(hostPath("/sys/block").c_str());
    if (!directory) return {};
    std::string disk;
    while (dirent* entry = readdir(directory)) {
        if (strncmp(entry->d_name, "sd", 2) != 0) continue;
        std::string real = realPathOf(hostPath(std::string("/sys/block/") + entry->d_name));
        if (!real.empty() && real.starts_with(deviceDirectory)) {
            disk = entry->d_name;
            break;
        }
    }
    closedir(directory);
    return disk;
}

// The disk itself or one of its partitions: "/dev/sdb" or "/dev/sdb" and digits only, so that
// sdb does not take /dev/sdba1 for its own.
bool isVolumeOf(const char* deviceName, const std::string& disk) {
    std::string prefix = "/dev/" + disk;
    if (strncmp(deviceName, prefix.c_str(), prefix.size()) != 0) return false;
    for (const char* c = deviceName + prefix.size(); *c; c++)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// The device name of the first mounted volume of the disk, or empty.
std::string mountedVolumeOf(const std::string& disk) {
    FILE* table = setmntent(hostPath("/etc/mtab").c_str(), "re");
    if (!table) return {};
    std::string volume;
    mntent entry;
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof buffer)) {
        if (isVolumeOf(entry.mnt_fsname, disk)) {
            volume = entry.mnt_fsname;
            break;
        }
    }
    endmntent(table);
    return volume;
}

// Runs umount for the volume without a shell: the name is one argument and nothing else.
int unmountVolume(const std::string& volume) {
    // Where the systems this runs on keep it; the first that exists.
    std::string program = hostPath("/bin/umount");
    for (const char* candidate :
         {"/bin/umount", "/sbin/umount", "/usr/bin/umount", "/usr/sbin/umount"})
        if (access(hostPath(candidate).c_str(), X_OK) == 0) {
            program = hostPath(candidate);
            break;
        }
    const char* argv[] = {program.c_str(), volume.c_str(), nullptr};
    int status = 0;
    int err = spawnAndWait(argv, &status);
    if (err) {
        logError("Error %d (%s) unmounting before grabbing, not grabbing", err, errorText(err));
        return -1;
    }
    // The run itself succeeded: no error number applies to a child ended by a signal.
    if (WIFSIGNALED(status)) {
        logError("Error %d (%s) unhandled signal %d:%d while unmounting, not grabbing", err,
                 errorText(err), WEXITSTATUS(status), WTERMSIG(status));
        return -1;
    }
    if (!WIFEXITED(status)) {
        logError("Error %d, umount didnt exit normally, not grabbing", status);
        return -1;
    }
    return 0;
}

// Detaches every kernel driver but usbfs (another program holding an interface keeps it).
// The node is duplicated under the lock: removal may close usbfsFd meanwhile.
void detachKernelDrivers(uint32_t address) {
    int fd = -1;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(address);
        if (!device || device->usbfsFd < 0) return;
        fd = fcntl(device->usbfsFd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) return;
    for (unsigned interface = 0; interface < MAX_INTERFACES; interface++) {
        char driver[256] = {};
        if (usbfs().getDriver(fd, interface, driver, sizeof driver) != 0) continue;
        if (strstr(driver, "usbfs")) continue;
        usbfs().disconnect(fd, interface);
    }
    usbfs().close(fd);
}

int32_t resetForCapture(uint32_t address) {
    DeviceOperation* op = newDeviceOperation(OP_RESET_DEVICE, address);
    if (!op) return -ENOMEM;
    return runSyncOperation(op);
}

void reportResetFailure(uint32_t address, uint16_t connectionId, int32_t result) {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    {
        MutexLock lock(deviceList->mutex);
        if (DeviceRecord* device = findDeviceLocked(address)) {
            vendorId = device->vendorId;
            productId = device->productId;
        }
    }
    logError("Error %d resetting device 0x%04x/0x%04x for capture", result, vendorId, productId);
    char text[512];
    snprintf(text, sizeof text, "Error \"%s\" (%d) trying to use this device.", errorText(-result),
             result);
    if (uint8_t* notice = clientPort.makeTextNotice(text))
        clientPort.queueMessage(connectionId, notice);
}

void probeZeroCopy(uint32_t address) {
    if (!usbSettings.enableIsoZeroCopy && !usbSettings.enableBulkIntZeroCopy) return;
    MutexLock lock(deviceList->mutex);
    DeviceRecord* device = findDeviceLocked(address);
    if (!device) return;
    uint32_t capabilities = 0;
    bool mapped = device->usbfsFd >= 0 &&
                  usbfs().getCapabilities(device->usbfsFd, &capabilities) == 0 &&
                  (capabilities & USBFS_CAP_MMAP);
    device->zeroCopyUsable = mapped ? 1 : 0;
}

} // namespace

int captureDevice(uint32_t address, uint16_t connectionId) {
    if (platformInfo.isNas && unmountMassStorage(address) == -1) return -1;
    detachKernelDrivers(address);
    int32_t result = resetForCapture(address);
    if (result < 0) {
        reportResetFailure(address, connectionId, result);
        return -1;
    }
    probeZeroCopy(address);
    return 1;
}

int unmountMassStorage(uint32_t address) {
    std::string sysfsPath;
    std::vector<uint8_t> descriptors;
    {
        MutexLock lock(deviceList->mutex);
        DeviceRecord* device = findDeviceLocked(address);
        if (!device) return 0;
        sysfsPath = device->sysfsPath;
        descriptors.assign(device->descriptors, device->descriptors + DEVICE_DESCRIPTORS_SIZE);
    }
    if (firstInterfaceClass(descriptors) != MASS_STORAGE_CLASS) return 0;
    std::string deviceDirectory = realPathOf(hostPath(sysfsPath));
    if (deviceDirectory.empty()) return 0;
    std::string disk = diskUnder(deviceDirectory + "/");
    if (disk.empty()) return 0;
    std::string volume = mountedVolumeOf(disk);
    if (volume.empty()) return 0;
    return unmountVolume(volume);
}
