/*
 * Names the interface by comparing addresses: the connection's own local address is fetched, then
 * the host's interface list is walked until an entry carries the same one. Ports play no part, and
 * the first match wins.
 */
#include "net/transport/local_interface.h"

#include "core/log.h"
#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// IPv4 addresses match by their 4 bytes, also when the connection arrived as an IPv4-mapped
// address on a dual-stack socket; IPv6 addresses by their 16 bytes.
bool sameAddress(const sockaddr_storage& local, const sockaddr* candidate) {
    if (local.ss_family == AF_INET) {
        return candidate->sa_family == AF_INET &&
               memcmp(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(candidate)->sin_addr, 4) == 0;
    }
    if (local.ss_family != AF_INET6) return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        return candidate->sa_family == AF_INET &&
               memcmp(address.s6_addr + 12,
                      &reinterpret_cast<const sockaddr_in*>(candidate)->sin_addr, 4) == 0;
    }
    return candidate->sa_family == AF_INET6 &&
           memcmp(&address, &reinterpret_cast<const sockaddr_in6*>(candidate)->sin6_addr, 16) == 0;
}

} // namespace

void findInterfaceName(Connection* connection, char* name, size_t size) {
    // Emptied first, so that both early returns and a walk without a match leave an empty string.
    copyText(name, size, "");
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (connection->getLocalAddress(connection, reinterpret_cast<sockaddr*>(&local), &length) !=
        0) {
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        logWarning("Error %d running getsockname to find interface, %s", err, errorText(err));
        return;
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        int err = errno;
        logWarning("Error %d running getifaddrs to find interface, %s", err, errorText(err));
        return;
    }
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        // getifaddrs gives a null ifa_addr for an interface without an address.
        if (entry->ifa_addr && entry->ifa_name && sameAddress(local, entry->ifa_addr)) {
            copyText(name, size, entry->ifa_name);
            break;
        }
    }
    // Freed only after the copy, because ifa_name points into this list.
    freeifaddrs(interfaces);
}
