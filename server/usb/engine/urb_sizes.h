// The largest URBs the engine submits, chosen once at start-up from the kernel release:
// kernels newer than 3.2 take a whole transfer in one URB.
#pragma once

// Sets both sizes from a release text such as "6.1.0-18-amd64" (the defaults stay unless the
// version is newer than 3.2).
void selectUrbSizes(const char* release);

// Start-up: the small sizes, then selectUrbSizes with the first line of
// /proc/sys/kernel/osrelease; the small sizes stay when it cannot be read.
void setUrbSizesFromKernel();
