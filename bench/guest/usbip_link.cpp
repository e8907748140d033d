/*
 * Moves one USB device between its normal driver and Linux's own USB/IP by writing to sysfs.
 * Attaching registers the device with usbip-host, rebinds it there, and hands each kernel side one
 * end of a loopback TCP connection. Detaching starts at the vhci port, waits for the host side to
 * let go, and then has the kernel probe for a driver again. The port that attaching prints has to
 * be kept, since detaching needs it.
 */
#include "usbip_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* const VHCI = "/sys/devices/platform/vhci_hcd.0";

// The text sits in the stdio buffer until fclose, so an error from the kernel shows up there and
// not in fputs; both results count.
bool writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    bool ok = f && fputs(text.c_str(), f) >= 0;
    if (f && fclose(f) != 0) ok = false;
    if (!ok)
        fprintf(stderr, "tlbench: writing \"%s\" to %s: %s\n", text.c_str(), path.c_str(),
                strerror(errno));
    return ok;
}

// A file that cannot be opened gives an empty string, which the callers see as a failed parse or
// as the end of a wait.
std::string readText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// A connected pair of TCP sockets on loopback.
bool loopbackPair(int* a, int* b) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0 ||
        listen(listener, 1) < 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) < 0)
        return false;
    *a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listen backlog completes the connection before accept is called, so one thread can do
    // both ends.
    if (*a < 0 || connect(*a, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) return false;
    *b = accept(listener, nullptr, nullptr);
    close(listener);
    return *b >= 0;
}

// The first free high-speed port in vhci-hcd's status table ("hs  0000 004 ...": port, state
// 4 = free).
int freeHighSpeedPort() {
    std::istringstream status(readText(std::string(VHCI) + "/status"));
    std::string line;
    std::getline(status, line); // column titles
    while (std::getline(status, line)) {
        char hub[8];
        int port, state;
        // %d reads the zero-padded columns as decimal, so "hs  0000 004" gives port 0 and state 4;
        // lines of other hubs are passed over.
        if (sscanf(line.c_str(), "%7s %d %d", hub, &port, &state) == 3 && !strcmp(hub, "hs") &&
            state == 4)
            return port;
    }
    return -1;
}

} // namespace

int usbipAttach(const char* sysfsName) {
    std::string device = std::string("/sys/bus/usb/devices/") + sysfsName;
    unsigned bus = 0, dev = 0;
    if (sscanf(readText(device + "/busnum").c_str(), "%u", &bus) != 1 ||
        sscanf(readText(device + "/devnum").c_str(), "%u", &dev) != 1) {
        fprintf(stderr, "tlbench: no USB device %s\n", sysfsName);
        return 1;
    }
    std::string name = sysfsName;
    // usbip-host refuses to bind a device whose name is not in this list, so this comes first.
    if (!writeText("/sys/bus/usb/drivers/usbip-host/match_busid", "add " + name)) return 1;
    // A device without a driver has no driver link, and then there is nothing to unbind.
    if (!access((device + "/driver").c_str(), F_OK) && !writeText(device + "/driver/unbind", name))
        return 1;
    if (!writeText("/sys/bus/usb/drivers/usbip-host/bind", name)) return 1;
    int hostEnd = -1, clientEnd = -1;
    if (!loopbackPair(&hostEnd, &clientEnd)) {
        fprintf(stderr, "tlbench: no loopback connection: %s\n", strerror(errno));
        return 1;
    }
    int port = freeHighSpeedPort();
    if (port < 0) {
        fprintf(stderr, "tlbench: no free high-speed vhci port\n");
        return 1;
    }
    // The kernel keeps its own references to both sockets.
    if (!writeText(device + "/usbip_sockfd", std::to_string(hostEnd))) return 1;
    // Bus 1 and device 5 give 65541.
    unsigned devid = bus << 16 | dev;
    if (!writeText(std::string(VHCI) + "/attach", std::to_string(port) + " " +
                                                      std::to_string(clientEnd) + " " +
                                                      std::to_string(devid) + " 3"))
        return 1;
    close(hostEnd);
    close(clientEnd);
    printf("USBIP port=%d\n", port);
    return 0;
}

int usbipDetach(const char* sysfsName, int port) {
    std::string name = sysfsName;
    std::string device = "/sys/bus/usb/devices/" + name;
    bool ok = writeText(std::string(VHCI) + "/detach", std::to_string(port));
    // usbip-host lets go of the connection once the other end is gone; then the device goes
    // back to the usb driver.
    for (int i = 0; i < 100 && readText(device + "/usbip_status").rfind("2", 0) == 0; i++)
        usleep(100000);
    // The write stands before "&& ok", so each later step runs even after an earlier one failed,
    // and one failure is enough to return 1.
    ok = writeText("/sys/bus/usb/drivers/usbip-host/unbind", name) && ok;
    ok = writeText("/sys/bus/usb/drivers/usbip-host/match_busid", "del " + name) && ok;
    // Comes after the name is off the list, so that usbip-host does not take the device again.
    ok = writeText("/sys/bus/usb/drivers_probe", name) && ok;
    return ok ? 0 : 1;
}
