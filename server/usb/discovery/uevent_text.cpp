/*
 * Looks up values in uevent text and derives a device's node path from them; a separate test tells
 * device names from other sysfs names.
 */
#include "usb/discovery/uevent_text.h"

#include "core/log.h"
#include "usb/discovery/device_nodes.h"

#include <cctype>
#include <cstring>

std::optional<std::string> ueventValue(const std::string& text, const char* key) {
    std::string wanted(key, strnlen(key, 61));
    wanted += '=';
    size_t start;
    // The leading newline keeps a key from matching the tail of a longer one. The first line has
    // no newline before it, hence the second test. In "A=1\nDEVNAME=x" the match is at 3 and the
    // value starts at 3 + 1 + 8 = 12.
    size_t found = text.find("\n" + wanted);
    if (found != std::string::npos)
        start = found + 1 + wanted.size();
    else if (text.compare(0, wanted.size(), wanted) == 0)
        start = wanted.size();
    else
        return std::nullopt;
    size_t end = text.find('\n', start);
    std::string value = text.substr(start, end == std::string::npos ? end : end - start);
    if (value.size() > 127) value.resize(127);
    return value;
}

std::optional<std::string> ueventDevicePath(const std::string& text) {
    std::optional<std::string> value = ueventValue(text, "DEVICE");
    if (!value) value = ueventValue(text, "DEVNAME");
    if (!value) {
        logWarning("Finding device path, neither DEVICE nor DEVNAME are available");
        return std::nullopt;
    }
    if ((!value->empty() && (*value)[0] == '/') || nodeExists(*value)) return value;
    // "bus/usb/001/002" is tried as /proc/bus/usb/001/002 first, then under /dev.
    std::string inProc = "/proc/" + *value;
    if (nodeExists(inProc)) return inProc;
    std::string inDev = "/dev/" + *value;
    if (nodeExists(inDev)) return inDev;
    return value;
}

bool isUsbDeviceName(const char* name) {
    if (!name[0] || name[0] == '.') return false;
    if (strncmp(name, "usb", 3) == 0) return true;
    // "/devices/pci0000:00/usb1/1-2" is judged by "1-2" alone, so the colon of the PCI part does
    // no harm.
    const char* last = strrchr(name, '/');
    last = last ? last + 1 : name;
    return !strchr(last, ':') && isdigit(static_cast<unsigned char>(last[0]));
}
