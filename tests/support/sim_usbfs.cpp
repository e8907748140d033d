/*
 * Simulates usbfs in memory for tests: the SimUsbfs constructor installs a table of functions that
 * stand in for the open, ioctl, poll and mmap calls of the USB code. The table and the test's
 * SimUsbfs methods work on one process-wide state under one mutex. A test adds devices before the
 * code opens them; each open yields a memfd, which leads back to its node and device. Submitted
 * URBs queue per endpoint, are answered by the device's responder or held until the test completes
 * them, and then wait to be reaped. Condition variables let a test pause calls and wait for
 * progress.
 */
#include "sim_usbfs.h"

#include "core/byte_order.h"
#include "usb/discovery/device_nodes.h"
#include "usb/engine/usbfs_ops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// One open node (the kernel's open file), whichever descriptors refer to it: st_dev and st_ino
// of the memfd behind them, so that a dup() of a descriptor reaches the same node.
using NodeKey = std::pair<uint64_t, uint64_t>;

// One device added by the test together with what the code under test did to it. It stays in the
// list after an unplug, so a test can still read its records.
struct SimDeviceState {
    SimUsbDevice device;
    bool unplugged = false;
    int configuration = 1;
    // Keyed by the node and not by a descriptor number, so a claim made through one descriptor can
    // be released through a dup of it and goes away when the node's last descriptor is closed.
    std::map<unsigned, NodeKey> claimedInterfaces; // interface -> open node holding it
    // URBs accepted while recording is on, in submission order. Refused ones show up only in the
    // call list.
    std::vector<SimSubmittedUrb> submitted;
    // Hubs: per port (index port - 1) wPortStatus and wPortChange, and the resets.
    std::vector<uint16_t> portStatus;
    std::vector<uint16_t> portChange;
    std::vector<unsigned> portResets;
    std::vector<SimHubRequest> hubRequests;
};

// A URB accepted but not yet answered. The urb pointer is the submitter's own struct, and its
// result and data are written there later, so the struct and its buffer must stay alive until the
// URB is reaped or the node is closed.
struct PendingUrb {
    UsbfsUrb* urb;
    SimSubmittedUrb view;
    uint64_t charged; // bytes counted against the memory budget
    // Set when the responder asked to hold the URB or the device has none. It then blocks its
    // endpoint until completeUrb, a discard or an unplug takes it off the queue.
    bool held = false;
};

// An answered URB that still counts against the memory budget: the charge is given back on
// reaping, not on completion.
struct CompletedUrb {
    UsbfsUrb* urb;
    uint64_t charged;
};

// What one open of a device node owns. Several descriptors may share it through dup, and it is
// removed when the last of them is closed through simClose.
struct OpenNode {
    NodeKey key;
    // An index stays right when the device vector grows and moves its elements, which a pointer
    // would not. Devices are only appended until the destructor clears them all.
    size_t device = 0; // index into devices
    int flags = 0;
    std::set<int> fds; // descriptors open handed out and not yet closed
    std::set<unsigned> claimedPorts;
    std::map<uint8_t, std::deque<PendingUrb>> pending; // per endpoint, in submission order
    std::deque<CompletedUrb> completed;                // ready to reap, in completion order
    std::set<uint8_t> disabledBulk; // endpoints refusing continuation URBs after an error
};

// Anonymous memory handed out by simMmap, keyed in SimState by its start address. The length is
// needed to check munmap and to refund the budget.
struct Mapping {
    int fd;
    size_t length;
};

// An injected error for one op: the first `skip` calls pass, the next `remaining` calls fail with
// `err`.
struct Failure {
    int err;
    int remaining;
    int skip;
};

// The whole simulation. The mutex guards every member; pointers and iterators into the containers
// are good only while it is held, and a wait on either condition variable lets go of it.
struct SimState {
    std::mutex mutex;
    std::condition_variable changed; // a URB was submitted, completed or reaped; an unplug
    std::vector<SimDeviceState> devices;
    std::map<NodeKey, OpenNode> open;        // keyed by the memfd standing for the node
    std::map<std::string, Failure> failures; // op -> injected failure
    std::vector<SimCall> calls;
    std::set<std::string> pausedOps;
    // Calls waiting in note() at this moment, over all paused ops together.
    size_t pausedCalls = 0;
    std::condition_variable_any resumed; // waited on with the mutex a lock_guard holds
    std::map<void*, Mapping> mappings;
    // 0 means no limit. Mappings count in memoryUsed from mmap to munmap, other URB buffers from
    // submission to reaping or to the close of the node.
    uint64_t memoryBudget = 0;
    uint64_t memoryUsed = 0;
    bool recording = true;
    bool hubRequestsPaused = false;
    size_t hubRequestsWaiting = 0;
};

// The table's functions carry no context argument, so they reach the state through this one static
// object, built on first use.
SimState& sim() {
    static SimState state;
    return state;
}

// Caller holds the mutex. True (errno set) when the op is to fail now.
bool injectedFailure(SimState& state, const char* op) {
    // For err EIO, remaining 2 and skip 1, the first call passes and uses up the skip, the second
    // and third fail with EIO, and the third also erases the entry, so the fourth passes again.
    auto it = state.failures.find(op);
    if (it == state.failures.end() || it->second.remaining <= 0) return false;
    if (it->second.skip > 0) {
        it->second.skip--;
        return false;
    }
    // errno is copied before the erase below, which would leave the iterator dangling.
    errno = it->second.err;
    if (--it->second.remaining == 0) state.failures.erase(it);
    return true;
}

// Lets an op set errno and return the failure value of a system call in one expression.
int fail(int err) {
    errno = err;
    return -1;
}

// False when the descriptor is not open. Each memfd has an inode of its own, which a dup shares,
// and that makes this pair fit as the node's identity.
bool keyOf(int fd, NodeKey* key) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    *key = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
    return true;
}

// The open node `fd` refers to (through any dup of the descriptor open gave), or end().
std::map<NodeKey, OpenNode>::iterator findOpen(SimState& state, int fd) {
    NodeKey key;
    // A closed descriptor fails in keyOf; an open one that is no simulated node yields a key
    // missing from the map. Both come out as end().
    if (!keyOf(fd, &key)) return state.open.end();
    return state.open.find(key);
}

// The node a descriptor number refers to, looked at through its /proc path rather than the
// descriptor itself, so that descriptors other threads own (sockets, FIFOs) are never touched.
bool keyOfNumber(const char* number, NodeKey* key) {
    struct stat info;
    if (stat((std::string("/proc/self/fd/") + number).c_str(), &info) != 0) return false;
    *key = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
    return true;
}

