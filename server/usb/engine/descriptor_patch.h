// Devices behind a USB 2.10 hub with a Container ID present that ID to clients: their device
// descriptor claims USB 2.10 and their BOS descriptor carries a Container ID capability.
#pragma once

#include "usb/engine/transfer_records.h"

// Applied to a control transfer's reply before its callback runs; only GET_DESCRIPTOR (device
// or BOS) of a device whose record has patchContainerId set is changed.
void patchDescriptorReply(TransferRecord* record);
