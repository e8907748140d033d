// What the binding, release and kick commands share: the device's current values for their
// placeholders, and running a command with its failures logged.
#pragma once

#include "usb/devices/device_snapshot.h"

#include <cstdint>
#include <string>

// The device's fields as they are now (`device` is zero and empty once it has gone), its ids
// also as "%04x" texts, and the nickname the device goes by ("" when none).
struct DeviceCommandFields {
    DeviceSnapshot device;
    char vendorText[8] = "";
    char productText[8] = "";
    std::string nickname;
};

DeviceCommandFields readDeviceCommandFields(uint32_t address);

// Runs `command` through the shell and waits. Returns its exit status, or -1 when it did not
// start or exit normally, logged with the matching format: `startFailure` (error number,
// text), `signalled` (error number, exit-status byte, signal number, text), `abnormal`
// (error number, text).
int runDeviceCommand(const std::string& command, const char* startFailure, const char* signalled,
                     const char* abnormal);