// How many descriptors of this process refer to the node.
int descriptorsOn(const NodeKey& key) {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory) return 0;
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        NodeKey other;
        // Skips "." and "..", and the descriptor that this listing itself holds open.
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own ||
            !keyOfNumber(entry->d_name, &other))
            continue;
        if (other == key) count++;
    }
    closedir(directory);
    return count;
}

// The device behind `fd`, or nullptr with errno set (EBADF, ENODEV once unplugged).
SimDeviceState* deviceOf(SimState& state, int fd, OpenNode** node = nullptr) {
    auto it = findOpen(state, fd);
    if (it == state.open.end()) {
        errno = EBADF;
        return nullptr;
    }
    SimDeviceState& device = state.devices[it->second.device];
    // The node is handed out even when the device turns out to be unplugged; only an unknown
    // descriptor leaves it unset.
    if (node) *node = &it->second;
    if (device.unplugged) {
        errno = ENODEV;
        return nullptr;
    }
    return &device;
}

// Caller holds the mutex. A call of a paused op waits here, as if preempted on entry.
void note(SimState& state, SimCall call) {
    // A paused call is not recorded yet: it enters the list after the resume, so the list shows
    // the order in which calls went on.
    if (state.pausedOps.count(call.op)) {
        state.pausedCalls++;
        state.changed.notify_all();
        // Waiting on the mutex itself releases the lock that the caller's lock_guard holds, so
        // other threads can change the state meanwhile. Callers must look up nodes and devices
        // after this returns, not before.
        state.resumed.wait(state.mutex, [&] { return !state.pausedOps.count(call.op); });
        state.pausedCalls--;
    }
    if (state.recording) state.calls.push_back(std::move(call));
}

void record(SimState& state, const char* op, int fd, const std::string& argument = {}) {
    auto it = findOpen(state, fd);
    // The path is copied before note() may wait, so it names the node as it was on entry. A
    // descriptor that is no open node is recorded as "?".
    std::string path =
        it == state.open.end() ? "?" : state.devices[it->second.device].device.nodePath;
    note(state, {op, path, argument});
}

// Resolves the path to a device and creates a memfd to stand for the open node. The attempt is
// recorded before anything can fail, so failed opens are in the call list too.
int simOpen(const char* path, int flags) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    const char* mode = (flags & O_ACCMODE) == O_WRONLY ? "w"
                       : (flags & O_ACCMODE) == O_RDWR ? "rw"
                                                       : "r";
    note(state, {"open", path, mode});
    if (injectedFailure(state, "open")) return -1;
    size_t index = state.devices.size();
    for (size_t i = 0; i < state.devices.size(); i++) {
        // No break here: when a device was added again at the same path after an unplug, the last
        // one added wins.
        if (state.devices[i].device.nodePath == path) index = i;
    }
    struct stat info;
    // No node path matched, so the path may be a real device node. It is then matched by the major
    // and minor number of the character device found on the host.
    if (index == state.devices.size() && stat(hostNodePath(path).c_str(), &info) == 0 &&
        S_ISCHR(info.st_mode)) {
        for (size_t i = 0; i < state.devices.size(); i++) {
            const SimUsbDevice& d = state.devices[i].device;
            if (major(info.st_rdev) == d.major && minor(info.st_rdev) == d.minor) index = i;
        }
    }
    if (index == state.devices.size() || state.devices[index].unplugged) return fail(ENOENT);
    // An empty memfd gives a genuine descriptor number that can be dup'ed and closed like any
    // other, with an inode that no other open shares.
    int fd = memfd_create("simusbfs", MFD_CLOEXEC);
    if (fd < 0) return -1;
    OpenNode node;
    if (!keyOf(fd, &node.key)) return -1;
    node.device = index;
    node.flags = flags;
    node.fds.insert(fd);
    state.open[node.key] = node;
    return fd;
}

// Closes the descriptor, and tears the node down once nothing refers to it any more. Injected
// failures are not consulted here, so failNext has no effect on "close".
int simClose(int fd) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    record(state, "close", fd);
    auto it = findOpen(state, fd);
    if (it == state.open.end()) return fail(EBADF);
    // Erases nothing when fd is a dup: the set holds just the number that open returned.
    it->second.fds.erase(fd);
    // Must come before the count below, or this descriptor would still be found and the node would
    // never go away.
    int result = close(fd);
    // The node lives on while a dup of the descriptor is open.
    if (descriptorsOn(it->first) > 0) return result;
    // The kernel kills what is still out and frees what was not reaped; mappings stay until
    // they are unmapped.
    for (auto& [endpoint, queue] : it->second.pending)
        for (PendingUrb& pending : queue)
            state.memoryUsed -= pending.charged;
    for (CompletedUrb& done : it->second.completed)
        state.memoryUsed -= done.charged;
    // Interface claims live in the device, not in the node, so those held by this node are removed
    // by hand. Port claims are part of the node and vanish with it.
    std::map<unsigned, NodeKey>& claims = state.devices[it->second.device].claimedInterfaces;
    for (auto claim = claims.begin(); claim != claims.end();)
        claim = claim->second == it->first ? claims.erase(claim) : std::next(claim);
    state.open.erase(it);
    // Wakes threads in simPoll: one that polls this descriptor looks it up again and gets
    // POLLNVAL.
    state.changed.notify_all();
    return result;
}

// Fails with EINVAL for an interface the device does not have and with ENODATA for one without a
// driver.
int simGetDriver(int fd, unsigned interface, char* name, size_t size) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    record(state, "getDriver", fd, std::to_string(interface));
    if (injectedFailure(state, "getDriver")) return -1;
    SimDeviceState* device = deviceOf(state, fd);
    if (!device) return -1;
    if (interface >= device->device.interfaceCount) return fail(EINVAL);
    auto it = device->device.drivers.find(interface);
    if (it == device->device.drivers.end()) return fail(ENODATA);
    if (size) {
        // Cuts the name to leave room for the terminator: with size 4, "usbhid" becomes "usb" and
        // a zero byte. A size of 0 writes nothing, which also keeps size - 1 from wrapping.
        size_t length = std::min(it->second.size(), size - 1);
        memcpy(name, it->second.data(), length);
        name[length] = '\0';
    }
    return 0;
}

int simDisconnect(int fd, unsigned interface) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    record(state, "disconnect", fd, std::to_string(interface));
    if (injectedFailure(state, "disconnect")) return -1;
    SimDeviceState* device = deviceOf(state, fd);
    if (!device) return -1;
    if (interface >= device->device.interfaceCount) return fail(EINVAL);
    // Removes the driver for good, so a later getDriver gives ENODATA and the interface can be
    // claimed. A second disconnect finds nothing and fails.
    if (!device->device.drivers.erase(interface)) return fail(ENODATA);
    return 0;
}

