// The engine-only row: the same requests queued straight to the device worker inside tlbench
// (the daemon's own device manager and transfer threads, no sockets), so that the cost of the
// network side and of the engine can be told apart. The daemon must not be running meanwhile.
#pragma once

#include "bench_common.h"

// Takes the device under management from its sysfs name, runs `row` and prints its result
// line. Returns 0, or 1 after printing why it failed.
int runEngineLoop(const char* sysfsName, const BenchDevice& device, const Row& row);
