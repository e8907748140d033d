/*
 * Takes one reported USB device from its uevent text and sysfs path to one outcome: its hub ports
 * are claimed, it is shared, it is passed to the kernel, or it is left as it is. admitDevice
 * drives this: hubs are offered for claiming first, then the serial and ids are read and put
 * through the filters. A device that passes goes to shareDevice, which finds its parent hub and
 * secures a node before createDevice is called. Settings are looked up again for each device, so
 * nothing is cached here between calls.
 */
#include "usb/discovery/admission.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/server_serial.h"
#include "core/text.h"
#include "usb/discovery/config_lists.h"
#include "usb/devices/device_creation.h"
#include "usb/discovery/device_nodes.h"
#include "usb/devices/device_record.h"
#include "usb/hubs/hub_ports.h"
#include "usb/discovery/kernel_handback.h"
#include "usb/hubs/parent_hub.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/discovery/uevent_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The node path must fit the record's 255-byte field, cut it would name another file.
constexpr size_t MAX_NODE_PATH = 254;

struct DeviceIds {
    uint16_t vendor;
    uint16_t product;
};

// PRODUCT holds hexadecimal ids split by slashes, and strtoul stops at each slash: "424/ec00/200"
// gives vendor 0x0424 and product 0xec00, the third part being ignored. Empty text gives 0 and 0.
DeviceIds idsOfProduct(const std::string& product) {
    char* end = nullptr;
    DeviceIds ids = {static_cast<uint16_t>(strtoul(product.c_str(), &end, 16)), 0};
    if (*end == '/') ids.product = static_cast<uint16_t>(strtoul(end + 1, nullptr, 16));
    return ids;
}

// Exactly "1" turns a setting on; an absent key, "true" or "01" counts as off.
bool isOn(const char* key) {
    std::optional<std::string> value = getProperty(key, nullptr);
    return value && *value == "1";
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty both when the device has no serial file and when reading fails, so later checks see either
// case as a device without a serial.
std::string readSerial(const char* sysfsPath) {
    std::string path = sysfsDirectoryOf(sysfsPath) + "/serial";
    int fd = openHostFile(path);
    if (fd < 0) return {};
    // Zero-filled and read one byte short, so the text stays terminated even at full length.
    char text[128] = {};
    ssize_t n = readToEnd(fd, text, 127);
    close(fd);
    if (n <= 0) {
        logDebug("Warning, Could not read device serial number %s", path.c_str());
        return {};
    }
    for (char& c : text) {
        if (c == '\n') c = '\0';
    }
    return text;
}

// Matches whole path components, ignoring case: "usb1" covers a path containing "/usb1/" or ending
// in "/usb1", but not one with "/usb10/".
bool onIgnoredBus(const char* sysfsPath) {
    std::optional<std::string> value = getProperty("IgnoredBuses", nullptr);
    if (!value) return false;
    std::string path = lowerCase(sysfsPath);
    for (std::string token : splitList(lowerCase(*value), ',')) {
        // Only the first 13 characters of a token take part in the comparison.
        if (token.size() > 13) token.resize(13);
        std::string component = "/" + token;
        if (path.find(component + "/") != std::string::npos || path.ends_with(component))
            return true;
    }
    return false;
}

// vendor[/product[/serial]]; an empty product reads as 0, which matches any product.
std::vector<std::string> entryParts(const std::string& entry) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = entry.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(entry.substr(start, slash - start));
    // The rest after the last slash is added even when empty, so the result has at least one part
    // and ignoredEntryCovers can read parts[0] unchecked.
    parts.push_back(entry.substr(start));
    return parts;
}

bool isIgnoredDevice(DeviceIds ids, const std::string& serial) {
    std::optional<std::string> value = ignoredDevicesValue();
    if (!value) return false;
    for (const std::string& entry : splitList(*value, ','))
        if (ignoredEntryCovers(entry, ids.vendor, ids.product, serial)) return true;
    return false;
}