int simGetCapabilities(int fd, uint32_t* capabilities) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    record(state, "getCapabilities", fd);
    if (injectedFailure(state, "getCapabilities")) return -1;
    SimDeviceState* device = deviceOf(state, fd);
    if (!device) return -1;
    *capabilities = device->device.capabilities;
    return 0;
}

// Hub-class requests to the hub itself (0x20, 0xA0) or to one of its ports (0x23, 0xA3). Only
// these are answered by hubRequest and held by pauseHubRequests.
bool isHubClassRequest(uint8_t bRequestType) {
    return bRequestType == 0x20 || bRequestType == 0x23 || bRequestType == 0xA0 ||
           bRequestType == 0xA3;
}

// A hub's answer to a hub-class request (the port features of a USB 2.0 hub); anything it does
// not know stalls.
int hubRequest(SimDeviceState& hub, UsbfsControl* request) {
    // Recorded before any check, so requests that stall are in the list as well, and even when
    // setRecording is off.
    hub.hubRequests.push_back({request->bRequestType, request->bRequest, request->wValue,
                               request->wIndex, request->wLength});
    auto* data = static_cast<uint8_t*>(request->data);
    if (request->wLength && !data) return fail(EFAULT);
    // Copies at most wLength bytes and returns how many, as a device may send less than was asked.
    // A 9-byte descriptor requested with wLength 4 gives its first 4 bytes and returns 4.
    auto answer = [&](const std::vector<uint8_t>& bytes) {
        size_t length = std::min<size_t>(bytes.size(), request->wLength);
        memcpy(data, bytes.data(), length);
        return static_cast<int>(length);
    };
    unsigned ports = hub.device.maxchild;
    // The hub's own status: nothing set, nothing changed.
    if (request->bRequestType == 0xA0 && request->bRequest == 0) return answer({0, 0, 0, 0});
    // The hub descriptor, whose type 0x29 is in the high byte of wValue. The third byte carries
    // the port count, which is how the caller learns how many ports to ask for.
    if (request->bRequestType == 0xA0 && request->bRequest == 6 && request->wValue >> 8 == 0x29)
        return answer({9, 0x29, static_cast<uint8_t>(ports), 0, 0, 50, 100, 0, 0xff});
    // The port is the low byte of wIndex and counts from 1. Port 0 and ports beyond maxchild stall
    // here, before the vectors are indexed with port - 1.
    unsigned port = request->wIndex & 0xff;
    if ((request->bRequestType & 0x1f) != 3 || port == 0 || port > ports) return fail(EPIPE);
    uint16_t& status = hub.portStatus[port - 1];
    uint16_t& change = hub.portChange[port - 1];
    // Two 16-bit values, low byte first: status 0x0103 with change 0x0010 is sent as 03 01 10 00.
    if (request->bRequestType == 0xA3 && request->bRequest == 0)
        return answer({static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8),
                       static_cast<uint8_t>(change), static_cast<uint8_t>(change >> 8)});
    if (request->bRequestType != 0x23 || request->wLength != 0) return fail(EPIPE);
    uint16_t feature = request->wValue;
    // SET_FEATURE on a port: 8 turns power on, 2 suspends, 4 resets. Other features are accepted
    // and change nothing.
    if (request->bRequest == 3) {
        if (feature == 8) status |= 0x0100;
        if (feature == 2) status |= 0x0004;
        if (feature == 4) {
            hub.portResets[port - 1]++;
            // The reset is over at once. A port with a device (bit 0x0001) becomes enabled and the
            // reset change bit is set: status 0x0101 turns into 0x0103 and change gains 0x0010. An
            // empty port gets the change bit only.
            if (status & 0x0001) status |= 0x0002;
            change |= 0x0010;
        }
        return 0;
    }
    // CLEAR_FEATURE on a port takes back power (8), enable (1) or suspend (2).
    if (request->bRequest == 1) {
        if (feature == 8) status &= ~0x0100;
        if (feature == 1) status &= ~0x0002;
        if (feature == 2) status &= ~0x0004;
        // Features 16 to 20 acknowledge change bits 0 to 4. Feature 20 clears 1 << 4 = 0x0010, the
        // bit that a reset sets, so the caller can see the next reset as a new change.
        if (feature >= 16 && feature <= 20) change &= ~(1u << (feature - 16));
        return 0;
    }
    return fail(EPIPE);
}

// Answers hub-class requests on a device with ports, and reads of the device descriptor and the
// BOS. Any other control request stalls with EPIPE. Returns the number of bytes written, as the
// ioctl does.
int simControl(int fd, UsbfsControl* request) {
    SimState& state = sim();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.hubRequestsPaused && isHubClassRequest(request->bRequestType)) {
        // Held before the descriptor is looked at, as if the caller were preempted just
        // before its ioctl.
        state.hubRequestsWaiting++;
        state.changed.notify_all();
        // The wait releases the mutex, so the node may be closed or the device unplugged
        // meanwhile. The lookup below then fails with EBADF or ENODEV.
        state.changed.wait(lock, [&] { return !state.hubRequestsPaused; });
        state.hubRequestsWaiting--;
    }
    char argument[64];
    snprintf(argument, sizeof argument, "%02x %02x %04x %04x %u", request->bRequestType,
             request->bRequest, request->wValue, request->wIndex, request->wLength);
    record(state, "control", fd, argument);
    if (injectedFailure(state, "control")) return -1;
    SimDeviceState* device = deviceOf(state, fd);
    if (!device) return -1;
    if (device->device.maxchild > 0 && isHubClassRequest(request->bRequestType))
        return hubRequest(*device, request);
    const std::vector<uint8_t>* answer = nullptr;
    if (request->bRequestType == 0x80 && request->bRequest == 6) {
        if (request->wValue == 0x0100) answer = &device->device.deviceDescriptor;
        if (request->wValue == 0x0F00) answer = &device->device.bos;
    }
    // A device set up without a BOS has an empty vector here and stalls the request.
    if (!answer || answer->empty()) return fail(EPIPE);
    // The answer is cut to the caller's buffer: an 18-byte device descriptor read with wLength 8
    // gives 8 bytes.
    size_t length = std::min<size_t>(answer->size(), request->wLength);
    memcpy(request->data, answer->data(), length);
    return static_cast<int>(length);
}

// A port has one owner among all open nodes of the hub. Claiming it a second time through the same
// node also gives EBUSY, unlike an interface claim.
int simClaimPort(int fd, unsigned port) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    record(state, "claimPort", fd, std::to_string(port));
    if (injectedFailure(state, "claimPort")) return -1;
    OpenNode* node = nullptr;
    SimDeviceState* device = deviceOf(state, fd, &node);
    if (!device) return -1;
    if (port == 0 || port > device->device.maxchild) return fail(EINVAL);
    for (auto& [otherKey, other] : state.open) {
        if (other.device == node->device && other.claimedPorts.count(port)) return fail(EBUSY);
    }
    node->claimedPorts.insert(port);
    return 0;
}

