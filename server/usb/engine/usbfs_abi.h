// The usbfs request numbers and the small argument records of the production table, as the
// kernel's usbfs ABI defines them (the URB and control records are in usbfs_ops.h).
#pragma once

#include "usb/engine/usbfs_ops.h"

#include <cstdint>
#include <sys/ioctl.h>

struct UsbfsSetInterface {
    uint32_t interface;
    uint32_t alternateSetting;
};

struct UsbfsGetDriver {
    uint32_t interface;
    char driver[256];
};

// Hands a driver request (`code`) to one interface.
struct UsbfsIoctl {
    int32_t interface;
    int32_t code;
    void* data;
};

// Followed directly by `endpointCount` endpoint bytes.
struct UsbfsStreams {
    uint32_t streamCount;
    uint32_t endpointCount;
};

static_assert(sizeof(UsbfsSetInterface) == 8);
static_assert(sizeof(UsbfsGetDriver) == 260);
static_assert(sizeof(UsbfsIoctl) == 8 + sizeof(void*));
static_assert(sizeof(UsbfsStreams) == 8);

constexpr unsigned long USBFS_CONTROL = _IOWR('U', 0, UsbfsControl);
constexpr unsigned long USBFS_RESETEP = _IOR('U', 3, unsigned int);
constexpr unsigned long USBFS_SETINTERFACE = _IOR('U', 4, UsbfsSetInterface);
constexpr unsigned long USBFS_SETCONFIGURATION = _IOR('U', 5, unsigned int);
constexpr unsigned long USBFS_GETDRIVER = _IOW('U', 8, UsbfsGetDriver);
constexpr unsigned long USBFS_SUBMITURB = _IOR('U', 10, UsbfsUrb);
constexpr unsigned long USBFS_DISCARDURB = _IO('U', 11);
constexpr unsigned long USBFS_REAPURBNDELAY = _IOW('U', 13, void*);
constexpr unsigned long USBFS_CLAIMINTERFACE = _IOR('U', 15, unsigned int);
constexpr unsigned long USBFS_RELEASEINTERFACE = _IOR('U', 16, unsigned int);
constexpr unsigned long USBFS_IOCTL = _IOWR('U', 18, UsbfsIoctl);
constexpr unsigned long USBFS_RESET = _IO('U', 20);
constexpr unsigned long USBFS_CLEAR_HALT = _IOR('U', 21, unsigned int);
constexpr unsigned long USBFS_DISCONNECT = _IO('U', 22);
constexpr unsigned long USBFS_CLAIM_PORT = _IOR('U', 24, unsigned int);
constexpr unsigned long USBFS_RELEASE_PORT = _IOR('U', 25, unsigned int);
constexpr unsigned long USBFS_GET_CAPABILITIES = _IOR('U', 26, uint32_t);
constexpr unsigned long USBFS_ALLOC_STREAMS = _IOR('U', 28, UsbfsStreams);
constexpr unsigned long USBFS_FREE_STREAMS = _IOR('U', 29, UsbfsStreams);
