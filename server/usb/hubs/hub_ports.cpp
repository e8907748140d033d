/*
 * Claims hub ports through usbfs and keeps the descriptor that made the claims open, since closing
 * it gives them up. claimAllPorts and claimListedPorts take the same path: open the hub's node
 * unless the hub is recorded already, claim port by port, then hand the descriptor to a new record
 * in claimedHubList. That list must exist before a hub is opened. From then on the record owns the
 * descriptor, until releaseClaimedHub closes it.
 */
#include "usb/hubs/hub_ports.h"

#include "core/log.h"
#include "core/text.h"
#include "usb/discovery/config_lists.h"
#include "usb/discovery/device_nodes.h"
#include "usb/devices/device_record.h"
#include "usb/discovery/sysfs_files.h"
#include "usb/engine/usbfs_ops.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

LockedList<ClaimedHub>* claimedHubList = nullptr;

std::string hubNumberOf(const char* hubSysfsPath) {
    char text[16];
    snprintf(text, sizeof text, "%u", deviceAddressOf(hubSysfsPath));
    return text;
}

namespace {

// Compares at most 255 characters, as many as the record's array can hold beside a terminator, so
// a longer path still matches its shortened copy.
bool alreadyClaimed(const char* hubSysfsPath) {
    MutexLock lock(claimedHubList->mutex);
    return listFindLocked(claimedHubList, [&](const ClaimedHub* hub) {
               return strncmp(hub->hubSysfsPath, hubSysfsPath, sizeof hub->hubSysfsPath - 1) == 0;
           }) != nullptr;
}

struct OpenHub {
    int fd;
    std::string node;
};

// The first steps of both claim forms: the hub's node, opened write-only, unless the hub's
// ports are claimed already. fd -1 when nothing is to be claimed.
OpenHub openUnclaimedHub(const std::string& hubUevent, const char* hubSysfsPath) {
    if (alreadyClaimed(hubSysfsPath)) return {-1, {}};
    std::optional<std::string> node = parentHubNode(hubUevent);
    if (!node) return {-1, {}};
    int fd = usbfs().open(node->c_str(), O_WRONLY);
    if (fd < 0) {
        int err = errno;
        logError("Error %d opening hub %s, %s", err, node->c_str(), errorText(err));
    }
    // A failed open arrives here with a negative fd, so callers need only the one test, fd < 0,
    // for every reason not to claim.
    return {fd, *node};
}

void recordClaimedHub(int fd, const char* hubSysfsPath) {
    auto* hub = new ClaimedHub{};
    hub->fd = fd;
    copyText(hub->hubSysfsPath, hubSysfsPath);
    listAppend(claimedHubList, hub);
}

// A refused claim is only logged: the loops in the callers go on to the hub's remaining ports.
void claimPort(int fd, unsigned port) {
    if (usbfs().claimPort(fd, port) != 0) {
        int err = errno;
        logWarning("Warning, error %d claiming port %d, %s", err, static_cast<int>(port),
                   errorText(err));
    }
}

// The number of ports from the hub's maxchild file; -1 after logging why it is unknown.
long portCount(const char* hubSysfsPath) {
    std::string path = std::string(hubSysfsPath) + "/maxchild";
    int fd = openHostFile(path);
    if (fd < 0) {
        int err = errno;
        logError("Error %d determining ports for hub %s, %s", err, hubSysfsPath, errorText(err));
        return -1;
    }
    char text[16] = {};
    // Cleared so that an empty file, which sets no error, is logged with 0 and not with a stale
    // number.
    errno = 0;
    // At most 15 bytes go into the zeroed 16, which leaves a terminator for strtol.
    ssize_t n = readToEnd(fd, text, 15);
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (n <= 0) {
        logError("Error %d reading num ports for hub %s, %s", err, hubSysfsPath, errorText(err));
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    long count = strtol(text, &end, 10);
    // A newline after the digits is accepted: "4\n" gives 4. Text without digits leaves end at
    // text and may leave errno 0, hence EINVAL for the log.
    if (end == text || errno != 0 || count < 0) {
        err = errno ? errno : EINVAL;
        logError("Error %d parsing num ports for hub %s, %s", err, hubSysfsPath, errorText(err));
        return -1;
    }
    return count;
}

} // namespace

void claimAllPorts(const std::string& hubUevent, const char* hubSysfsPath) {
    OpenHub hub = openUnclaimedHub(hubUevent, hubSysfsPath);
    if (hub.fd < 0) return;
    long count = portCount(hubSysfsPath);
    if (count >= 0) {
        logInfo("Claiming %u ports on hub %s", static_cast<unsigned>(count), hub.node.c_str());
        for (long port = 1; port <= count; port++)
            claimPort(hub.fd, static_cast<unsigned>(port));
    }
    // Recorded even when the count is unknown or claims failed: the record is what gets the
    // descriptor closed later.
    recordClaimedHub(hub.fd, hubSysfsPath);
}

bool claimListedPorts(const std::string& hubUevent, const char* hubSysfsPath,
                      const std::string& claimPortValue) {
    std::string number = hubNumberOf(hubSysfsPath);
    std::vector<unsigned> ports;
    for (const std::string& entry : splitList(claimPortValue, ',')) {
        // For hub 11 the entry "113" is one character longer than "11" and starts with it, so port
        // 3 is taken; "11" and "1134" fail the length test.
        if (entry.size() == number.size() + 1 && entry.compare(0, number.size(), number) == 0)
            ports.push_back(
                static_cast<unsigned>(strtoul(entry.c_str() + number.size(), nullptr, 10)));
    }
    if (ports.empty()) return false;
    OpenHub hub = openUnclaimedHub(hubUevent, hubSysfsPath);
    // Still true: the list named this hub, even if it was claimed before or could not be opened.
    if (hub.fd < 0) return true;
    for (unsigned port : ports) {
        logInfo("Claiming port %u on hub %s", port, hubSysfsPath);
        claimPort(hub.fd, port);
    }
    recordClaimedHub(hub.fd, hubSysfsPath);
    return true;
}

void releaseClaimedHub(ClaimedHub* hub) {
    usbfs().close(hub->fd);
    logInfo("Releasing all claimed ports on hub %s", hub->hubSysfsPath);
    delete hub;
}
