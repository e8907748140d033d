// Cancelling submitted URBs: each still comes back through the reaper, with an error status.
#pragma once

#include "usb/engine/usbfs_ops.h"

#include <cstdint>
#include <vector>

// After a failed USBDEVFS_DISCARDURB (errno as it left it): silent for ENODEV, else a warning
// naming the URB, the device and `reason` ("control timeout", "abort endpoint", "device
// removed").
void reportDiscardError(uint32_t address, const UsbfsUrb* urb, const char* reason);

// The device's URBs in flight (all of them, or those whose endpoint byte equals `endpoint`),
// in submission order, collected under the device-list lock and the in-flight list's.
std::vector<UsbfsUrb*> collectInFlightUrbs(uint32_t address, bool allEndpoints, uint32_t endpoint);

// Discards each URB with no lock held, looking the node up for each; failures are reported.
void discardUrbs(uint32_t address, const std::vector<UsbfsUrb*>& urbs, const char* reason);