bool isAllowedDevice(DeviceIds ids) {
    std::optional<std::string> value = getProperty("AllowedDevices", nullptr);
    if (!value || value->empty()) return true;
    for (const std::string& entry : splitList(*value, ',')) {
        auto vendor = static_cast<uint16_t>(strtoul(entry.c_str(), nullptr, 16));
        if (vendor != ids.vendor) continue;
        const char* slash = strchr(entry.c_str(), '/');
        if (!slash || strcmp(slash + 1, "*") == 0) return true;
        if (static_cast<uint16_t>(strtoul(slash + 1, nullptr, 16)) == ids.product) return true;
    }
    return false;
}

// Decimal, unlike the ids in PRODUCT; a missing key reads as 0.
unsigned ueventNumber(const std::string& uevent, const char* key) {
    std::optional<std::string> value = ueventValue(uevent, key);
    return value ? static_cast<unsigned>(strtoul(value->c_str(), nullptr, 10)) : 0;
}

// Filters of a device that is not a hub; true when it is shared.
bool passesFilters(const std::string& type, const char* sysfsPath, DeviceIds ids,
                   const std::string& serial) {
    // Without a TYPE the device is shared before any filter is consulted, the ignore and allow
    // lists included.
    if (type.empty()) return true;
    // atoi stops at the first slash, so "9/0/1" reads as class 9, the USB hub class.
    if (atoi(type.c_str()) == 9) return false;
    if (onIgnoredBus(sysfsPath)) return false;
    if (isIgnoredDevice(ids, serial)) return false;
    return isAllowedDevice(ids);
}

// A hub is claimed, or it goes on to the filters (which never share it). True when admission
// ends here.
bool claimHub(const std::string& uevent, const char* sysfsPath, bool hotPlugged) {
    // ClaimPorts outranks ClaimPort. A hot-plugged hub is only logged here, yet the result is
    // still true, so it is not handed to the kernel either.
    if (isOn("ClaimPorts")) {
        if (hotPlugged) {
            std::optional<std::string> parent = findParentHub(sysfsPath, nullptr);
            logDebug("Hub %s just plugged into claimed port for %s, this is not supported!",
                     sysfsPath, parent ? parent->c_str() : "");
        } else {
            claimAllPorts(uevent, sysfsPath);
        }
        return true;
    }
    std::optional<std::string> claimPort = getProperty("ClaimPort", nullptr);
    // When this is false the hub goes on to the filters, which refuse it, and a hot-plugged one
    // may then be passed to the kernel.
    return claimPort && claimListedPorts(uevent, sysfsPath, *claimPort);
}

void shareDevice(const std::string& uevent, const char* sysfsPath, std::string nodePath,
                 const std::string& product, const std::string& serial) {
    // Stays empty unless CoalesceCompanionHub is on, in which case createDevice gets null for both
    // the companion node and the container id.
    ParentHubExtras extras;
    std::optional<std::string> hub =
        findParentHub(sysfsPath, isOn("CoalesceCompanionHub") ? &extras : nullptr);

    // Remembers whether this call made the node: only then may the failure path below delete it,
    // and createDevice is told as well.
    bool created = false;
    if (!nodeExists(nodePath)) {
        std::optional<MadeNode> made =
            makeDeviceNode(nodePath, ueventNumber(uevent, "MAJOR"), ueventNumber(uevent, "MINOR"));
        if (!made) {
            logError("Error making device node at %s", nodePath.c_str());
            return;
        }
        // The node may have been made under another path than the uevent names, so the new path
        // replaces it from here on. The length check has to follow for the same reason.
        nodePath = made->path;
        created = made->created;
    }
    if (nodePath.size() > MAX_NODE_PATH) {
        logError("Error, device node path %s is too long. This device will be unavailable for "
                 "sharing",
                 nodePath.c_str());
        if (created) unlink(hostNodePath(nodePath).c_str());
        return;
    }
    // Too long a companion path costs only that hub's port power, so it is dropped and the device
    // is still shared.
    if (extras.companionHubNode && extras.companionHubNode->size() > MAX_NODE_PATH) {
        logWarning("Warning, companion hub node path %s is too long, its ports are not powered",
                   extras.companionHubNode->c_str());
        extras.companionHubNode.reset();
    }
    // The pointers passed refer to locals and to the caller's strings, which must outlive the
    // call.
    createDevice(deviceAddressOf(sysfsPath), sysfsPath, product.c_str(), serial.c_str(),
                 nodePath.c_str(), hub ? hub->c_str() : nullptr,
                 extras.companionHubNode ? extras.companionHubNode->c_str() : nullptr,
                 extras.containerId ? extras.containerId->data() : nullptr, created);
}

} // namespace

