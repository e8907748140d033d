// The production usbfs table: ioctl() and mmap() on the node. The request numbers and the
// argument records are those of the kernel's usbfs ABI.
#include "usb/engine/usbfs_ops.h"

#include "usb/discovery/device_nodes.h"
#include "usb/engine/usbfs_abi.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The string from hostNodePath() is a temporary that lives until the end of the full expression,
// so its c_str() is valid for the whole open() call. O_CLOEXEC keeps the descriptor out of
// programs the daemon executes.
int openNode(const char* path, int flags) {
    return ::open(hostNodePath(path).c_str(), flags | O_CLOEXEC);
}

int closeNode(int fd) {
    return ::close(fd);
}

int pollNode(int fd, short events, short* revents, int timeoutMs) {
    // revents starts at 0, so a wait that times out reports no events.
    struct pollfd entry = {fd, events, 0};
    int result = ::poll(&entry, 1, timeoutMs);
    *revents = entry.revents;
    return result;
}

int submitUrb(int fd, UsbfsUrb* urb) {
    return ioctl(fd, USBFS_SUBMITURB, urb);
}

// The kernel stores the address of the submitted record in *urb, so the caller gets back the same
// pointer it passed to submitUrb.
int reapUrbNoDelay(int fd, UsbfsUrb** urb) {
    return ioctl(fd, USBFS_REAPURBNDELAY, urb);
}

int discardUrb(int fd, UsbfsUrb* urb) {
    return ioctl(fd, USBFS_DISCARDURB, urb);
}

int control(int fd, UsbfsControl* request) {
    return ioctl(fd, USBFS_CONTROL, request);
}

int resetDevice(int fd) {
    return ioctl(fd, USBFS_RESET, nullptr);
}

int setConfiguration(int fd, int configuration) {
    // The kernel reads the number through a pointer, hence the local copy. -1 becomes 0xFFFFFFFF
    // here, the same bits the kernel reads back as -1.
    unsigned int value = static_cast<unsigned int>(configuration);
    return ioctl(fd, USBFS_SETCONFIGURATION, &value);
}

int setInterface(int fd, unsigned interface, unsigned alternateSetting) {
    UsbfsSetInterface request = {interface, alternateSetting};
    return ioctl(fd, USBFS_SETINTERFACE, &request);
}

int claimInterface(int fd, unsigned interface) {
    return ioctl(fd, USBFS_CLAIMINTERFACE, &interface);
}

int releaseInterface(int fd, unsigned interface) {
    return ioctl(fd, USBFS_RELEASEINTERFACE, &interface);
}

int clearHalt(int fd, unsigned endpoint) {
    return ioctl(fd, USBFS_CLEAR_HALT, &endpoint);
}

int resetEndpoint(int fd, unsigned endpoint) {
    return ioctl(fd, USBFS_RESETEP, &endpoint);
}

// Shared by allocStreams and freeStreams: builds the variable-length record in one block, the
// endpoint bytes directly behind the two counts. For two endpoints that is 8 + 2 = 10 bytes.
int streamsRequest(int fd, unsigned long request, uint32_t streamCount, const uint8_t* endpoints,
                   uint32_t endpointCount) {
    size_t size = sizeof(UsbfsStreams) + endpointCount;
    auto* streams = static_cast<UsbfsStreams*>(calloc(1, size));
    if (!streams) {
        // Callers expect the convention of a system call, so a failed allocation also has to leave
        // an errno.
        errno = ENOMEM;
        return -1;
    }
    streams->streamCount = streamCount;
    streams->endpointCount = endpointCount;
    if (endpointCount) memcpy(streams + 1, endpoints, endpointCount);
    int result = ioctl(fd, request, streams);
    // free() may change errno, and the caller needs the one ioctl() set.
    int saved = errno;
    free(streams);
    errno = saved;
    return result;
}

int allocStreams(int fd, uint32_t streamCount, const uint8_t* endpoints, uint32_t endpointCount) {
    return streamsRequest(fd, USBFS_ALLOC_STREAMS, streamCount, endpoints, endpointCount);
}

int freeStreams(int fd, const uint8_t* endpoints, uint32_t endpointCount) {
    return streamsRequest(fd, USBFS_FREE_STREAMS, 0, endpoints, endpointCount);
}

int getDriver(int fd, unsigned interface, char* name, size_t size) {
    UsbfsGetDriver request = {};
    request.interface = interface;
    int result = ioctl(fd, USBFS_GETDRIVER, &request);
    // On failure, or with a size of 0, `name` is left untouched.
    if (result >= 0 && size) {
        request.driver[sizeof request.driver - 1] = '\0';
        // At most size - 1 bytes are copied, which leaves room for the terminator: "usbhid" with a
        // size of 4 becomes "usb".
        size_t length = strnlen(request.driver, size - 1);
        memcpy(name, request.driver, length);
        name[length] = '\0';
    }
    return result;
}

int disconnect(int fd, unsigned interface) {
    // The disconnect is no request of its own on the node: its number travels as the code inside
    // USBFS_IOCTL, next to the interface it is meant for.
    UsbfsIoctl request = {static_cast<int32_t>(interface), static_cast<int32_t>(USBFS_DISCONNECT),
                          nullptr};
    return ioctl(fd, USBFS_IOCTL, &request);
}

int getCapabilities(int fd, uint32_t* capabilities) {
    return ioctl(fd, USBFS_GET_CAPABILITIES, capabilities);
}

int claimPort(int fd, unsigned port) {
    return ioctl(fd, USBFS_CLAIM_PORT, &port);
}

int releasePort(int fd, unsigned port) {
    return ioctl(fd, USBFS_RELEASE_PORT, &port);
}

void* mapBuffer(int fd, size_t length) {
    // MAP_SHARED makes the daemon and usbfs work on the same pages. Failure is MAP_FAILED, not
    // nullptr.
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

int unmapBuffer(void* address, size_t length) {
    return ::munmap(address, length);
}

// nullptr means that no replacement is installed and productionUsbfsOps applies.
std::atomic<const UsbfsOps*> installedOps{nullptr};

} // namespace

// Designated initializers have to follow the declaration order of UsbfsOps, and an entry left out
// would be a null function pointer.
const UsbfsOps productionUsbfsOps = {
    .open = openNode,
    .close = closeNode,
    .poll = pollNode,
    .submitUrb = submitUrb,
    .reapUrbNoDelay = reapUrbNoDelay,
    .discardUrb = discardUrb,
    .control = control,
    .resetDevice = resetDevice,
    .setConfiguration = setConfiguration,
    .setInterface = setInterface,
    .claimInterface = claimInterface,
    .releaseInterface = releaseInterface,
    .clearHalt = clearHalt,
    .resetEndpoint = resetEndpoint,
    .allocStreams = allocStreams,
    .freeStreams = freeStreams,
    .getDriver = getDriver,
    .disconnect = disconnect,
    .getCapabilities = getCapabilities,
    .claimPort = claimPort,
    .releasePort = releasePort,
    .mmap = mapBuffer,
    .munmap = unmapBuffer,
};

const UsbfsOps& usbfs() {
    // Pairs with the release store in setUsbfsOpsForTesting: a thread that sees the new pointer
    // also sees the table contents written before it was installed.
    const UsbfsOps* ops = installedOps.load(std::memory_order_acquire);
    return ops ? *ops : productionUsbfsOps;
}

void setUsbfsOpsForTesting(const UsbfsOps* ops) {
    // Only the pointer is kept, so the table must outlive every use of the reference usbfs()
    // returns.
    installedOps.store(ops, std::memory_order_release);
}