int simReleasePort(int fd, unsigned port) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    record(state, "releasePort", fd, std::to_string(port));
    if (injectedFailure(state, "releasePort")) return -1;
    OpenNode* node = nullptr;
    SimDeviceState* device = deviceOf(state, fd, &node);
    if (!device) return -1;
    if (port == 0 || port > device->device.maxchild) return fail(EINVAL);
    // Looks only in the claims of this node, so a port held through another open of the hub gives
    // ENOENT and stays claimed.
    if (!node->claimedPorts.erase(port)) return fail(ENOENT);
    return 0;
}

// Two lower-case digits, the form endpoints take in the recorded arguments: 0x81 gives "81" and 2
// gives "02".
std::string hex2(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "%02x", value & 0xff);
    return text;
}

// Caller holds the mutex. The device behind `fd` for a call that needs it present.
SimDeviceState* presentDevice(SimState& state, int fd, const char* op, OpenNode** node = nullptr,
                              const std::string& argument = {}) {
    // The order matters to tests: the call is recorded even when it fails, and an injected error
    // comes before EBADF or ENODEV.
    record(state, op, fd, argument);
    if (injectedFailure(state, op)) return nullptr;
    return deviceOf(state, fd, node);
}

// Only recorded: claims, queued URBs and the configuration are left as they are.
int simResetDevice(int fd) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return presentDevice(sim(), fd, "resetDevice") ? 0 : -1;
}

int simSetConfiguration(int fd, int configuration) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    SimDeviceState* device =
        presentDevice(state, fd, "setConfiguration", nullptr, std::to_string(configuration));
    if (!device) return -1;
    // The kernel refuses while any interface is claimed, by usbfs or a driver.
    if (!device->claimedInterfaces.empty() || !device->device.drivers.empty()) return fail(EBUSY);
    device->configuration = configuration;
    return 0;
}

// An unconfigured device (configuration 0 or less) has no interfaces, whatever its interfaceCount
// says.
bool hasInterface(const SimDeviceState& device, unsigned interface) {
    return device.configuration > 0 && interface < device.device.interfaceCount;
}

// The alternate setting goes into the call record and is not stored or checked; only the interface
// must exist.
int simSetInterface(int fd, unsigned interface, unsigned alternateSetting) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    SimDeviceState* device =
        presentDevice(state, fd, "setInterface", nullptr,
                      std::to_string(interface) + " " + std::to_string(alternateSetting));
    if (!device) return -1;
    if (!hasInterface(*device, interface)) return fail(EINVAL);
    return 0;
}

int simClaimInterface(int fd, unsigned interface) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenNode* node = nullptr;
    SimDeviceState* device =
        presentDevice(state, fd, "claimInterface", &node, std::to_string(interface));
    if (!device) return -1;
    if (!hasInterface(*device, interface)) return fail(ENOENT);
    auto it = device->claimedInterfaces.find(interface);
    // Claiming an interface this node already holds succeeds and changes nothing; one held by
    // another node gives EBUSY.
    if (it != device->claimedInterfaces.end()) return it->second == node->key ? 0 : fail(EBUSY);
    // A bound driver owns the interface, so the caller has to disconnect it first.
    if (device->device.drivers.count(interface)) return fail(EBUSY);
    device->claimedInterfaces[interface] = node->key;
    return 0;
}

int simReleaseInterface(int fd, unsigned interface) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenNode* node = nullptr;
    SimDeviceState* device =
        presentDevice(state, fd, "releaseInterface", &node, std::to_string(interface));
    if (!device) return -1;
    auto it = device->claimedInterfaces.find(interface);
    // Only the node holding the claim can release it; for others it looks the same as no claim at
    // all.
    if (it == device->claimedInterfaces.end() || it->second != node->key) return fail(EINVAL);
    device->claimedInterfaces.erase(it);
    return 0;
}

int simClearHalt(int fd, unsigned endpoint) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return presentDevice(sim(), fd, "clearHalt", nullptr, hex2(endpoint)) ? 0 : -1;
}

int simResetEndpoint(int fd, unsigned endpoint) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return presentDevice(sim(), fd, "resetEndpoint", nullptr, hex2(endpoint)) ? 0 : -1;
}

// Endpoints 0x81 and 0x02 give "81,02"; a count of 0 gives an empty text.
std::string endpointList(const uint8_t* endpoints, uint32_t count) {
    std::string text;
    for (uint32_t i = 0; i < count; i++)
        text += (i ? "," : "") + hex2(endpoints[i]);
    return text;
}

int simAllocStreams(int fd, uint32_t streamCount, const uint8_t* endpoints,
                    uint32_t endpointCount) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (!presentDevice(sim(), fd, "allocStreams", nullptr,
                       std::to_string(streamCount) + " " + endpointList(endpoints, endpointCount)))
        return -1;
    // Reports every requested stream as granted. Nothing is reserved, so freeStreams has nothing
    // to undo.
    return static_cast<int>(streamCount);
}

int simFreeStreams(int fd, const uint8_t* endpoints, uint32_t endpointCount) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return presentDevice(sim(), fd, "freeStreams", nullptr, endpointList(endpoints, endpointCount))
               ? 0
               : -1;
}

// upper_bound finds the first mapping that starts behind the buffer, so the one before it is the
// only one that can contain it. With a mapping at 0x1000 of length 0x100, 0x10ff is inside and
// 0x1100 is not.
bool insideMapping(const SimState& state, const void* buffer) {
    auto it = state.mappings.upper_bound(const_cast<void*>(buffer));
    if (it == state.mappings.begin()) return false;
    --it;
    auto* start = static_cast<const uint8_t*>(it->first);
    return static_cast<const uint8_t*>(buffer) < start + it->second.length;
}

// Takes the bytes or leaves the account untouched. With a budget of 100 and 60 used, 40 more fit
// exactly and 41 are refused. Each successful charge needs a matching refund later.
bool charge(SimState& state, uint64_t bytes) {
    if (state.memoryBudget && state.memoryUsed + bytes > state.memoryBudget) return false;
    state.memoryUsed += bytes;
    return true;
}

// `next` runs on across calls, so one reply spreads over several ISO packets. With 5 data bytes
// and packets of 3 and 4, the first gets bytes 0 to 2, the second bytes 3 and 4 and then two fill
// bytes.
void writeIn(uint8_t* at, size_t length, const SimUrbReply& reply, size_t& next) {
    for (size_t i = 0; i < length; i++, next++)
        at[i] = next < reply.data.size() ? reply.data[next] : reply.fill;
}

