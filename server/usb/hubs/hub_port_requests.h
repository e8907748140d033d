// Requests for the port of the hub a device hangs on: status, power, hub-class control. Each
// runs on a detached thread of its own, outside the device's operation queue, and calls its
// callback exactly once.
#pragma once

#include "usb/engine/device_operation.h"

#include <cstdint>

struct PortStatusRequest {
    uint32_t address;
    uint16_t* portStatus; // receives wPortStatus
    ResultCallback callback;
    void* context;
};

struct HubControlRequest {
    uint32_t address;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    const uint8_t* outData;
    uint8_t* inData;
    ResultCallback callback;
    void* context;
};

struct PortPowerRequest {
    uint32_t address;
    uint8_t on; // non-zero: power on
    ResultCallback callback;
    void* context;
};

// SET_FEATURE / CLEAR_FEATURE(PORT_POWER) on the device's own port: the ioctl's result, -1
// without a parent hub node, -19 without the device.
int setHubPortPower(uint32_t address, int on);

// Start the request's detached thread, which frees the (heap, new'd) request. 0 when started;
// otherwise the error number, and the request and its callback are still the caller's.
int startPortStatusThread(PortStatusRequest* request);
int startHubPortRequestThread(HubControlRequest* request);
int startPortPowerThread(PortPowerRequest* request);

// Shutdown, once no client can start another: returns when every port thread has ended.
void waitForPortThreads();
