// Every call the daemon makes on a usbfs node goes through one table, so tests can put a
// simulated device behind it. Production fills it with ioctl()/mmap() on the node.
//
// Contract of every entry, unless it says otherwise: the result and errno are those of the
// system call (0 or more on success, -1 with errno set on failure); the caller holds no lock of
// the device manager while the call may block (submit, reap, control, reset and the
// configuration calls can take the device's time).
//
// The error numbers the daemon tells apart (a replacement table must keep them; any other
// number is a plain failure, logged or passed on as -errno):
// - ENODEV, from any call on a descriptor: the device is gone. A first URB refused so ends its
//   transfer as "device gone" (-19), a discard is not logged, and reap's ENODEV (given once
//   every URB is back) ends the device's reaper thread.
// - EAGAIN (or EINTR) from reap: nothing finished yet. EINTR from poll: wait again.
// - EREMOTEIO from submitUrb: a bulk continuation URB refused because an earlier URB of the
//   transfer ended short or failed; the transfer then ends short, not failed.
// - EBUSY from resetDevice and setConfiguration: another holder of an interface; tried once
//   more after a second.
// - EACCES from mmap: the node takes no mappings (zero-copy is off until the next capture);
//   other mmap failures fall back to a heap buffer for that transfer.
// - ENOENT from open: no such node (a companion hub that is not there is not logged).
//
// A reaped URB's status is 0 or a negative errno: -EREMOTEIO an IN URB with SHORT_NOT_OK that
// ended short, -ECONNRESET a bulk continuation URB cancelled after an earlier one of its
// transfer failed, -ENOENT a discarded URB, -ESHUTDOWN a URB the unplugged device never
// answered. A bulk IN URB ending -EREMOTEIO or -ECONNRESET ends its transfer short, its data
// counted; otherwise the first failing status of a transfer is the transfer's, the
// cancellations that follow it do not replace it.
#pragma once

#include <cstddef>
#include <cstdint>

// The kernel's URB record, laid out as the usbfs ABI defines it. Isochronous packet
// descriptors follow it directly in the same allocation (see usbfsIsoPackets).
struct UsbfsUrb {
    uint8_t type; // USBFS_URB_TYPE_*
    uint8_t endpoint;
    int32_t status;
    uint32_t flags; // USBFS_URB_*
    void* buffer;
    int32_t bufferLength;
    int32_t actualLength;
    int32_t startFrame;
    union {
        int32_t numberOfPackets; // isochronous
        uint32_t streamId;       // bulk streams
    };
    int32_t errorCount;
    uint32_t signalNumber;
    void* userContext;
};

struct UsbfsIsoPacket {
    uint32_t length;
    uint32_t actualLength;
    uint32_t status;
};

// A control request with its data stage (the kernel's control transfer record).
struct UsbfsControl {
    uint8_t bRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    uint32_t timeout; // milliseconds
    void* data;
};

static_assert(sizeof(UsbfsIsoPacket) == 12);
static_assert(sizeof(void*) != 8 || (sizeof(UsbfsUrb) == 56 && sizeof(UsbfsControl) == 24));
static_assert(sizeof(void*) != 4 || (sizeof(UsbfsUrb) == 44 && sizeof(UsbfsControl) == 16));

enum : uint8_t {
    USBFS_URB_TYPE_ISO = 0,
    USBFS_URB_TYPE_INTERRUPT = 1,
    USBFS_URB_TYPE_CONTROL = 2,
    USBFS_URB_TYPE_BULK = 3,
};

enum : uint32_t {
    USBFS_URB_SHORT_NOT_OK = 0x01,
    USBFS_URB_ISO_ASAP = 0x02,
    USBFS_URB_BULK_CONTINUATION = 0x04,
};

enum : uint32_t { USBFS_CAP_MMAP = 0x20 };

inline UsbfsIsoPacket* usbfsIsoPackets(UsbfsUrb* urb) {
    return reinterpret_cast<UsbfsIsoPacket*>(urb + 1);
}

struct UsbfsOps {
    // Opens a node; `path` is a host path as the daemon holds it (absolute ones are looked up
    // through hostPath()). O_CLOEXEC is added. Returns the descriptor.
    int (*open)(const char* path, int flags);
    // Closes a descriptor from `open`; the kernel ends the port claims and interface claims
    // made on it.
    int (*close)(int fd);
    // Waits up to timeoutMs for `events` (POLLOUT: a URB can be reaped); poll()'s result, with
    // the events that occurred in *revents.
    int (*poll)(int fd, short events, short* revents, int timeoutMs);
    // Queues a URB; the record and its buffer belong to the kernel until it is reaped.
    int (*submitUrb)(int fd, UsbfsUrb* urb);
    // Takes one finished URB without waiting: *urb is the submitted record. EAGAIN when none
    // is finished, ENODEV once the device is gone and nothing is left.
    int (*reapUrbNoDelay)(int fd, UsbfsUrb** urb);
    // Cancels a submitted URB; it still comes back through reap (status -ENOENT).
    int (*discardUrb)(int fd, UsbfsUrb* urb);
    // A synchronous control request; returns the bytes of the data stage transferred.
    int (*control)(int fd, UsbfsControl* request);
    int (*resetDevice)(int fd);
    // -1 unconfigures the device. EBUSY while another program holds an interface.
    int (*setConfiguration)(int fd, int configuration);
    int (*setInterface)(int fd, unsigned interface, unsigned alternateSetting);
    int (*claimInterface)(int fd, unsigned interface);
    int (*releaseInterface)(int fd, unsigned interface);
    int (*clearHalt)(int fd, unsigned endpoint);
    int (*resetEndpoint)(int fd, unsigned endpoint);
    // Bulk streams on the listed endpoints; the kernel's result (streams allocated) unchanged.
    int (*allocStreams)(int fd, uint32_t streamCount, const uint8_t* endpoints,
                        uint32_t endpointCount);
    int (*freeStreams)(int fd, const uint8_t* endpoints, uint32_t endpointCount);
    // The name of the kernel driver bound to an interface, NUL-terminated within `size`
    // (at most 256). ENODATA when none is bound.
    int (*getDriver)(int fd, unsigned interface, char* name, size_t size);
    // Detaches the kernel driver from an interface.
    int (*disconnect)(int fd, unsigned interface);
    // The usbfs capability mask (USBFS_CAP_*).
    int (*getCapabilities)(int fd, uint32_t* capabilities);
    // Hub nodes only: the kernel leaves devices on a claimed port to whoever holds the claim.
    int (*claimPort)(int fd, unsigned port);
    int (*releasePort)(int fd, unsigned port);
    // A transfer buffer shared with usbfs (read-write, shared, offset 0); MAP_FAILED with
    // errno on failure.
    void* (*mmap)(int fd, size_t length);
    int (*munmap)(void* address, size_t length);
};

// The table in force: production unless a test installed another.
const UsbfsOps& usbfs();

extern const UsbfsOps productionUsbfsOps;

// Test seam: installs `ops` (nullptr restores production). Called before any device exists.
void setUsbfsOpsForTesting(const UsbfsOps* ops);
