/*
 * Opens one rtnetlink socket and runs two steps over it, first the route, then the rule, each a
 * request with its acknowledgement. Both accept the answer that the wanted state already exists,
 * so add and del can be repeated. Either step's failure makes the exit status 1 without undoing
 * the other.
 */
#include "route/route_main.h"

#include "core/text.h"
#include "route/netlink_request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kMaxRuleDeletions = 16;

int openNetlink() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    // The port id stays 0, which lets the kernel assign one at bind.
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // close may overwrite errno, which routeMain prints through perror.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The route step; the rule step runs whatever it gave, so that add repairs and del clears a
// half-installed state.
int routeStep(int fd, NetlinkSequence* sequence, bool add, unsigned loopback) {
    NetlinkMessage message;
    netlinkBuildRoute(&message, add, loopback);
    int error = netlinkRequest(fd, &message, sequence);
    // Adding what exists and deleting what is gone both count as done; the kernel reports the
    // latter as ESRCH or ENOENT.
    bool fine = error == 0 || (add ? error == -EEXIST : (error == -ESRCH || error == -ENOENT));
    if (fine) return 0;
    fprintf(stderr, "linkseal-route: %s route: %s\n", add ? "add" : "del", errorText(-error));
    return 1;
}

int addRule(int fd, NetlinkSequence* sequence) {
    NetlinkMessage message;
    netlinkBuildRule(&message, true);
    int error = netlinkRequest(fd, &message, sequence);
    if (error == 0 || error == -EEXIST) return 0;
    fprintf(stderr, "linkseal-route: add rule: %s\n", errorText(-error));
    return 1;
}

// Duplicate rules go one deletion at a time.
int deleteRules(int fd, NetlinkSequence* sequence) {
    // Each success removes one copy, so the loop goes on until the kernel finds none: with two
    // copies, the third request gets the not-found answer and returns 0. The cap bounds the loop.
    for (int i = 0; i < kMaxRuleDeletions; ++i) {
        NetlinkMessage message;
        netlinkBuildRule(&message, false);
        int error = netlinkRequest(fd, &message, sequence);
        if (error == 0) continue;
        if (error == -ESRCH || error == -ENOENT) return 0;
        fprintf(stderr, "linkseal-route: del rule: %s\n", errorText(-error));
        return 1;
    }
    return 0;
}

} // namespace

int routeMain(int argc, char** argv) {
    // argc is tested first, so argv[1] is read only when it exists.
    bool add = argc == 2 && !strcmp(argv[1], "add");
    bool del = argc == 2 && !strcmp(argv[1], "del");
    if (!add && !del) {
        fputs("usage: linkseal-route add|del\n", stderr);
        return 2;
    }
    unsigned loopback = if_nametoindex("lo");
    if (loopback == 0) {
        perror("linkseal-route: lo");
        return 1;
    }
    int fd = openNetlink();
    if (fd < 0) {
        perror("linkseal-route: netlink");
        return 1;
    }
    // Shared by both steps, so that each request has its own number and a late answer to one
    // cannot pass for another's.
    NetlinkSequence sequence;
    int status = routeStep(fd, &sequence, add, loopback);
    if (add) {
        // Only ever raises the status: a rule that succeeds must not hide a failed route.
        if (addRule(fd, &sequence)) status = 1;
    } else {
        if (deleteRules(fd, &sequence)) status = 1;
    }
    close(fd);
    return status;
}
