/*
 * Turns a device found in sysfs into a listed, running and announced record. createDevice gathers
 * the descriptors, speed, device node and hub port first, and gives up if one of these is missing;
 * the hub node and the name texts are optional. The record is filled while no other thread can see
 * it, and a snapshot is taken for the announcement. Listing comes next, then the device's threads,
 * and the clients are told last.
 */
#include "usb/devices/device_creation.h"

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "usb/binding/device_hooks.h"
#include "usb/devices/device_info.h"
#include "usb/devices/device_record.h"
#include "usb/devices/device_snapshot.h"
#include "usb/devices/nicknames.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/engine/device_threads.h"
#include "usb/engine/usbfs_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace {

// Indexed in createDevice by the value speedOfText returns, so the order must follow the SPEED_
// constants.
const char* const speedNames[] = {"Low", "Full", "High", "Super"};

// The format must take the error number, the path and the error text, in that order. On QNAP the
// message is a warning instead of an error.
void logAtPlatformLevel(const char* format, int err, const char* path) {
    int level = platformInfo.platformId == PLATFORM_QNAP ? LOG_LEVEL_WARNING : LOG_LEVEL_ERROR;
    logWithLevel(level, format, err, path, errorText(err));
}

// Ends the text at its first newline, so "480\n" becomes "480". It covers the given length and
// does not stop at a terminator.
void newlinesToNul(char* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n') text[i] = '\0';
    }
}

// `buffer` must hold DEVICE_DESCRIPTORS_SIZE bytes. A short read still counts as success and
// leaves the rest of the buffer as the caller prepared it; reading nothing is a failure.
bool readDescriptors(const std::string& directory, uint8_t* buffer) {
    std::string path = directory + "/descriptors";
    int fd = openHostFile(path);
    if (fd < 0) {
        logAtPlatformLevel("Error %d opening device descriptors (%s), %s", errno, path.c_str());
        return false;
    }
    // An empty file also ends up in the error branch without setting errno, so clearing it first
    // keeps an old error out of the log.
    errno = 0;
    ssize_t n = readToEnd(fd, buffer, DEVICE_DESCRIPTORS_SIZE);
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (n <= 0) {
        logError("Error %d reading device descriptors (%s), %s", err, path.c_str(), errorText(err));
        return false;
    }
    return true;
}

// Writes `speed` on success alone, so the caller must not use it after a false return.
bool readSpeed(const std::string& directory, uint8_t* speed) {
    std::string path = directory + "/speed";
    int fd = openHostFile(path);
    if (fd < 0) {
        int err = errno;
        logError("Error %d opening device speed %s, %s", err, path.c_str(), errorText(err));
        return false;
    }
    // One byte more than is read, and zeroed, so the text stays terminated even when all 8 bytes
    // are filled.
    char text[9] = {};
    errno = 0;
    ssize_t n = readToEnd(fd, text, 8);
    int err = errno;
    close(fd);
    if (n <= 0) {
        logError("Error %d reading device speed at %s", err, path.c_str());
        return false;
    }
    newlinesToNul(text, sizeof text);
    *speed = speedOfText(text);
    return true;
}

// A missing or unreadable product file is logged at debug level and does not stop the device from
// being created; the product id then stands in for the name.
void readProduct(const std::string& directory, unsigned fallbackProduct, char (&product)[64]) {
    std::string path = directory + "/product";
    char text[129] = {};
    int fd = openHostFile(path);
    if (fd < 0) {
        int err = errno;
        logDebug("Warning, could not open device product file %s, error %d (%s)", path.c_str(), err,
                 errorText(err));
    } else {
        errno = 0;
        ssize_t n = readToEnd(fd, text, 128);
        int err = errno;
        close(fd);
        if (n <= 0)
            logDebug("Warning, could not read read device product file %s, error %d (%s)",
                     path.c_str(), err, errorText(err));
        newlinesToNul(text, sizeof text);
    }
    // The text is empty after a failed open, a failed read or a file that starts with a newline.
    // The fallback for product 0x12 is "0x0012".
    if (text[0])
        copyText(product, text);
    else
        snprintf(product, sizeof product, "0x%04x", fallbackProduct);
}

