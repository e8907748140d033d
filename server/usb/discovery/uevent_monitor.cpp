/*
 * Receives hot-plug messages from a netlink socket and queues those about USB devices.
 * ueventMonitorThread polls the socket and calls readUeventMessages, which drains it, checks each
 * sender and passes the text to parseUeventMessage. That picks the parser for the configured
 * format and filters the path by name. The events are heap objects that pass to hotplugQueue,
 * whose consumer deletes them.
 */
#include "usb/discovery/uevent_monitor.h"

#include "core/log.h"
#include "core/text.h"
#include "usb/discovery/hotplug.h"
#include "usb/discovery/uevent_text.h"
#include "usb/usb_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<bool> monitorStop{false};

namespace {

constexpr uint32_t UDEV_MONITOR_MAGIC = 0xfeedcafe;

std::optional<UeventAction> parseUdevMessage(const char* message) {
    uint32_t magic;
    // Copied out because a char buffer promises no alignment for a 32-bit read.
    memcpy(&magic, message + 8, sizeof magic);
    uint32_t offset;
    memcpy(&offset, message + 16, sizeof offset);
    // The magic is in network byte order, the offset in host order. The highest offset accepted is
    // 512 - 32 = 480, so the action text starts inside the buffer.
    if (ntohl(magic) != UDEV_MONITOR_MAGIC || offset > UEVENT_MESSAGE_SIZE - 32 || !message[offset])
        return std::nullopt;
    const char* action = message + offset;
    bool isAdd;
    if (strcmp(action, "ACTION=add") == 0)
        isAdd = true;
    else if (strcmp(action, "ACTION=remove") == 0)
        isAdd = false;
    else
        return std::nullopt;
    // The next property is DEVPATH=...; its key is not compared.
    const char* next = action + strlen(action) + 1;
    // From offset 480, "ACTION=remove" and its NUL take 14 bytes, so this string starts at 494 at
    // the latest, still inside the buffer. Eight is the length of "DEVPATH=": "DEVPATH=/devices/x"
    // gives "/devices/x".
    if (strlen(next) < 8) return std::nullopt;
    return UeventAction{next + 8, isAdd};
}

std::optional<UeventAction> parseKernelMessage(const char* message) {
    // The path runs from after the "@" to the first NUL. Other actions, such as "change@", match
    // neither prefix and give none.
    if (strncmp(message, "add@", 4) == 0) return UeventAction{message + 4, true};
    if (strncmp(message, "remove@", 7) == 0) return UeventAction{message + 7, false};
    return std::nullopt;
}

// The first credentials record decides; a message that carries none counts as not sent by root.
bool sentByRoot(struct msghdr* header) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(header); c; c = CMSG_NXTHDR(header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        struct ucred credentials;
        memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        return credentials.uid == 0;
    }
    return false;
}

} // namespace

std::optional<UeventAction> parseUeventMessage(const char* message, bool udev) {
    std::optional<UeventAction> action =
        udev ? parseUdevMessage(message) : parseKernelMessage(message);
    if (!action || !isUsbDeviceName(action->path.c_str())) return std::nullopt;
    return action;
}

void readUeventMessages(int fd) {
    for (;;) {
        // Cleared for each message and filled one byte short, so the text always ends in a NUL and
        // nothing remains of the previous message.
        char message[UEVENT_MESSAGE_SIZE] = {};
        struct iovec data = {message, sizeof message - 1};
        // Aligned because the CMSG macros read this buffer as cmsghdr structures.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
        struct sockaddr_nl sender = {};
        struct msghdr header = {};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // MSG_DONTWAIT is what ends the loop: with nothing left to read the call fails with EAGAIN
        // and control returns to the poll.
        ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (!sentByRoot(&header)) continue;
        std::optional<UeventAction> action = parseUeventMessage(message, usbSettings.udevMode);
        if (action) listAppend(hotplugQueue, new HotplugEvent{action->path, action->isAdd});
    }
}

void ueventMonitorThread() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        int err = errno;
        logError("Error %d opening netlink socket for monitoring kernel events, %s", err,
                 errorText(err));
        return;
    }
    int on = 1;
    // Makes the kernel attach the sender's credentials, without which sentByRoot rejects the
    // message. Set before the bind, so it already applies when the first group message arrives.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_pid = static_cast<uint32_t>(getpid());
    address.nl_groups = 0xffffffff;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        logError("Error %d binding netlink socket for monitoring kernel events, %s", err,
                 errorText(err));
        close(fd);
        return;
    }
    while (!monitorStop.load()) {
        struct pollfd entry = {fd, POLLIN, 0};
        // A timeout returns 0 and leads back to the monitorStop check; without one, a quiet bus
        // would hold the thread here at shutdown.
        int ready = poll(&entry, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready > 0) readUeventMessages(fd);
    }
    close(fd);
}
