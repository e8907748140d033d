// The device messages the device manager sends through clientPort, and the handlers of the
// device-list requests.
#pragma once

#include "usb/binding/client_port.h"

#include <cstdint>

// MSG_DEVICE_INFO (499 payload bytes); with `request`, its tags and address are echoed.
uint8_t* makeDeviceInfo(const DeviceInfoFields* fields, const uint8_t* request);

// MSG_USE_DEVICE_REPLY (65878 payload bytes).
uint8_t* makeDescriptorMessage(uint32_t address, uint8_t speed, const uint8_t* descriptors,
                               const char* serial, const char* product, int32_t bindResult);

// MSG_DEVICE_UNBOUND with the reason.
uint8_t* makeDeviceUnbound(uint32_t address, uint32_t reason);
