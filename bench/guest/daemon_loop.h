// The same requests as the plain loop, sent to the daemon over TCP on the guest's loopback:
// hello, use the device, the row's requests, then stop using it.
#pragma once

#include "bench_common.h"

// Runs `row` against the daemon at 127.0.0.1:`port`, whose process id is `daemonPid` (for its
// CPU and context switches); prints its result line. Returns 0, or 1 after printing why.
int runDaemonLoop(const BenchDevice& device, const Row& row, int port, int daemonPid);
