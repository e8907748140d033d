/*
 * Checks that base58 text decodes to a big-endian number filling exactly the requested bytes, and
 * that bad characters and numbers too large for the width are refused.
 */
#include "net/requests/base58.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Base58, DecodesIntoFixedWidthBigEndian) {
    // "21" is 1*58 + 0 = 58. "7YXq9G" is the largest four-byte value, so "7YXq9H", one more, must
    // fail.
    struct Case {
        std::string text;
        size_t count;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {"", 4, true, {0, 0, 0, 0}},
        {"1", 4, true, {0, 0, 0, 0}},
        {"1111", 4, true, {0, 0, 0, 0}},
        {"2", 4, true, {0, 0, 0, 1}},
        {"1112", 4, true, {0, 0, 0, 1}},
        {"z", 4, true, {0, 0, 0, 57}},
        {"21", 4, true, {0, 0, 0, 58}},
        {"1A", 4, true, {0, 0, 0, 9}},
        {"A", 4, true, {0, 0, 0, 9}},
        {"7YXq9G", 4, true, {0xff, 0xff, 0xff, 0xff}},
        {"7YXq9H", 4, false, {}},
        {std::string(16, '1'), 16, true, Bytes(16, 0)},
        {std::string(22, 'z'), 16, false, {}},
        {"0", 4, false, {}},
        {"O", 4, false, {}},
        {"I", 4, false, {}},
        {"l", 4, false, {}},
        {"2\xc3\xa9", 4, false, {}},
        {"2 ", 4, false, {}},
    };
    for (const Case& c : cases) {
        // Prefilled with a nonzero byte, so zeros expected in front must really be written.
        Bytes out(c.count, 0xaa);
        EXPECT_EQ(base58Decode(c.text.c_str(), out.data(), c.count), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

} // namespace
