#include "route/netlink_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hexOf(const NetlinkMessage& m) {
    std::string out;
    char byte[3];
    for (uint32_t i = 0; i < netlinkLength(m); ++i) {
        snprintf(byte, sizeof byte, "%02x", m.bytes[i]);
        out += byte;
    }
    return out;
}

struct Fixture {
    const char* name;
    bool rule;
    bool add;
    uint32_t sequence;
    const char* hex;
};

// Header (length, type, flags, sequence, port id), body, then the attributes, host byte order.
// clang-format off
const Fixture kFixtures[] = {
    {"route add", false, true, 1,
     "2c000000" "1800" "0506" "01000000" "00000000"
     "02000000" "6403fe02" "00000000"
     "08000f00" "64000000" "08000400" "01000000"},
    {"route del", false, false, 1,
     "2c000000" "1900" "0500" "01000000" "00000000"
     "02000000" "6403fe02" "00000000"
     "08000f00" "64000000" "08000400" "01000000"},
    {"rule add", true, true, 2,
     "3c000000" "2000" "0506" "02000000" "00000000"
     "02000000" "64000001" "00000000"
     "08000600" "64000000" "08000a00" "77000000" "08001000" "ffffffff" "08000f00" "64000000"},
    {"rule del", true, false, 7,
     "3c000000" "2100" "0500" "07000000" "00000000"
     "02000000" "64000001" "00000000"
     "08000600" "64000000" "08000a00" "77000000" "08001000" "ffffffff" "08000f00" "64000000"},
};
// clang-format on

TEST(NetlinkMessage, RequestsMatchTheirFixturesByteForByte) {
    for (const Fixture& f : kFixtures) {
        NetlinkMessage m;
        if (f.rule)
            netlinkBuildRule(&m, f.add);
        else
            netlinkBuildRoute(&m, f.add, 1);
        netlinkStamp(&m, f.sequence);
        EXPECT_EQ(hexOf(m), f.hex) << f.name;
        EXPECT_EQ(netlinkLength(m), f.rule ? 60u : 44u) << f.name;
    }
}

TEST(NetlinkMessage, AttributesStartAtTheAlignedEnd) {
    NetlinkMessage m{};
    netlinkPut32(m.bytes, 18);
    netlinkAddU32(&m, 9, 0x01020304);
    EXPECT_EQ(netlinkLength(m), 28u);
    EXPECT_EQ(netlinkGet16(m.bytes + 20), 8);
    EXPECT_EQ(netlinkGet16(m.bytes + 22), 9);
    EXPECT_EQ(netlinkGet32(m.bytes + 24), 0x01020304u);
}

} // namespace
