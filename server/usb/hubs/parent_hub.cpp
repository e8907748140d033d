/*
 * Finds the hub above a device by searching sysfs for the directory that contains the device's
 * own, then turns that directory's uevent into a usbfs node. Callers that pass extras also get the
 * companion hub, found by name on the next bus, and the Container ID, read from the hub itself
 * with control transfers. The node is the main result: once it is known, a failure while gathering
 * extras leaves fields unset but does not lose it.
 */
#include "usb/hubs/parent_hub.h"

#include "core/host_path.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "usb/discovery/device_nodes.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/discovery/uevent_text.h"
#include "usb/engine/usbfs_ops.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <vector>

namespace {

constexpr char DEVICES_DIRECTORY[] = "/sys/bus/usb/devices";

// TYPE holds class/subclass/protocol in decimal, and 9 is the USB hub class: "9/0/1" is a hub.
bool isHubUevent(const std::string& uevent) {
    std::optional<std::string> type = ueventValue(uevent, "TYPE");
    return type && !type->empty() && (*type)[0] == '9';
}

// The entry of /sys/bus/usb/devices that holds `namePart` ("/1-1.4") directly below it.
std::optional<std::string> parentDirectory(const std::string& namePart) {
    // The directory is flat, but each entry links to the device's real directory, where its
    // children lie. For "/1-1.4" the entry 1-1 matches, because 1-1/1-1.4 exists; for "/1-1" it is
    // usb1.
    DIR* directory = opendir(hostPath(DEVICES_DIRECTORY).c_str());
    if (!directory) {
        int err = errno;
        logError("Failed to open /sys/bus/usb/devices, %d (%s)", err, errorText(err));
        return std::nullopt;
    }
    std::optional<std::string> parent;
    while (struct dirent* entry = readdir(directory)) {
        if (!isUsbDeviceName(entry->d_name)) continue;
        std::string candidate = std::string(DEVICES_DIRECTORY) + "/" + entry->d_name;
        if (fileExists((candidate + namePart).c_str())) {
            parent = candidate;
            break;
        }
    }
    closedir(directory);
    return parent;
}

// The same port chain on the next bus: 1-1 gives 2-1, 3-2.4 gives 4-2.4; none for usbN.
std::optional<std::string> companionHubNode(const std::string& parentPath) {
    size_t slash = parentPath.rfind('/');
    const char* component = parentPath.c_str() + slash + 1;
    const char* rest = component;
    while (isdigit(static_cast<unsigned char>(*rest)))
        rest++;
    // A root hub's name, such as usb1, starts with no digit and so has no bus number to raise.
    if (rest == component) return std::nullopt;
    // atoi stops at the '-': 3-2.4 splits into bus 3 and rest "-2.4", which makes 4-2.4.
    int bus = atoi(component);
    char candidate[512];
    snprintf(candidate, sizeof candidate, "%s/%d%s", parentPath.substr(0, slash).c_str(), bus + 1,
             rest);
    std::optional<std::string> uevent = readSysfsFile(candidate, "uevent", false);
    // The name is only a guess, so the directory must exist and describe a hub before its node is
    // used.
    if (!uevent || !isHubUevent(*uevent)) return std::nullopt;
    return parentHubNode(*uevent);
}

// A GET_DESCRIPTOR(BOS) of `length` bytes; the bytes received, or -1 with errno.
int readBos(int fd, uint8_t* buffer, uint16_t length) {
    // 0x80 is a device-to-host standard request to the device, 6 is GET_DESCRIPTOR, and 0x0F00
    // selects descriptor type 15 (BOS), index 0.
    UsbfsControl request = {0x80, 6, 0x0F00, 0, length, 500, buffer};
    return usbfs().control(fd, &request);
}

// Reads the BOS set in two steps, because its full size is known only from its header. Every
// failure after the open falls through to the one close, with id still empty.
std::optional<std::array<uint8_t, 16>> queryContainerId(const std::string& hubNode) {
    // Write access is what usbfs demands for its control ioctl, even though the transfer reads
    // from the device.
    int fd = usbfs().open(hubNode.c_str(), O_WRONLY);
    if (fd < 0) {
        int err = errno;
        logWarning("Error %d, opening 2.1 hub for container id query, %s", err, errorText(err));
        return std::nullopt;
    }
    std::optional<std::array<uint8_t, 16>> id;
    uint8_t header[5] = {};
    int received = readBos(fd, header, sizeof header);
    if (received < 0) {
        int err = errno;
        logWarning("Error %d, querying 2.1 hub initial BOS descriptor, %s", err, errorText(err));
    } else if (received == sizeof header && header[4] != 0) {
        // The total length is little-endian: bytes 2A 00 give 42.
        uint16_t total = static_cast<uint16_t>(header[2] | header[3] << 8);
        std::vector<uint8_t> bos(total);
        received = readBos(fd, bos.data(), total);
        if (received < 0) {
            int err = errno;
            logWarning("Error %d, querying 2.1 hub full BOS descriptor, %s", err, errorText(err));
        } else {
            // Passes the count received, not total, so a short answer is parsed only as far as it
            // was filled.
            id = containerIdOfBos(bos.data(), static_cast<size_t>(received));
        }
    }
    usbfs().close(fd);
    return id;
}

} // namespace

