/*
 * Finds, makes and removes device nodes. A missing node is made in a directory of the server's
 * choosing under a flattened name, so callers must go on with the returned path, not the one they
 * asked for. Nodes made for parent hubs are recorded in createdNodeList, which owns the path
 * strings; other callers learn from the created flag whether a node is theirs to remove.
 */
#include "usb/discovery/device_nodes.h"

#include "core/command_line.h"
#include "core/host_path.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/discovery/uevent_text.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

LockedList<std::string>* createdNodeList = nullptr;

// Relative paths, such as those under the "." fallback of nodeDirectory, are not mapped.
std::string hostNodePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return hostPath(path);
    return path;
}

bool nodeExists(const std::string& path) {
    struct stat info;
    return stat(hostNodePath(path).c_str(), &info) == 0;
}

namespace {

std::string nodeDirectory() {
    if (commandLineOptions.deviceNodeDirectory) return commandLineOptions.deviceNodeDirectory;
    char target[1024];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink(hostPath("/proc/self/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string executable(target, static_cast<size_t>(n));
        return executable.substr(0, executable.rfind('/'));
    }
    if (const char* home = getenv("HOME")) return home;
    return ".";
}

unsigned ueventNumber(const std::string& text, const char* key) {
    std::optional<std::string> value = ueventValue(text, key);
    return value ? static_cast<unsigned>(strtoul(value->c_str(), nullptr, 10)) : 0;
}

} // namespace

std::optional<MadeNode> makeDeviceNode(const std::string& nodePath, unsigned major,
                                       unsigned minor) {
    // Flattening avoids having to make subdirectories: "/dev/bus/usb/001/002" becomes
    // "_dev_bus_usb_001_002".
    std::string name = nodePath;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    std::string path = nodeDirectory() + "/" + name;
    if (path.size() > 1023) path.resize(1023);
    // A node already there is reused and reported as not created, so it is not removed later as
    // the server's own.
    if (nodeExists(path)) return MadeNode{path, false};
    // Owner-only: the node gives full access to the device.
    if (mknod(hostNodePath(path).c_str(), S_IFCHR | 0600, makedev(major, minor)) != 0) {
        // Logging may change errno, so it is saved and put back for parentHubNode, which reports
        // it.
        int err = errno;
        logError("Error %d creating device node at %s, %s", err, path.c_str(), errorText(err));
        errno = err;
        return std::nullopt;
    }
    return MadeNode{path, true};
}

std::optional<std::string> parentHubNode(const std::string& hubUevent) {
    std::optional<std::string> node = ueventDevicePath(hubUevent);
    if (!node) {
        logError("Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
        return std::nullopt;
    }
    if (nodeExists(*node)) return node;
    std::optional<MadeNode> made =
        makeDeviceNode(*node, ueventNumber(hubUevent, "MAJOR"), ueventNumber(hubUevent, "MINOR"));
    if (!made) {
        int err = errno;
        logWarning("Warning, some features may not be available, error %d making parent hub node "
                   "at %s, %s",
                   err, node->c_str(), errorText(err));
        return std::nullopt;
    }
    // Only a node made by this call is listed; one that was found must survive the clean-up.
    if (made->created) listAppend(createdNodeList, new std::string(made->path));
    return made->path;
}

// Takes ownership of the string, so the list must not use the entry afterwards.
void removeCreatedNode(std::string* path) {
    unlink(hostNodePath(*path).c_str());
    delete path;
}