// The two statuses of a URB taken back by the host. They are not device errors, so they must not
// disable a bulk endpoint in finish().
bool isCancellation(int32_t status) {
    return status == -ECONNRESET || status == -ENOENT;
}

// Writes the result into the submitter's URB and makes it ready to reap. `pending` must already be
// off its queue; it is passed by value because the queue entry is gone by then.
void finish(SimState& state, OpenNode& node, PendingUrb pending, int32_t status, int32_t actual,
            int32_t errorCount) {
    UsbfsUrb* urb = pending.urb;
    urb->status = status;
    urb->actualLength = actual;
    urb->errorCount = errorCount;
    // The failed URB goes in ahead of the ones it cancels below, so the reaper sees the cause
    // first.
    node.completed.push_back({urb, pending.charged});
    // A failed bulk URB ends its transfer: the kernel cancels the continuation URBs behind it
    // and refuses more until a URB starts a new transfer.
    if (urb->type == USBFS_URB_TYPE_BULK && status < 0 && !isCancellation(status)) {
        node.disabledBulk.insert(urb->endpoint);
        std::deque<PendingUrb>& queue = node.pending[urb->endpoint];
        for (auto it = queue.begin(); it != queue.end();) {
            if (!(it->urb->flags & USBFS_URB_BULK_CONTINUATION)) {
                ++it;
                continue;
            }
            it->urb->status = -ECONNRESET;
            it->urb->actualLength = 0;
            node.completed.push_back({it->urb, it->charged});
            it = queue.erase(it);
        }
    }
    state.changed.notify_all();
}

// Answers `pending` (taken off its queue) with `reply`, as the device and host would.
void answer(SimState& state, OpenNode& node, PendingUrb pending, const SimUrbReply& reply) {
    UsbfsUrb* urb = pending.urb;
    auto* buffer = static_cast<uint8_t*>(urb->buffer);
    bool in = (urb->endpoint & 0x80) != 0;
    int32_t status = reply.status;
    int32_t actual = 0;
    size_t next = 0;
    // For ISO each packet gets its own length and status. Packets beyond the reply's vectors count
    // as full and without error.
    if (urb->type == USBFS_URB_TYPE_ISO) {
        UsbfsIsoPacket* packets = usbfsIsoPackets(urb);
        size_t offset = 0;
        for (int32_t i = 0; i < urb->numberOfPackets; i++) {
            int32_t length = static_cast<int32_t>(packets[i].length);
            int32_t got = size_t(i) < reply.packetActual.size()
                              ? std::min(reply.packetActual[i], length)
                              : length;
            packets[i].actualLength = static_cast<uint32_t>(got);
            packets[i].status = size_t(i) < reply.packetStatus.size()
                                    ? static_cast<uint32_t>(reply.packetStatus[i])
                                    : 0;
            if (in && buffer) writeIn(buffer + offset, size_t(got), reply, next);
            actual += got;
            // Advances by the requested length, not by what arrived: with two packets of 100 bytes
            // and 60 received in the first, the second still starts at offset 100.
            offset += size_t(length);
        }
    } else {
        bool control = urb->type == USBFS_URB_TYPE_CONTROL;
        // A control buffer starts with the 8-byte setup packet, whose length field is at offset 6.
        // With length 18 the buffer has 26 bytes or more, data goes to buffer + 8 and actualLength
        // is at most 18, the setup bytes not counted.
        int32_t stage = control ? getU16(buffer + 6) : urb->bufferLength;
        in = control ? (buffer[0] & 0x80) != 0 : in;
        // A negative actualLength in the reply means the full stage; a larger one is cut so the
        // write stays inside the buffer.
        actual = reply.actualLength < 0 ? stage : std::min(reply.actualLength, stage);
        if (in && buffer) writeIn(buffer + (control ? 8 : 0), size_t(actual), reply, next);
        // A short read becomes an error when the submitter asked for that. A bulk IN of 512 bytes
        // answered with 100 keeps its 100 bytes but ends with -EREMOTEIO, and finish() then
        // cancels the continuation URBs behind it.
        if (in && status == 0 && actual < stage && (urb->flags & USBFS_URB_SHORT_NOT_OK))
            status = -EREMOTEIO;
    }
    finish(state, node, pending, status, actual, reply.errorCount);
}

// Hands the endpoint's head URBs to the responder until one is held.
void advance(SimState& state, OpenNode& node, uint8_t endpoint) {
    std::deque<PendingUrb>& queue = node.pending[endpoint];
    const SimResponder& responder = state.devices[node.device].device.responder;
    while (!queue.empty() && !queue.front().held) {
        SimUrbReply reply;
        if (responder) {
            // The responder runs with the mutex held, so it must not call SimUsbfs methods that
            // lock it: the mutex is not recursive and the thread would block itself.
            reply = responder(queue.front().view);
        } else {
            // Without a responder the test answers by hand through completeUrb.
            reply.hold = true;
        }
        if (reply.hold) {
            queue.front().held = true;
            return;
        }
        // Copied and popped before the answer, because a failing bulk URB makes finish() erase
        // other entries of this same queue.
        PendingUrb pending = queue.front();
        queue.pop_front();
        answer(state, node, pending, reply);
    }
}

// Snapshot of a URB at submission, for the responder and the test's record. The submitter may
// reuse its buffer after reaping, so the bytes are copied.
SimSubmittedUrb viewOf(const UsbfsUrb* urb, bool recording) {
    SimSubmittedUrb view;
    view.type = urb->type;
    view.endpoint = urb->endpoint;
    view.flags = urb->flags;
    view.bufferLength = urb->bufferLength;
    auto* buffer = static_cast<const uint8_t*>(urb->buffer);
    if (urb->type == USBFS_URB_TYPE_ISO) {
        view.numberOfPackets = urb->numberOfPackets;
        const UsbfsIsoPacket* packets = usbfsIsoPackets(const_cast<UsbfsUrb*>(urb));
        for (int32_t i = 0; i < urb->numberOfPackets; i++)
            view.packetLengths.push_back(packets[i].length);
    } else {
        view.streamId = urb->type == USBFS_URB_TYPE_BULK ? urb->streamId : 0;
    }
    // Only bytes that go to the device are kept: OUT data, and control buffers with their setup
    // packet. With recording off the view has no bytes, so a responder that reads them needs
    // recording on.
    bool keep = recording && (urb->type == USBFS_URB_TYPE_CONTROL || !(urb->endpoint & 0x80));
    if (keep && buffer && urb->bufferLength > 0)
        view.bytes.assign(buffer, buffer + urb->bufferLength);
    return view;
}