// Keeps the first line of the manufacturer file and shows underscores as spaces, so "Some_Maker"
// becomes "Some Maker". The vendor id in hex stands in when the file yields nothing.
void readManufacturer(const char* path, unsigned fallbackVendor, char (&manufacturer)[64]) {
    std::optional<std::string> text = readSysfsFile(path, "manufacturer", false);
    if (!text) {
        snprintf(manufacturer, sizeof manufacturer, "0x%04x", fallbackVendor);
        return;
    }
    // Without a newline, find returns npos and substr keeps the whole text.
    copyText(manufacturer, text->substr(0, text->find('\n')).c_str());
    for (char& c : manufacturer) {
        if (c == '_') c = ' ';
    }
}

// Lists the record unless a device with its address is listed already.
bool appendUnlessListed(DeviceRecord* record) {
    MutexLock lock(deviceList->mutex);
    if (findDeviceLocked(record->address)) return false;
    listAppendLocked(deviceList, record);
    return true;
}

// The onEnumeration hook, then MSG_DEVICE_INFO to every client.
void announceDevice(const DeviceSnapshot& found) {
    std::string nickname = nicknameOf(found.vendorId, found.productId, found.address, found.serial);
    // Three name and value pairs, six strings, matching the 6 passed below. The values point into
    // `nickname` and `found`, which must live until the hook call returns.
    const char* placeholders[] = {"$NICKNAME$", nickname.c_str(), "$SERIAL$",
                                  found.serial, "$PRODUCT$",      found.product};
    findDeviceHook("onEnumeration", found.vendorId, found.productId, nullptr, found.sysfsPath,
                   found.address, found.descriptors.get(), placeholders, 6, nullptr);
    broadcastDeviceState(found.address, found, DEVICE_AVAILABLE);
}

} // namespace

// Compares whole strings, so the newline from sysfs has to be stripped first. Whatever is not 1.5,
// 12 or 480 counts as super speed, for example "5000" or "10000".
uint8_t speedOfText(const char* text) {
    if (strcmp(text, "1.5") == 0) return SPEED_LOW;
    if (strcmp(text, "12") == 0) return SPEED_FULL;
    if (strcmp(text, "480") == 0) return SPEED_HIGH;
    return SPEED_SUPER;
}

// The port is the number after the last dot of the final path component, or after the last dash
// when it has no dot: "1-2.3" gives 3 and "1-2" gives 2. Looking for the dot in that component
// alone keeps dots in directory names out of it. 0 means no port was found.
uint8_t hubPortOf(const char* path) {
    const char* component = lastPathComponent(path);
    const char* mark = strrchr(component, '.');
    if (!mark) mark = strrchr(path, '-');
    if (!mark) return 0;
    return static_cast<uint8_t>(strtoul(mark + 1, nullptr, 10));
}