// For example, "424/0/AB" covers any product of vendor 0x0424 whose serial is "AB" or empty, but
// not one with serial "CD". Serials compare with case.
bool ignoredEntryCovers(const std::string& entry, uint16_t vendorId, uint16_t productId,
                        const std::string& serial) {
    std::vector<std::string> parts = entryParts(entry);
    if (static_cast<uint16_t>(strtoul(parts[0].c_str(), nullptr, 16)) != vendorId) return false;
    if (parts.size() > 1 && parts[1] != "*") {
        auto product = static_cast<uint16_t>(strtoul(parts[1].c_str(), nullptr, 16));
        if (product != 0 && product != productId) return false;
    }
    return parts.size() <= 2 || serial.empty() || serial == parts[2];
}

std::optional<std::string> defaultIgnoredDevices() {
    if (platformInfo.platformId == PLATFORM_RASPBERRY_PI || strncmp(serverSerial, "b827eb", 6) == 0)
        return "424/ec00,424/7800";
    if (platformInfo.platformId == PLATFORM_QNAP) return "1005/b155";
    if (platformInfo.platformId == PLATFORM_SYNOLOGY) return "f400/f400";
    return std::nullopt;
}

// Presence decides, not content: an empty value that is present still replaces the built-in
// default.
std::optional<std::string> ignoredDevicesValue() {
    std::optional<std::string> value = getProperty("IgnoredDevices", nullptr);
    return value ? value : defaultIgnoredDevices();
}

void admitDevice(const std::string& uevent, const char* sysfsPath, bool hotPlugged) {
    std::optional<std::string> devtype = ueventValue(uevent, "DEVTYPE");
    // Drops the uevents of interfaces, whose DEVTYPE is "usb_interface".
    if (!devtype || !devtype->starts_with("usb_device")) return;
    std::optional<std::string> nodePath = ueventDevicePath(uevent);
    if (!nodePath) {
        logError("Error determining the device path for %s. This device will be unavailable for "
                 "sharing",
                 sysfsPath);
        return;
    }
    // The kernel always writes both; a file without them is read as having empty ones.
    std::string product = ueventValue(uevent, "PRODUCT").value_or("");
    std::string type = ueventValue(uevent, "TYPE").value_or("");

    // Claiming comes before the serial is read and the filters run, so the ignore and allow lists
    // have no say over a claimed hub.
    if (!type.empty() && type[0] == '9' && claimHub(uevent, sysfsPath, hotPlugged)) return;

    std::string serial = readSerial(sysfsPath);
    DeviceIds ids = idsOfProduct(product);
    if (passesFilters(type, sysfsPath, ids, serial)) {
        shareDevice(uevent, sysfsPath, *nodePath, product, serial);
        return;
    }
    std::optional<std::string> autoAttach =
        getProperty("AutoAttachToKernel", platformInfo.autoAttachDefault);
    // A device refused during a scan is left untouched; only a hot-plugged one is passed on, and
    // "1" in the setting or in the platform default prevents that.
    if (hotPlugged && (!autoAttach || *autoAttach != "1")) passToKernel(deviceAddressOf(sysfsPath), ids.vendor, ids.product, sysfsPath);
}
