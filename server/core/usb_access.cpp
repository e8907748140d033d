/*
 * Judges usbfs access from one sample node, trying /proc only when the /dev path cannot be
 * examined.
 */
#include "core/usb_access.h"

#include "core/host_path.h"

#include <sys/stat.h>

int usbAccessDenied() {
    struct stat node;
    if (stat(hostPath("/dev/bus/usb/001/001").c_str(), &node) != 0 &&
        stat(hostPath("/proc/bus/usb/001/001").c_str(), &node) != 0)
        return 1;
    return (node.st_mode & S_IROTH) && (node.st_mode & S_IWOTH) ? 0 : 1;
}
