// The two queues on which complete transfers wait for their callback: each device's
// completionQueue (the control requests the worker performs itself, and transfers whose
// submission ended early) and the process-wide deadDeviceQueue (transfers whose device was
// gone before their first URB; they complete with -19).
#pragma once

#include "core/locked_list.h"
#include "usb/engine/transfer_records.h"

#include <cstdint>

extern LockedList<TransferRecord>* deadDeviceQueue;

// One per device: completes the records of its completionQueue in order until the stop item.
void transferCompletionThread(uint32_t address);

// Start-up: creates deadDeviceQueue and starts its thread. Returns 1, or 0 when the thread
// could not be started (records then complete on the thread that queues them).
int startDeadDeviceCompletion();
// Exit, once no device is left: stops the thread and destroys the queue.
void stopDeadDeviceCompletion();
