/*
 * Compares built netlink requests with hex fixtures and checks where an added attribute lands. A
 * fixture's name picks the rule or route builder and whether it adds, its sequence number is
 * stamped in, and the whole message is compared as hex text.
 */
#include "route/netlink_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string hexOf(const NetlinkMessage& m) {
    std::string out;
    // Two hex digits and the terminating null.
    char byte[3];
    for (uint32_t i = 0; i < netlinkLength(m); ++i) {
        snprintf(byte, sizeof byte, "%02x", m.bytes[i]);
        out += byte;
    }
    return out;
}

struct Fixture {
    std::string name;
    uint32_t sequence;
    std::string hex;
};

// The fixture file the e2e test also checks the running helper against.
std::vector<Fixture> loadFixtures() {
    std::ifstream file(TL_TESTS_DIR "/tlsfront/netlink_requests.hex");
    std::vector<Fixture> out;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Fixture f;
        // After the name and sequence, the remaining words are joined and each lone "|" is
        // dropped: "2c00 | 18" becomes "2c0018".
        words >> f.name >> f.sequence;
        for (std::string word; words >> word;)
            if (word != "|") f.hex += word;
        out.push_back(f);
    }
    return out;
}

TEST(NetlinkMessage, RequestsMatchTheirFixturesByteForByte) {
    std::vector<Fixture> fixtures = loadFixtures();
    // A file that cannot be opened yields an empty list; without this check the loop would then
    // pass having compared nothing.
    ASSERT_EQ(fixtures.size(), 4u);
    for (const Fixture& f : fixtures) {
        NetlinkMessage m;
        bool add = f.name.ends_with("-add");
        if (f.name.starts_with("rule"))
            netlinkBuildRule(&m, add);
        else
            netlinkBuildRoute(&m, add, 1);
        netlinkStamp(&m, f.sequence);
        EXPECT_EQ(hexOf(m), f.hex) << f.name;
        EXPECT_EQ(netlinkLength(m), f.name.starts_with("rule") ? 60u : 44u) << f.name;
    }
}

TEST(NetlinkMessage, AttributesStartAtTheAlignedEnd) {
    NetlinkMessage m{};
    // A length of 18 is rounded up to 20, where the attribute starts: its own length 8 at 20, type
    // 9 at 22, value at 24. The message then ends at 28.
    netlinkPut32(m.bytes, 18);
    netlinkAddU32(&m, 9, 0x01020304);
    EXPECT_EQ(netlinkLength(m), 28u);
    EXPECT_EQ(netlinkGet16(m.bytes + 20), 8);
    EXPECT_EQ(netlinkGet16(m.bytes + 22), 9);
    EXPECT_EQ(netlinkGet32(m.bytes + 24), 0x01020304u);
}

} // namespace