// Walks the capabilities behind the 5-byte header by their own length bytes. With a total of 42
// and capabilities of 7, 10 and 20 bytes, offset goes 5, 12, 22, and the last one ends exactly at
// 42.
std::optional<std::array<uint8_t, 16>> containerIdOfBos(const uint8_t* bos, size_t length) {
    if (length < 5) return std::nullopt;
    size_t total = static_cast<size_t>(bos[2] | bos[3] << 8);
    // The set's own length field may claim more than the buffer holds.
    if (total > length) total = length;
    for (size_t offset = 5; offset < total;) {
        size_t capabilityLength = bos[offset];
        // A zero length would keep the loop on the same offset forever, and one that runs past the
        // end would be read outside the set.
        if (capabilityLength == 0 || offset + capabilityLength > total) break;
        // Type 4 is Container ID: four leading bytes, then the 16 of the ID, hence at least 20.
        // The length is tested first, so byte offset + 2 lies within the set.
        if (capabilityLength >= 20 && bos[offset + 2] == 4) {
            std::array<uint8_t, 16> id;
            memcpy(id.data(), bos + offset + 4, id.size());
            return id;
        }
        offset += capabilityLength;
    }
    return std::nullopt;
}

std::optional<std::string> findParentHub(const char* sysfsPath, ParentHubExtras* extras) {
    std::string directory = sysfsDirectoryOf(sysfsPath);
    if (directory.size() > 255) directory.resize(255);
    size_t slash = directory.rfind('/');
    std::optional<std::string> parent;
    // The piece keeps its slash ("/1-1.4"), so parentDirectory can append it to a candidate as it
    // is.
    if (slash != std::string::npos) parent = parentDirectory(directory.substr(slash));
    if (!parent) {
        logError("Failed to determine path to parent hub for device %s", directory.c_str());
        return std::nullopt;
    }
    std::optional<std::string> uevent = readSysfsFile(parent->c_str(), "uevent", false);
    if (!uevent) {
        logError("Error loading uevent from parent hub calculated to be at %s from device path %s",
                 parent->c_str(), directory.c_str());
        return std::nullopt;
    }
    if (!isHubUevent(*uevent)) {
        logError("Error, parent of %s is not a hub", directory.c_str());
        return std::nullopt;
    }
    std::optional<std::string> node = parentHubNode(*uevent);
    if (!node || !extras) return node;

    std::optional<std::string> version = readSysfsFile(parent->c_str(), "version", false);
    size_t dot = version ? version->find('.') : std::string::npos;
    // Without a readable version the extras stay as the caller passed them.
    if (dot == std::string::npos) return node;
    // The file pads the number with a space, which atoi skips: " 2.10" gives 2 and 10, "3.00"
    // gives 3 and 0.
    int major = atoi(version->substr(0, dot).c_str());
    int minor = atoi(version->c_str() + dot + 1);
    // A 2.10 hub gets both lookups; a 3.00 hub only the Container ID, and a 2.00 hub neither.
    if (major == 2 && minor == 10) extras->companionHubNode = companionHubNode(*parent);
    if (major > 2 || (major == 2 && minor > 9)) extras->containerId = queryContainerId(*node);
    return node;
}
