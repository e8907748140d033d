/*
 * Watches the kernel's address notifications and raises a flag when the machine gains an IPv4
 * address. ipChange subscribes first, then takes a snapshot of the present addresses, and from
 * there keeps that set up to date from the messages it receives. It only ever sets the flag;
 * clearing it is left to the thread that reacts to it. If the socket can't be opened or bound, it
 * logs a warning and returns, and no change is reported.
 */
#include "net/dnssd/ip_change.h"

#include "core/log.h"
#include "core/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t RECEIVE_SIZE = 4096;
constexpr size_t NETLINK_HEADER = 16;
constexpr size_t ATTRIBUTE_HEADER = 4;

using KnownAddress = std::pair<unsigned, uint32_t>; // interface index, address
using KnownAddresses = std::set<KnownAddress>;

// The IPv4 addresses the machine has when the watcher starts: only a new one is a change.
KnownAddresses currentAddresses() {
    // If the list can't be read the set stays empty, so the first message about an existing
    // address counts as a new one.
    KnownAddresses known;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return known;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Interfaces without an address have a null ifa_addr.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        // The address stays in network byte order, the same bytes a netlink attribute carries, so
        // keys from both sources compare equal.
        uint32_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        known.insert({if_nametoindex(a->ifa_name), address});
    }
    freeifaddrs(list);
    return known;
}

// Netlink pads messages and attributes to four bytes: 5 becomes 8, while 8 stays 8.
size_t align4(size_t n) {
    return (n + 3) & ~size_t(3);
}

// The IFA_LOCAL address of one address message, if it carries one.
bool localAddress(const uint8_t* message, size_t length, uint32_t* address) {
    // Attributes follow the 16-byte message header and the 8-byte ifaddrmsg, so the first one
    // starts at 24.
    size_t offset = NETLINK_HEADER + align4(sizeof(ifaddrmsg));
    while (offset + ATTRIBUTE_HEADER <= length) {
        rtattr attribute;
        memcpy(&attribute, message + offset, sizeof attribute);
        // A length below the header size could keep the offset from advancing, and one beyond the
        // message would read past its end; both end the search.
        if (attribute.rta_len < ATTRIBUTE_HEADER || offset + attribute.rta_len > length) break;
        if (attribute.rta_type == IFA_LOCAL && attribute.rta_len >= ATTRIBUTE_HEADER + 4) {
            memcpy(address, message + offset + ATTRIBUTE_HEADER, 4);
            return true;
        }
        offset += align4(attribute.rta_len);
    }
    return false;
}

// Walks what one receive brought; true when an address appeared that was not known.
bool sawNewAddress(const uint8_t* data, size_t received, KnownAddresses& known) {
    bool changed = false;
    size_t offset = 0;
    while (offset + NETLINK_HEADER <= received) {
        nlmsghdr header;
        memcpy(&header, data + offset, sizeof header);
        // The same guard as for attributes, one level up: the rest of the buffer can't be split
        // into messages once a length is wrong.
        if (header.nlmsg_len < NETLINK_HEADER || offset + header.nlmsg_len > received) break;
        if (header.nlmsg_type == NLMSG_DONE) break;
        const uint8_t* message = data + offset;
        uint32_t address;
        if ((header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) &&
            header.nlmsg_len >= NETLINK_HEADER + sizeof(ifaddrmsg) &&
            localAddress(message, header.nlmsg_len, &address)) {
            ifaddrmsg info;
            memcpy(&info, message + NETLINK_HEADER, sizeof info);
            KnownAddress key{info.ifa_index, address};
            // A removed address is forgotten without raising the flag, so the same address counts
            // as new when it returns.
            if (header.nlmsg_type == RTM_DELADDR)
                known.erase(key);
            else if (known.insert(key).second)
                changed = true;
        }
        offset += align4(header.nlmsg_len);
    }
    return changed;
}

} // namespace

void ipChange(std::atomic<bool>& stop, std::atomic<bool>& changed) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        int err = errno;
        logWarning("Could not open NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err,
                   errorText(err));
        return;
    }
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int err = errno;
        logWarning("Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err,
                   errorText(err));
        close(fd);
        return;
    }
    // Taken after bind, so an address that appears once the snapshot is made is already queued on
    // the socket and not missed.
    KnownAddresses known = currentAddresses();
    std::vector<uint8_t> buffer(RECEIVE_SIZE);
    while (!stop) {
        pollfd waiting = {fd, POLLIN, 0};
        // The one-second timeout bounds how long a stop request can go unnoticed.
        int ready = poll(&waiting, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            int err = errno;
            logError("ipChange select error %d (%s)", err, errorText(err));
            break;
        }
        if (ready == 0) continue;
        // MSG_DONTWAIT keeps recv from blocking past a stop request if nothing is there after all.
        // The comparison below is signed, so a failed receive (-1) is skipped instead of being
        // taken for a huge size.
        ssize_t received = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received >= ssize_t(NETLINK_HEADER) &&
            sawNewAddress(buffer.data(), size_t(received), known))
            changed = true;
    }
    close(fd);
}
