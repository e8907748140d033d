// The plain usbfs loop: the same requests as through the daemon, submitted and reaped by
// tlbench itself on the device's node (the daemon must not be using the device meanwhile).
#pragma once

#include "bench_common.h"

// Runs `row`; prints its result line. Returns 0, or 1 after printing why it failed.
int runUsbfsLoop(const BenchDevice& device, const Row& row);
