// One record per shared USB device, from admission until removal, in one global list.
//
// Whoever needs a record looks it up by address under deviceList->mutex and uses it only while
// holding that lock; threads and callbacks carry the address, never a pointer. A record that is
// no longer listed means the device is gone.
#pragma once

#include "core/locked_list.h"

#include <cstddef>
#include <cstdint>
#include <thread>

// Owned by the transfer engine.
struct DeviceOperation;
struct InFlightEntry;
struct TransferRecord;

enum DeviceState : uint8_t {
    DEVICE_REMOVED = 0, // removal has begun, or the device is gone
    DEVICE_AVAILABLE = 1,
    DEVICE_IN_USE = 3,
};

enum DeviceSpeed : uint8_t { SPEED_LOW = 0, SPEED_FULL = 1, SPEED_HIGH = 2, SPEED_SUPER = 3 };

constexpr size_t DEVICE_DESCRIPTORS_SIZE = 65553;
constexpr uint8_t NO_CONFIGURATION = 255;

struct DeviceRecord {
    uint16_t vendorId;  // from the device descriptor
    uint16_t productId; // from the device descriptor
    char manufacturer[64];
    char product[64];
    // The sysfs "descriptors" file: device descriptor, then every configuration's full set;
    // zero after the end of the file.
    uint8_t descriptors[DEVICE_DESCRIPTORS_SIZE];
    char serial[128];
    uint8_t state; // DeviceState
    uint8_t speed; // DeviceSpeed
    uint8_t hubPort;
    uint32_t address;
    char sysfsPath[255];
    // The last component of the sysfs path ("1-1.4"). Two names can share an address
    // (1-12 and 11-2); a removal must name the device it removes.
    char sysfsName[64];
    uint8_t currentConfiguration; // NO_CONFIGURATION until one is set through the server
    std::thread reaperThread;
    LockedList<DeviceOperation>* operationQueue;
    std::thread workerThread;
    uint8_t removed; // set by removal to end the reaper
    LockedList<InFlightEntry>* inFlightList;
    int32_t usbfsFd; // read-write; -1 once closed
    int32_t hubFd;   // parent hub's node, write-only; -1 when there is none
    std::thread completionThread;
    LockedList<TransferRecord>* completionQueue;
    char nodePath[255];         // the node usbfsFd was opened on
    uint8_t nodeCreated;        // 1: the server made that node; removal deletes it
    char companionHubNode[255]; // empty when there is none
    uint8_t patchContainerId;   // 1: descriptors returned to clients carry containerId
    uint8_t containerId[16];
    uint8_t zeroCopyUsable; // the node supports mapped transfer buffers
    // 1 once the device takes no more work (removal has begun, or its threads could not be
    // started): nothing is queued to it and no URB is submitted.
    uint8_t closing;
    // 1 once a removal has claimed the record: an ignore and a hot-unplug of one device, or two
    // unplug events, remove it once.
    uint8_t unmanaging;
};

// Records in order of creation; its mutex is the device-list lock. Created at start-up.
extern LockedList<DeviceRecord>* deviceList;

// The decimal number formed by all digits of the last component of `path` (1-1.4 gives 114,
// usb1 gives 1); at most 15 digits, a value above 4294967295 reads as 4294967295.
uint32_t deviceAddressOf(const char* path);

// The part of `path` after its last "/" (the whole text when it has none).
const char* lastPathComponent(const char* path);

// The listed record with `address`, or nullptr. Caller holds deviceList->mutex.
DeviceRecord* findDeviceLocked(uint32_t address) REQUIRES(deviceList->mutex);
