// The buffer a device request hands the device manager beside its reply: bulk OUT data, the
// isochronous packet descriptors and OUT data, control and hub OUT data, stream endpoint lists.
#pragma once

#include <cstdint>

// `length` bytes for a transfer on the device and endpoint: from the device's zero-copy pool
// when `pooled` (the zero-copy setting of the transfer's kind), else from the heap (a block of
// at least one byte). Null when memory is short.
uint8_t* takeRequestBuffer(bool pooled, uint32_t address, uint8_t endpoint, uint32_t length);

// Gives a buffer of takeRequestBuffer back, with the `pooled` it was taken with (nothing for
// null).
void giveBackRequestBuffer(bool pooled, uint8_t* buffer, uint32_t address);
