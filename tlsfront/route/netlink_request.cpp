/*
 * Sends one request and blocks until the kernel answers it. The sequence number ties the two
 * together: it is stamped before sending, and replies carrying another number are passed over.
 * Results are 0 or a negative errno, whether the failure came from the socket or from the kernel.
 */
#include "route/netlink_request.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>

namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kErrorMessageSize = 36; // header, error code, the request's header

} // namespace

int netlinkRequest(int fd, NetlinkMessage* message, NetlinkSequence* sequence) {
    uint32_t number = sequence->next++;
    netlinkStamp(message, number);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = sendto(fd, message->bytes, netlinkLength(*message), 0,
                          reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent < 0) return -errno;
    return netlinkReadAck(fd, number);
}

int netlinkReadAck(int fd, uint32_t sequence) {
    uint8_t datagram[4096];
    for (;;) {
        ssize_t received = recv(fd, datagram, sizeof datagram, 0);
        if (received < 0) {
            // A signal only interrupts the wait; the request is already sent, so its answer is
            // still due.
            if (errno == EINTR) continue;
            return -errno;
        }
        size_t size = size_t(received);
        if (size < kHeaderSize) continue;
        uint32_t first = netlinkGet32(datagram);
        if (first < kHeaderSize || first > size) continue;
        size_t at = 0;
        while (at + kHeaderSize <= size) {
            const uint8_t* m = datagram + at;
            uint32_t length = netlinkGet32(m);
            // A bad length leaves no way to find the next message, so the rest of the datagram is
            // dropped and another is read.
            if (length < kHeaderSize || length > size - at) break;
            if (netlinkGet16(m + 4) == NLMSG_ERROR && netlinkGet32(m + 8) == sequence) {
                if (length < kErrorMessageSize) return -EIO;
                return int32_t(netlinkGet32(m + kHeaderSize));
            }
            // Messages start on 4-byte boundaries, so a length of 37 advances by 40. That may step
            // past `size`, which the loop condition catches before `size - at` could wrap.
            at += (length + 3u) & ~size_t(3);
        }
    }
}
