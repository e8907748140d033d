// The kernel's hot-plug events, read from a NETLINK_KOBJECT_UEVENT socket in the kernel's
// format or, with UdevMode, in udev's monitor format, and queued for hotplugThread.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

constexpr size_t UEVENT_MESSAGE_SIZE = 512;

struct UeventAction {
    std::string path; // the device path as the event gives it (/devices/...)
    bool isAdd;       // false: removed
};

// The add or remove of a USB device that a message announces; none for anything else. `message`
// is UEVENT_MESSAGE_SIZE bytes, the last one NUL (a longer datagram cut).
std::optional<UeventAction> parseUeventMessage(const char* message, bool udevMode);

// Reads every message waiting on the socket and queues a HotplugEvent for each add or remove of
// a USB device. Messages not sent with root's credentials are dropped: any local process may
// send a datagram to the socket's port.
void readUeventMessages(int fd);

// Thread body: opens and binds the socket (port id: the process id; every multicast group),
// reads until monitorStop is set, checking it at least once a second.
void ueventMonitorThread();

extern std::atomic<bool> monitorStop;
