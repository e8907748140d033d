// The hub a device is plugged into, and for a USB 2.10 hub its companion hub on the next bus
// and its Container ID (CoalesceCompanionHub).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct ParentHubExtras {
    std::optional<std::string> companionHubNode;
    std::optional<std::array<uint8_t, 16>> containerId;
};

// The usbfs node of the parent hub of the device at `sysfsPath` (as admission has it), or none
// after logging why. With `extras`, also looks for the companion hub and the Container ID.
std::optional<std::string> findParentHub(const char* sysfsPath, ParentHubExtras* extras);

// The 16-byte ContainerID of the first Container ID capability of a BOS descriptor set of
// `length` bytes, or none.
std::optional<std::array<uint8_t, 16>> containerIdOfBos(const uint8_t* bos, size_t length);