// Checks the URB, charges its buffer and queues it. The responder may answer within this call, so
// the URB can be ready to reap before submit returns. A URB refused here is neither queued nor
// charged.
int simSubmitUrb(int fd, UsbfsUrb* urb) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    char argument[64];
    snprintf(argument, sizeof argument, "%u %02x %u %d", urb->type, urb->endpoint, urb->flags,
             urb->bufferLength);
    OpenNode* node = nullptr;
    SimDeviceState* device = presentDevice(state, fd, "submitUrb", &node, argument);
    if (!device) return -1;
    if (urb->bufferLength < 0) return fail(EINVAL);
    if (urb->type == USBFS_URB_TYPE_ISO) {
        if (urb->numberOfPackets < 1 || urb->numberOfPackets > 128) return fail(EINVAL);
        // 64 bits wide, so the sum of up to 128 packet lengths cannot wrap and slip past the
        // comparison with the buffer length.
        uint64_t total = 0;
        const UsbfsIsoPacket* packets = usbfsIsoPackets(urb);
        for (int32_t i = 0; i < urb->numberOfPackets; i++)
            total += packets[i].length;
        if (total > uint64_t(urb->bufferLength)) return fail(EINVAL);
    } else if (urb->type == USBFS_URB_TYPE_CONTROL) {
        // The setup packet has to be there before its length field is read. Then setup and data
        // must fit: a length of 18 needs a buffer of at least 26 bytes.
        if (urb->bufferLength < 8) return fail(EINVAL);
        auto* setup = static_cast<const uint8_t*>(urb->buffer);
        if (getU16(setup + 6) + 8 > urb->bufferLength) return fail(EINVAL);
    } else if (urb->type != USBFS_URB_TYPE_BULK && urb->type != USBFS_URB_TYPE_INTERRUPT) {
        return fail(EINVAL);
    }
    // A URB without the continuation flag starts a new transfer and opens the endpoint again.
    // Until then continuation URBs are refused, so the tail of a failed transfer never reaches the
    // device.
    if (urb->type == USBFS_URB_TYPE_BULK) {
        if (!(urb->flags & USBFS_URB_BULK_CONTINUATION))
            node->disabledBulk.erase(urb->endpoint);
        else if (node->disabledBulk.count(urb->endpoint))
            return fail(EREMOTEIO);
    }
    // A buffer inside a mapping was paid for by mmap and costs nothing here. The charge is the
    // last check that can fail, so no later error path has to refund it.
    uint64_t charged = insideMapping(state, urb->buffer) ? 0 : uint64_t(urb->bufferLength);
    if (!charge(state, charged)) return fail(ENOMEM);
    SimSubmittedUrb view = viewOf(urb, state.recording);
    if (state.recording) device->submitted.push_back(view);
    node->pending[urb->endpoint].push_back({urb, view, charged});
    advance(state, *node, urb->endpoint);
    // Needed even when the URB is held: waitForSubmitted and waitForPending wait for just this.
    state.changed.notify_all();
    return 0;
}

// Cancels a URB that is still queued. It completes with -ENOENT and has to be reaped like any
// other; one already completed is no longer in a queue and gives EINVAL.
int simDiscardUrb(int fd, UsbfsUrb* urb) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenNode* node = nullptr;
    if (!presentDevice(state, fd, "discardUrb", &node)) return -1;
    for (auto& [endpoint, queue] : node->pending) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->urb != urb) continue;
            PendingUrb pending = *it;
            queue.erase(it);
            finish(state, *node, pending, -ENOENT, 0, 0);
            // The discarded URB may have been the held head of the queue, so the next one now gets
            // its turn with the responder.
            advance(state, *node, endpoint);
            return 0;
        }
    }
    return fail(EINVAL);
}

// Hands out the oldest completed URB without waiting. Like poll, it is not recorded and cannot be
// paused, but failNext works on it.
int simReapUrbNoDelay(int fd, UsbfsUrb** urb) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (injectedFailure(state, "reapUrbNoDelay")) return -1;
    auto it = findOpen(state, fd);
    if (it == state.open.end()) return fail(EBADF);
    OpenNode& node = it->second;
    // Completed URBs can still be reaped after an unplug; ENODEV comes only when the list is
    // empty. On a present device an empty list means EAGAIN.
    if (node.completed.empty()) return fail(state.devices[node.device].unplugged ? ENODEV : EAGAIN);
    CompletedUrb done = node.completed.front();
    node.completed.pop_front();
    state.memoryUsed -= done.charged;
    *urb = done.urb;
    state.changed.notify_all();
    return 0;
}

int simPoll(int fd, short events, short* revents, int timeoutMs) {
    SimState& state = sim();
    std::unique_lock<std::mutex> lock(state.mutex);
    *revents = 0;
    if (injectedFailure(state, "poll")) return -1;
    // Looks the descriptor up anew after each wake-up, because the node may have been closed while
    // the mutex was released. POLLOUT stands for a URB ready to reap, as in usbfs.
    auto ready = [&]() -> short {
        auto it = findOpen(state, fd);
        if (it == state.open.end()) return POLLNVAL;
        short mask = 0;
        if (!it->second.completed.empty()) mask |= POLLOUT;
        if (state.devices[it->second.device].unplugged) mask |= POLLHUP | POLLERR;
        return mask;
    };
    // A fixed deadline, so wake-ups meant for other waiters do not prolong the timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    short mask;
    // Hang-up, error and invalid descriptor end the wait even when not asked for in `events`, as
    // with poll itself.
    while (!((mask = ready()) & (events | POLLHUP | POLLERR | POLLNVAL))) {
        if (state.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            mask = ready();
            break;
        }
    }
    *revents = static_cast<short>(mask & (events | POLLHUP | POLLERR | POLLNVAL));
    return *revents ? 1 : 0;
}

// Plain anonymous memory, not tied to the descriptor, so it stays usable after simClose until it
// is unmapped. URB buffers inside it are not charged again.
void* simMmap(int fd, size_t length) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!presentDevice(state, fd, "mmap", nullptr, std::to_string(length))) return MAP_FAILED;
    if (!charge(state, length)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* memory =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        // Gives back the charge taken above, since no entry in the mapping list will do it later.
        state.memoryUsed -= length;
        return MAP_FAILED;
    }
    state.mappings[memory] = {fd, length};
    return memory;
}

int simMunmap(void* address, size_t length) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.mappings.find(address);
    note(state, {"munmap", "", std::to_string(length)});
    // The address must be the start of a mapping and the length its full length; a partial unmap
    // fails and leaves mapping and budget unchanged.
    if (it == state.mappings.end() || it->second.length != length) return fail(EINVAL);
    state.memoryUsed -= length;
    state.mappings.erase(it);
    return munmap(address, length);
}

