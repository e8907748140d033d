// The request numbers and records of the production table against the machine's own usbfs
// header, where it has one; and the production calls on a node that is not usbfs.
#include "fake_root.h"
#include "usb/engine/usbfs_abi.h"
#include "usb/engine/usbfs_ops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

#if __has_include(<linux/usbdevice_fs.h>)
#include <linux/usbdevice_fs.h>

namespace {

// Linux builds most ioctl numbers from a direction, a type, an index and the size of the argument
// record. A number worked out for a record of the wrong size therefore differs here too, and those
// for records that hold pointers differ between 32-bit and 64-bit builds.
TEST(UsbfsAbi, RequestNumbers) {
    EXPECT_EQ(USBFS_CONTROL, USBDEVFS_CONTROL);
    EXPECT_EQ(USBFS_RESETEP, USBDEVFS_RESETEP);
    EXPECT_EQ(USBFS_SETINTERFACE, USBDEVFS_SETINTERFACE);
    EXPECT_EQ(USBFS_SETCONFIGURATION, USBDEVFS_SETCONFIGURATION);
    EXPECT_EQ(USBFS_GETDRIVER, USBDEVFS_GETDRIVER);
    EXPECT_EQ(USBFS_SUBMITURB, USBDEVFS_SUBMITURB);
    EXPECT_EQ(USBFS_DISCARDURB, USBDEVFS_DISCARDURB);
    EXPECT_EQ(USBFS_REAPURBNDELAY, USBDEVFS_REAPURBNDELAY);
    EXPECT_EQ(USBFS_CLAIMINTERFACE, USBDEVFS_CLAIMINTERFACE);
    EXPECT_EQ(USBFS_RELEASEINTERFACE, USBDEVFS_RELEASEINTERFACE);
    EXPECT_EQ(USBFS_IOCTL, USBDEVFS_IOCTL);
    EXPECT_EQ(USBFS_RESET, USBDEVFS_RESET);
    EXPECT_EQ(USBFS_CLEAR_HALT, USBDEVFS_CLEAR_HALT);
    EXPECT_EQ(USBFS_DISCONNECT, USBDEVFS_DISCONNECT);
    EXPECT_EQ(USBFS_CLAIM_PORT, USBDEVFS_CLAIM_PORT);
    EXPECT_EQ(USBFS_RELEASE_PORT, USBDEVFS_RELEASE_PORT);
    EXPECT_EQ(USBFS_GET_CAPABILITIES, USBDEVFS_GET_CAPABILITIES);
    EXPECT_EQ(USBFS_ALLOC_STREAMS, USBDEVFS_ALLOC_STREAMS);
    EXPECT_EQ(USBFS_FREE_STREAMS, USBDEVFS_FREE_STREAMS);
    // From here on the values are plain bits and type codes with no record size in them, so only
    // this direct comparison ties them to the kernel's.
    EXPECT_EQ(USBFS_CAP_MMAP, USBDEVFS_CAP_MMAP);
    EXPECT_EQ(USBFS_URB_SHORT_NOT_OK, USBDEVFS_URB_SHORT_NOT_OK);
    EXPECT_EQ(USBFS_URB_ISO_ASAP, USBDEVFS_URB_ISO_ASAP);
    EXPECT_EQ(USBFS_URB_BULK_CONTINUATION, USBDEVFS_URB_BULK_CONTINUATION);
    EXPECT_EQ(USBFS_URB_TYPE_ISO, USBDEVFS_URB_TYPE_ISO);
    EXPECT_EQ(USBFS_URB_TYPE_INTERRUPT, USBDEVFS_URB_TYPE_INTERRUPT);
    EXPECT_EQ(USBFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_CONTROL);
    EXPECT_EQ(USBFS_URB_TYPE_BULK, USBDEVFS_URB_TYPE_BULK);
}

// The kernel reads these records by position through a bare pointer. Size alone would miss two
// swapped int fields, so the URB is also checked field by field.
TEST(UsbfsAbi, RecordLayouts) {
    EXPECT_EQ(sizeof(UsbfsUrb), sizeof(usbdevfs_urb));
    EXPECT_EQ(offsetof(UsbfsUrb, status), offsetof(usbdevfs_urb, status));
    EXPECT_EQ(offsetof(UsbfsUrb, flags), offsetof(usbdevfs_urb, flags));
    EXPECT_EQ(offsetof(UsbfsUrb, buffer), offsetof(usbdevfs_urb, buffer));
    EXPECT_EQ(offsetof(UsbfsUrb, bufferLength), offsetof(usbdevfs_urb, buffer_length));
    EXPECT_EQ(offsetof(UsbfsUrb, actualLength), offsetof(usbdevfs_urb, actual_length));
    EXPECT_EQ(offsetof(UsbfsUrb, startFrame), offsetof(usbdevfs_urb, start_frame));
    EXPECT_EQ(offsetof(UsbfsUrb, numberOfPackets), offsetof(usbdevfs_urb, number_of_packets));
    EXPECT_EQ(offsetof(UsbfsUrb, errorCount), offsetof(usbdevfs_urb, error_count));
    EXPECT_EQ(offsetof(UsbfsUrb, signalNumber), offsetof(usbdevfs_urb, signr));
    EXPECT_EQ(offsetof(UsbfsUrb, userContext), offsetof(usbdevfs_urb, usercontext));
    // The isochronous packet records follow the URB directly in memory, so the record must end
    // exactly where the kernel's array begins. On a 64-bit machine the user context pointer sits
    // at offset 48, which makes both values 56; any tail padding would shift every packet.
    EXPECT_EQ(sizeof(UsbfsUrb), offsetof(usbdevfs_urb, iso_frame_desc));
    EXPECT_EQ(sizeof(UsbfsIsoPacket), sizeof(usbdevfs_iso_packet_desc));
    EXPECT_EQ(sizeof(UsbfsControl), sizeof(usbdevfs_ctrltransfer));
    // The setup fields fill 8 bytes, so the timeout is at 8. On a 64-bit machine the data pointer
    // then has to skip 4 bytes of padding to reach 16.
    EXPECT_EQ(offsetof(UsbfsControl, timeout), offsetof(usbdevfs_ctrltransfer, timeout));
    EXPECT_EQ(offsetof(UsbfsControl, data), offsetof(usbdevfs_ctrltransfer, data));
    EXPECT_EQ(sizeof(UsbfsGetDriver), sizeof(usbdevfs_getdriver));
    EXPECT_EQ(sizeof(UsbfsIoctl), sizeof(usbdevfs_ioctl));
    EXPECT_EQ(sizeof(UsbfsSetInterface), sizeof(usbdevfs_setinterface));
    EXPECT_EQ(sizeof(UsbfsStreams), sizeof(usbdevfs_streams));
}

} // namespace
#endif

