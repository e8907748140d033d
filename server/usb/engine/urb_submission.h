// Transfers (OP_BULK_TRANSFER, OP_ISO_TRANSFER, OP_CONTROL_TRANSFER) cut into usbfs URBs and
// submitted on the device's worker. The worker returns once every URB is out or the submission
// stopped; the transfer completes later, exactly once, on the reaper, the device's completion
// thread or the dead-device thread.
#pragma once

#include "usb/engine/device_operation.h"

// The operation stays the caller's; what the transfer needs lives in its own records.
void startTransfer(const DeviceOperation* op);

// True for a transfer whose start only submits URBs and waits for nothing: not one of the
// standard control requests carried out through usbfs's own calls (and their device hooks).
bool transferOnlySubmits(const DeviceOperation* op);

// Zeroes the reply areas of `op` that no URB will fill: from byte `byteOffset` and packet
// `firstPacket` on (IN data; isochronous result descriptors in both directions).
void zeroUnfilledReply(const DeviceOperation* op, uint64_t byteOffset, uint32_t firstPacket);
