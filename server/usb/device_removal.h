// Taking one device out of the server's hands for good.
#pragma once

#include <cstdint>

// Marks the device removed, stops its threads, closes its nodes, deletes a node the server
// made for it, unlists and frees the record. Nothing happens when no device has `address`.
void unmanageDevice(uint32_t address);
