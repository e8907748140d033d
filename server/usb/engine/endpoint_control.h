// The endpoint and device control steps a client can ask of a device it uses. They run on the
// device's worker, look the usbfs node up by address under the device-list lock each time,
// and never hold that lock during an ioctl. -19: the device is not listed or its node is not
// open. A failed ioctl gives -1 (its errno is not part of the result).
//
// clearHalt, resetEndpoint, resetDevice and syncSetConfig first offer the step to a device hook
// ("onClearHalt", "onResetEp", "onReset" with the product text, "onSetConfiguration"): one that
// ran gives 1, one that failed -1, and the step itself is skipped unless the hook said
// "#continue". A set-configuration made by an onSetConfiguration hook does not run the hook
// again.
#pragma once

#include <cstdint>

// Discards every URB in flight whose endpoint byte equals `endpoint` (an endpoint word above
// 255 matches none); the URBs come back through the reaper. Always 0.
int32_t abortEndpoint(uint32_t address, uint32_t endpoint);

// Aborts the endpoint's URBs when any are in flight, then USBDEVFS_CLEAR_HALT.
int32_t abortAndClearHalt(uint32_t address, uint32_t endpoint);

int32_t clearHalt(uint32_t address, uint8_t endpoint);

// Aborts the endpoint's URBs when any are in flight, then USBDEVFS_RESETEP.
int32_t resetEndpoint(uint32_t address, uint8_t endpoint);

// Releases interfaces 0-7 (up to the first failure), resets (one retry after 1 s on EBUSY),
// claims interfaces 0-7 again whatever the outcome; the reset's result.
int32_t resetDevice(uint32_t address);

// As resetDevice around USBDEVFS_SETCONFIGURATION (-1 unconfigures); records the low byte of
// `configuration` as the device's currentConfiguration whether or not the call succeeded.
int32_t syncSetConfig(uint32_t address, int32_t configuration);
