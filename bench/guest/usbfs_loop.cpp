/*
 * Keeps row.depth transfers queued on one usbfs node and times how fast they complete. Each
 * transfer lives in a Slot whose address travels through the kernel in the URB, so a reaped URB
 * leads straight back to its buffer, which is checked, counted in the meter and submitted again.
 * The interface has to be claimed before the first submission. Once the time is up or something
 * fails, nothing is resubmitted and the loop drains what is still in flight, unless reaping itself
 * fails.
 */
#include "usbfs_loop.h"

#include "usb/engine/usbfs_abi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The blocking reap; the daemon itself only uses the non-blocking one.
constexpr unsigned long USBFS_REAPURB = _IOW('U', 12, void*);

// The kernel remembers the addresses of the URB and its buffer until the URB is reaped, so a slot
// must not move while in flight; that is why the slots are one array of fixed size.
struct Slot {
    UsbfsUrb urb;
    std::vector<uint8_t> buffer;
};

// Retries only while the interface is busy, 100 times at 100 ms, so for about 10 seconds; another
// errno ends the wait at once.
bool claim(int fd) {
    // The daemon lets go of the interface shortly after its client stopped using the device.
    for (int i = 0; i < 100; i++) {
        unsigned interface = 0;
        if (ioctl(fd, USBFS_CLAIMINTERFACE, &interface) == 0) return true;
        if (errno != EBUSY) break;
        usleep(100000);
    }
    fprintf(stderr, "tlbench: cannot claim interface 0: %s\n", strerror(errno));
    return false;
}

// The buffer is kept from one submission to the next (only `actualLength` bytes are checked).
void prepare(Slot* slot, const BenchDevice& device, const Row& row) {
    // Clears the status and length left by the previous round.
    memset(&slot->urb, 0, sizeof slot->urb);
    if (row.kind == ROW_CONTROL) {
        if (slot->buffer.empty()) {
            // The 8-byte setup packet comes first and the data after it: a size of 18 makes a
            // buffer of 26 bytes, and the check later starts at offset 8.
            slot->buffer.resize(8 + row.size);
            controlSetup(row, slot->buffer.data());
        }
        slot->urb.type = USBFS_URB_TYPE_CONTROL;
        slot->urb.endpoint = 0;
    } else {
        if (slot->buffer.empty()) slot->buffer.resize(row.size);
        slot->urb.type = USBFS_URB_TYPE_BULK;
        slot->urb.endpoint = device.bulkIn;
    }
    slot->urb.buffer = slot->buffer.data();
    slot->urb.bufferLength = int32_t(slot->buffer.size());
    slot->urb.userContext = slot;
}

// Bytes the device delivered as the row expects them, or -1 with the reason printed.
long delivered(const Slot& slot, const BenchDevice& device, const Row& row,
               const std::vector<uint8_t>& pattern) {
    const UsbfsUrb& urb = slot.urb;
    if (urb.status != 0) {
        fprintf(stderr, "tlbench: URB status %d\n", urb.status);
        return -1;
    }
    if (row.kind == ROW_CONTROL) {
        if (!controlDataGood(row, device, slot.buffer.data() + 8, uint32_t(urb.actualLength))) {
            fprintf(stderr, "tlbench: control data differs (%d bytes)\n", urb.actualLength);
            return -1;
        }
        return urb.actualLength;
    }
    // A short transfer passes as long as its bytes match the start of the pattern; its real length
    // is what gets counted.
    if (memcmp(slot.buffer.data(), pattern.data(), size_t(urb.actualLength)) != 0) {
        fprintf(stderr, "tlbench: data breaks the source pattern\n");
        return -1;
    }
    return urb.actualLength;
}

} // namespace

int runUsbfsLoop(const BenchDevice& device, const Row& row) {
    int fd = open(device.node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "tlbench: cannot open %s: %s\n", device.node.c_str(), strerror(errno));
        return 1;
    }
    if (!claim(fd)) {
        close(fd);
        return 1;
    }
    std::vector<uint8_t> pattern = sourcePattern(row.size, device.maxPacket);
    std::unique_ptr<Slot[]> slots(new Slot[row.depth]);
    Meter meter{.warmUp = 2 * uint64_t(row.depth)};
    meter.pid = getpid();
    int status = 0;
    uint32_t inFlight = 0;
    for (uint32_t i = 0; i < row.depth; i++) {
        prepare(&slots[i], device, row);
        if (ioctl(fd, USBFS_SUBMITURB, &slots[i].urb) < 0) {
            fprintf(stderr, "tlbench: submit failed: %s\n", strerror(errno));
            status = 1;
            // Slots already submitted are still reaped below.
            break;
        }
        inFlight++;
    }
    while (inFlight > 0) {
        UsbfsUrb* urb = nullptr;
        if (ioctl(fd, USBFS_REAPURB, &urb) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "tlbench: reap failed: %s\n", strerror(errno));
            status = 1;
            break;
        }
        inFlight--;
        Slot* slot = static_cast<Slot*>(urb->userContext);
        long n = delivered(*slot, device, row, pattern);
        if (n < 0) status = 1;
        if (status == 0) meter.count(uint64_t(n));
        // Uses continue, not break, so that the other URBs are still collected until inFlight
        // reaches zero.
        if (status != 0 || !meter.running(row.seconds)) continue;
        prepare(slot, device, row);
        if (ioctl(fd, USBFS_SUBMITURB, &slot->urb) < 0) {
            fprintf(stderr, "tlbench: submit failed: %s\n", strerror(errno));
            status = 1;
            continue;
        }
        inFlight++;
    }
    meter.finish();
    unsigned interface = 0;
    ioctl(fd, USBFS_RELEASEINTERFACE, &interface);
    // Closing makes usbfs drop URBs still queued after a failed reap, and it happens before the
    // slots are freed on return.
    close(fd);
    if (status == 0) printResult("direct", row, meter);
    return status;
}