namespace {

// Node paths are host paths; descriptors are close-on-exec; a node that is not usbfs refuses
// every request as the kernel refuses an unknown one.
TEST(UsbfsOps, ProductionCallsOnAPlainFile) {
    // The file is created through FakeRoot and opened through the table under the same path, so
    // both have to resolve it to the same place. No USB device is needed.
    FakeRoot root;
    root.writeFile("/dev/bus/usb/001/001", "");
    const UsbfsOps& ops = usbfs();
    int fd = ops.open("/dev/bus/usb/001/001", O_RDWR);
    ASSERT_GE(fd, 0);
    // The caller passes only O_RDWR, so the close-on-exec flag has to come from the table's open.
    // Without it a child process would inherit the device descriptor.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Cleared so that the ENOTTY below comes from the request and not from an earlier call.
    errno = 0;
    EXPECT_EQ(ops.claimPort(fd, 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    uint32_t capabilities = 0;
    EXPECT_EQ(ops.getCapabilities(fd, &capabilities), -1);
    EXPECT_EQ(errno, ENOTTY);
    char driver[256];
    EXPECT_EQ(ops.getDriver(fd, 0, driver, sizeof driver), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ops.close(fd), 0);
    // This node was never written, so the table must hand back the failure of open with its errno
    // intact.
    EXPECT_EQ(ops.open("/dev/bus/usb/001/002", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
