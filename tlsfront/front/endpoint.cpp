/*
 * Turns endpoint text into an IPv4 socket address, working on a local copy that it can cut at the
 * colon. The port is checked first, then the host is taken as empty, as a literal or as an
 * interface name, in that order. The caller's address is written only once all of this has
 * succeeded. Nothing is cached, so an interface is looked up anew each time.
 */
#include "front/endpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>

int parsePort(const char* text) {
    if (!*text) return -1;
    long port = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        port = port * 10 + (*p - '0');
        // Checked after each digit, so a long run of digits can't overflow: "655360" stops at its
        // sixth. Leading zeros pass, and "00080" gives 80.
        if (port > 65535) return -1;
    }
    return port >= 1 ? int(port) : -1;
}

namespace {

bool interfaceAddress(const char* name, in_addr* out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (strcmp(entry->ifa_name, name) != 0) continue;
        sockaddr_in address;
        memcpy(&address, entry->ifa_addr, sizeof address);
        *out = address.sin_addr;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

} // namespace

int endpointResolve(const char* text, sockaddr_in* address) {
    size_t length = strnlen(text, 128);
    // 127 characters and the terminator exactly fill host.
    if (length > 127) return -1;
    char host[128];
    memcpy(host, text, length + 1);
    char* colon = strrchr(host, ':');
    if (!colon) return -1;
    *colon = '\0';
    int port = parsePort(colon + 1);
    if (port < 0) return -1;

    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(uint16_t(port));
    if (!host[0]) {
        result.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, host, &result.sin_addr) != 1) {
        // IFNAMSIZ counts the terminator, so a name has at most 15 characters.
        if (strlen(host) >= IFNAMSIZ || !interfaceAddress(host, &result.sin_addr)) return -1;
    }
    *address = result;
    return 0;
}
