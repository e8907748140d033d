// One per device: collects the URBs the kernel gives back and accounts them to their
// transfers, until the device's removal sets `removed` or the kernel reports the device gone.
#pragma once

#include <cstdint>

void urbReaperThread(uint32_t address);
