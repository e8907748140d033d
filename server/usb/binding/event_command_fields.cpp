/*
 * Gathers a device's values for command templates and runs the finished commands. Callers read the
 * fields first, expand their template with them, then pass the text to runDeviceCommand, which
 * folds the ways a run can fail into -1.
 */
#include "usb/binding/event_command_fields.h"

#include "core/event_command.h"
#include "core/log.h"
#include "core/text.h"
#include "usb/devices/device_record.h"
#include "usb/devices/nicknames.h"

#include <cstdio>
#include <sys/wait.h>

DeviceCommandFields readDeviceCommandFields(uint32_t address) {
    DeviceCommandFields fields;
    {
        // Held just for the copy; the nickname lookup below works from the snapshot without the
        // lock.
        MutexLock lock(deviceList->mutex);
        if (const DeviceRecord* device = findDeviceLocked(address))
            snapshotDeviceLocked(*device, fields.device);
    }
    const DeviceSnapshot& device = fields.device;
    // Pads to four lowercase hex digits: 0x5ac becomes "05ac", and a missing device gives "0000".
    snprintf(fields.vendorText, sizeof fields.vendorText, "%04x", device.vendorId);
    snprintf(fields.productText, sizeof fields.productText, "%04x", device.productId);
    fields.nickname = nicknameOf(device.vendorId, device.productId, address, device.serial);
    return fields;
}

int runDeviceCommand(const std::string& command, const char* startFailure, const char* signalled,
                     const char* abnormal) {
    int status = 0;
    // A nonzero result is an error number from starting the command, and `status` is then not
    // examined.
    if (int err = runShellCommand(command.c_str(), &status)) {
        logError(startFailure, err, errorText(err));
        return -1;
    }
    // The spawn succeeded, so no errno describes what follows.
    if (WIFSIGNALED(status)) {
        logError(signalled, 0, WEXITSTATUS(status), WTERMSIG(status), errorText(0));
        return -1;
    }
    if (!WIFEXITED(status)) {
        logError(abnormal, 0, errorText(0));
        return -1;
    }
    return WEXITSTATUS(status);
}
