// The two rtnetlink requests of the route helper, built byte by byte in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kRouteTable = 100;
constexpr uint32_t kRulePriority = 100;
constexpr uint32_t kRuleMark = 119;

// A request being built; its length is the header's first field.
struct NetlinkMessage {
    uint8_t bytes[64];
};

uint32_t netlinkLength(const NetlinkMessage& message);

// Appends one 8-byte attribute holding a 32-bit value at the aligned end, updating the length.
void netlinkAddU32(NetlinkMessage* message, uint16_t type, uint32_t value);

// 44 bytes: table 100 delivers 0.0.0.0/0 locally through `loopbackIndex`. Sequence number 0.
void netlinkBuildRoute(NetlinkMessage* message, bool add, uint32_t loopbackIndex);

// 60 bytes: priority 100, packets marked 119 (mask 0xffffffff) look up table 100. Sequence 0.
void netlinkBuildRule(NetlinkMessage* message, bool add);

// Writes the sequence number into the header.
void netlinkStamp(NetlinkMessage* message, uint32_t sequence);

// Host-order fields at a byte offset.
uint16_t netlinkGet16(const uint8_t* p);
uint32_t netlinkGet32(const uint8_t* p);
void netlinkPut16(uint8_t* p, uint16_t value);
void netlinkPut32(uint8_t* p, uint32_t value);