// Each entry locks the state mutex on its own, so callers may use the table from several threads.
const UsbfsOps simulatedOps = {
    .open = simOpen,
    .close = simClose,
    .poll = simPoll,
    .submitUrb = simSubmitUrb,
    .reapUrbNoDelay = simReapUrbNoDelay,
    .discardUrb = simDiscardUrb,
    .control = simControl,
    .resetDevice = simResetDevice,
    .setConfiguration = simSetConfiguration,
    .setInterface = simSetInterface,
    .claimInterface = simClaimInterface,
    .releaseInterface = simReleaseInterface,
    .clearHalt = simClearHalt,
    .resetEndpoint = simResetEndpoint,
    .allocStreams = simAllocStreams,
    .freeStreams = simFreeStreams,
    .getDriver = simGetDriver,
    .disconnect = simDisconnect,
    .getCapabilities = simGetCapabilities,
    .claimPort = simClaimPort,
    .releasePort = simReleasePort,
    .mmap = simMmap,
    .munmap = simMunmap,
};

} // namespace

// From here on the USB code's calls go to the simulation for the whole process, so only one
// SimUsbfs should live at a time.
SimUsbfs::SimUsbfs() {
    setUsbfsOpsForTesting(&simulatedOps);
}

// Removes the table and empties the shared state, so the next test does not find devices, calls or
// failures of this one.
SimUsbfs::~SimUsbfs() {
    setUsbfsOpsForTesting(nullptr);
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Calls still held by a pause are woken, but go on only when this destructor lets go of the
    // mutex. By then devices and nodes are gone, so a held control call ends in EBADF and a held
    // open in ENOENT.
    state.hubRequestsPaused = false;
    state.changed.notify_all();
    for (auto& [key, node] : state.open) {
        for (int fd : node.fds) {
            NodeKey still;
            // The number may have been closed elsewhere and given to some other file since, so it
            // is closed only while it still refers to this node.
            if (keyOfNumber(std::to_string(fd).c_str(), &still) && still == key) close(fd);
        }
    }
    for (auto& [address, mapping] : state.mappings)
        munmap(address, mapping.length);
    state.open.clear();
    state.devices.clear();
    state.failures.clear();
    state.calls.clear();
    state.pausedOps.clear();
    state.resumed.notify_all();
    state.mappings.clear();
    state.memoryBudget = 0;
    state.memoryUsed = 0;
}

// Takes a copy of the device. For a hub every port starts powered (0x0100) and without a device;
// setPortStatus plugs one in.
void SimUsbfs::addDevice(const SimUsbDevice& device) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    SimDeviceState state;
    state.device = device;
    state.portStatus.assign(device.maxchild, 0x0100);
    state.portChange.assign(device.maxchild, 0);
    state.portResets.assign(device.maxchild, 0);
    sim().devices.push_back(state);
}

// Ends all queued URBs of the device with an error and makes later calls fail with ENODEV. Open
// nodes stay until closed, so the code can still reap what came back.
void SimUsbfs::unplug(const std::string& nodePath) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (size_t i = 0; i < state.devices.size(); i++) {
        if (state.devices[i].device.nodePath != nodePath) continue;
        state.devices[i].unplugged = true;
        for (auto& [key, node] : state.open) {
            if (node.device != i) continue;
            for (auto& [endpoint, queue] : node.pending) {
                // Checks the queue anew each round because finish() may shorten it: of a bulk URB
                // and its two continuations, the first gets -ESHUTDOWN and takes the other two
                // with it as -ECONNRESET.
                while (!queue.empty()) {
                    PendingUrb pending = queue.front();
                    queue.pop_front();
                    finish(state, node, pending, -ESHUTDOWN, 0, 0);
                }
            }
        }
    }
    state.changed.notify_all();
}

// Replaces any failure still set for the op. `op` is the name used in the call records, plus
// "poll" and "reapUrbNoDelay", which are not recorded; "close" and "munmap" never look here.
void SimUsbfs::failNext(const std::string& op, int err, int count, int skip) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().failures[op] = {err, count, skip};
}

// Affects URBs that reach the head of their queue from now on. One that is already held stays held
// until completeUrb.
void SimUsbfs::setResponder(const std::string& nodePath, SimResponder responder) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (SimDeviceState& device : sim().devices)
        if (device.device.nodePath == nodePath) device.device.responder = responder;
}

// Memory already in use keeps counting, so a budget below it refuses further charges until enough
// is given back.
void SimUsbfs::setMemoryBudget(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().memoryBudget = bytes;
}

// Off, neither calls nor submitted URBs are added, so waitForSubmitted makes no progress; what was
// recorded before stays.
void SimUsbfs::setRecording(bool on) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().recording = on;
}

namespace {

// Caller holds the mutex.
std::vector<OpenNode*> nodesOf(SimState& state, const std::string& nodePath) {
    // The pointers go into a map, whose elements do not move, but a close can erase them once the
    // mutex is released.
    std::vector<OpenNode*> nodes;
    for (auto& [key, node] : state.open)
        if (state.devices[node.device].device.nodePath == nodePath) nodes.push_back(&node);
    return nodes;
}

// Sums over all opens of the device. It uses find so that asking about an endpoint does not create
// an empty queue for it.
size_t pendingLocked(SimState& state, const std::string& nodePath, uint8_t endpoint) {
    size_t count = 0;
    for (OpenNode* node : nodesOf(state, nodePath)) {
        auto it = node->pending.find(endpoint);
        if (it != node->pending.end()) count += it->second.size();
    }
    return count;
}

size_t submittedLocked(SimState& state, const std::string& nodePath) {
    for (SimDeviceState& device : state.devices)
        if (device.device.nodePath == nodePath) return device.submitted.size();
    return 0;
}

// A wait returns as soon as its condition holds; the limit just keeps a failing test from hanging.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

} // namespace

bool SimUsbfs::completeUrb(const std::string& nodePath, uint8_t endpoint,
                           const SimUrbReply& reply) {
    SimState& state = sim();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Takes the oldest URB of the first node that has one on this endpoint. Nodes come in key
    // order, not in the order they were opened.
    for (OpenNode* node : nodesOf(state, nodePath)) {
        std::deque<PendingUrb>& queue = node->pending[endpoint];
        if (queue.empty()) continue;
        PendingUrb pending = queue.front();
        queue.pop_front();
        answer(state, *node, pending, reply);
        // The answered URB was blocking the queue, so the ones behind it are now offered to the
        // responder.
        advance(state, *node, endpoint);
        return true;
    }
    return false;
}