// Every early return leaves the device unlisted and unannounced, and must close the descriptors
// opened so far by hand, since they are plain integers.
void createDevice(uint32_t address, const char* path, const char* productText, const char* serial,
                  const char* nodePath, const char* parentHubNode, const char* companionHubNode,
                  const uint8_t* containerId, uint8_t nodeCreated) {
    std::string directory = sysfsDirectoryOf(path);
    // The trailing parentheses zero the block, so bytes past a short read are 0.
    std::unique_ptr<uint8_t[]> descriptors(new uint8_t[DEVICE_DESCRIPTORS_SIZE]());
    if (!readDescriptors(directory, descriptors.get())) return;
    uint8_t speed;
    if (!readSpeed(directory, &speed)) return;

    const UsbfsOps& ops = usbfs();
    int usbfsFd = ops.open(nodePath, O_RDWR);
    if (usbfsFd < 0) {
        logAtPlatformLevel("Error %d opening device (%s) file descriptor, %s", errno, nodePath);
        return;
    }
    int hubFd = -1;
    // Reported in the warning below when no parent hub node was given and no open was tried.
    int hubErr = ENOENT;
    if (parentHubNode) {
        hubFd = ops.open(parentHubNode, O_WRONLY);
        hubErr = errno;
    }
    // Not fatal: the device goes on with hubFd at -1.
    if (hubFd < 0)
        logWarning("Warning, error %d opening the hub (%s) file descriptor some functionality may "
                   "not be available, %s",
                   hubErr, parentHubNode ? parentHubNode : "", errorText(hubErr));

    char* end = nullptr;
    // Reads hex ids split by a slash: "1a2b/3c4d/100" gives 0x1a2b and 0x3c4d. Without the slash
    // the product stays 0. These values serve just as substitute names; the record's ids come from
    // the descriptors.
    unsigned fallbackVendor = static_cast<unsigned>(strtoul(productText, &end, 16));
    unsigned fallbackProduct = 0;
    if (*end == '/') fallbackProduct = static_cast<unsigned>(strtoul(end + 1, nullptr, 16));

    uint8_t hubPort = hubPortOf(path);
    // Port 0 is what hubPortOf returns when it finds none, so it cannot be a real port here.
    if (hubPort == 0) {
        logError("Error parsing device port from %s", path);
        ops.close(usbfsFd);
        if (hubFd >= 0) ops.close(hubFd);
        return;
    }

    auto* record = new DeviceRecord();
    memcpy(record->descriptors, descriptors.get(), DEVICE_DESCRIPTORS_SIZE);
    // USB descriptors store 16-bit values low byte first, with the vendor id at offset 8 and the
    // product id at 10. Bytes 0x34 0x12 give 0x1234.
    record->vendorId = static_cast<uint16_t>(record->descriptors[8] | record->descriptors[9] << 8);
    record->productId =
        static_cast<uint16_t>(record->descriptors[10] | record->descriptors[11] << 8);
    copyText(record->serial, serial);
    readManufacturer(path, fallbackVendor & 0xffff, record->manufacturer);
    readProduct(directory, fallbackProduct & 0xffff, record->product);
    copyText(record->sysfsPath, directory.c_str());
    copyText(record->sysfsName, lastPathComponent(path));
    record->currentConfiguration = NO_CONFIGURATION;
    record->speed = speed;
    record->hubPort = hubPort;
    record->address = address;
    record->state = DEVICE_AVAILABLE;
    record->inFlightList = listCreate<InFlightEntry>();
    record->operationQueue = listCreate<DeviceOperation>();
    record->completionQueue = listCreate<TransferRecord>();
    // From here the record carries both descriptors; once it is listed, unmanageDevice closes
    // them.
    record->usbfsFd = usbfsFd;
    record->hubFd = hubFd;
    record->nodeCreated = nodeCreated;
    copyText(record->nodePath, nodePath);
    if (companionHubNode) copyText(record->companionHubNode, companionHubNode);
    // The flag marks that an id was supplied; without one the record keeps its initial values.
    if (containerId) {
        record->patchContainerId = 1;
        memcpy(record->containerId, containerId, sizeof record->containerId);
    }

    // Once listed, the record may be removed by another thread at any time.
    char foundLine[300];
    snprintf(foundLine, sizeof foundLine,
             "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedNames[speed],
             record->vendorId, record->productId, record->manufacturer, record->product, address);

    // What the announcement says, copied while the record is still unlisted and ours alone; the
    // block read from sysfs becomes its descriptors.
    DeviceSnapshot found;
    snapshotDeviceLocked(*record, found);
    found.descriptors = std::move(descriptors);

    // The check and the append are one step: a scan, a rescan and the hot-plug worker may
    // admit the same device at once.
    if (!appendUnlessListed(record)) {
        logDebug("Device at address %u is managed already", address);
        ops.close(usbfsFd);
        if (hubFd >= 0) ops.close(hubFd);
        listDestroy(record->inFlightList);
        listDestroy(record->operationQueue);
        listDestroy(record->completionQueue);
        delete record;
        return;
    }
    logInfo("%s", foundLine);
    // From here on the address and the snapshot are used, not `record`, which may be freed
    // already.
    startDeviceThreads(address);
    announceDevice(found);
}