size_t SimUsbfs::pendingUrbs(const std::string& nodePath, uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return pendingLocked(sim(), nodePath, endpoint);
}

std::vector<SimSubmittedUrb> SimUsbfs::submittedUrbs(const std::string& nodePath) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (SimDeviceState& device : sim().devices)
        if (device.device.nodePath == nodePath) return device.submitted;
    return {};
}

// Counts everything accepted since the device was added, whether answered or not, whereas
// waitForPending counts only what is still queued.
bool SimUsbfs::waitForSubmitted(const std::string& nodePath, size_t count) const {
    SimState& state = sim();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, WAIT_LIMIT,
                                  [&] { return submittedLocked(state, nodePath) >= count; });
}

bool SimUsbfs::waitForPending(const std::string& nodePath, uint8_t endpoint, size_t count) const {
    SimState& state = sim();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(
        lock, WAIT_LIMIT, [&] { return pendingLocked(state, nodePath, endpoint) >= count; });
}

size_t SimUsbfs::mappings() const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().mappings.size();
}

std::vector<unsigned> SimUsbfs::claimedInterfaces(const std::string& nodePath) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    std::vector<unsigned> interfaces;
    for (SimDeviceState& device : sim().devices) {
        if (device.device.nodePath != nodePath) continue;
        // The map is ordered, so the result is ascending. The second name is the key of the node
        // holding the claim, not a descriptor.
        for (auto& [interface, fd] : device.claimedInterfaces)
            interfaces.push_back(interface);
    }
    return interfaces;
}

int SimUsbfs::configuration(const std::string& nodePath) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (SimDeviceState& device : sim().devices)
        if (device.device.nodePath == nodePath) return device.configuration;
    return 0;
}

// Leaves out empty parts with their space: a munmap has no node and gives "munmap 4096", a claim
// gives the op, the node path and "0".
std::string SimCall::text() const {
    return op + (node.empty() ? "" : " " + node) + (argument.empty() ? "" : " " + argument);
}

std::ostream& operator<<(std::ostream& out, const SimCall& call) {
    return out << '"' << call.text() << '"';
}

std::vector<std::string> SimUsbfs::calls() const {
    std::vector<std::string> texts;
    for (const SimCall& call : callRecords())
        texts.push_back(call.text());
    return texts;
}

// Returns a copy, so calls() and callsOf() can walk it without the mutex. They must not lock it
// themselves, as this does.
std::vector<SimCall> SimUsbfs::callRecords() const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    return sim().calls;
}

std::vector<SimCall> SimUsbfs::callsOf(const std::string& op) const {
    std::vector<SimCall> matching;
    for (const SimCall& call : callRecords())
        if (call.op == op) matching.push_back(call);
    return matching;
}

// Calls of the op block on entry from now on. This has no effect on poll and reapUrbNoDelay, which
// do not pass through note().
void SimUsbfs::pauseCalls(const std::string& op) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().pausedOps.insert(op);
}

void SimUsbfs::resumeCalls(const std::string& op) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().pausedOps.erase(op);
    // Wakes the waiters of every op; those whose op is still paused check the set and go back to
    // waiting.
    sim().resumed.notify_all();
}

bool SimUsbfs::waitForPausedCalls(size_t count) const {
    SimState& state = sim();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, WAIT_LIMIT, [&] { return state.pausedCalls >= count; });
}

std::vector<unsigned> SimUsbfs::claimedPorts(const std::string& nodePath) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    std::vector<unsigned> ports;
    for (auto& [key, node] : sim().open) {
        if (sim().devices[node.device].device.nodePath == nodePath)
            ports.insert(ports.end(), node.claimedPorts.begin(), node.claimedPorts.end());
    }
    // Nodes are visited in key order, so ports claimed through different opens have to be sorted
    // here.
    std::sort(ports.begin(), ports.end());
    return ports;
}

int SimUsbfs::openCount(const std::string& nodePath) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    int count = 0;
    for (auto& [key, node] : sim().open) {
        // Counts descriptors, not nodes: one open plus one dup of it gives 2.
        if (sim().devices[node.device].device.nodePath == nodePath) count += descriptorsOn(key);
    }
    return count;
}

namespace {

// Caller holds the mutex. The hub last added at `nodePath` with `port`, or nullptr.
SimDeviceState* hubPortOf(SimState& state, const std::string& nodePath, unsigned port) {
    // Searches from the back to find the same device that simOpen would pick for the path. If that
    // one lacks the port the answer is nullptr, without trying an older one.
    for (auto it = state.devices.rbegin(); it != state.devices.rend(); ++it) {
        if (it->device.nodePath != nodePath) continue;
        return port >= 1 && port <= it->device.maxchild ? &*it : nullptr;
    }
    return nullptr;
}

} // namespace

// Sets both words as they are, for example 0x0101 and 0x0001 for a newly attached device on a
// powered port. An unknown hub or port is ignored.
void SimUsbfs::setPortStatus(const std::string& nodePath, unsigned port, uint16_t status,
                             uint16_t change) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    if (SimDeviceState* hub = hubPortOf(sim(), nodePath, port)) {
        hub->portStatus[port - 1] = status;
        hub->portChange[port - 1] = change;
    }
}

uint16_t SimUsbfs::portStatus(const std::string& nodePath, unsigned port) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    SimDeviceState* hub = hubPortOf(sim(), nodePath, port);
    return hub ? hub->portStatus[port - 1] : 0;
}

// Counts port resets requested since the hub was added; 0 also for an unknown hub or port.
unsigned SimUsbfs::portResets(const std::string& nodePath, unsigned port) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    SimDeviceState* hub = hubPortOf(sim(), nodePath, port);
    return hub ? hub->portResets[port - 1] : 0;
}

std::vector<SimHubRequest> SimUsbfs::hubRequests(const std::string& nodePath) const {
    std::lock_guard<std::mutex> lock(sim().mutex);
    for (auto it = sim().devices.rbegin(); it != sim().devices.rend(); ++it)
        if (it->device.nodePath == nodePath) return it->hubRequests;
    return {};
}

// Holds hub-class requests to any device, even one without ports; other control requests pass. The
// held caller has released the mutex, so the test can change ports or unplug meanwhile.
void SimUsbfs::pauseHubRequests() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().hubRequestsPaused = true;
}

void SimUsbfs::resumeHubRequests() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().hubRequestsPaused = false;
    sim().changed.notify_all();
}

// Counts requests held right now. Waiting for this before changing the state makes sure the caller
// has reached its request.
bool SimUsbfs::waitForPausedHubRequests(size_t count) const {
    SimState& state = sim();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, WAIT_LIMIT,
                                  [&] { return state.hubRequestsWaiting >= count; });
}
