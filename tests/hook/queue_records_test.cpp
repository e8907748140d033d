// The records on the panel's queues, byte by byte and as a Python reader's pickle sees them.
#include "hook_env.h"
#include "hook_fixture.h"
#include "queue_records.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Each byte becomes two digits, so byte n starts at digit 2n, which the substr offsets below rely
// on. Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and come
// out as "ff".
std::string hex(const TextBuffer& b) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < b.length; i++) {
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b.data[i]));
        out += two;
    }
    return out;
}

// Builds one event and frees its buffer. *kept receives how many bytes of the text went into the
// record.
std::string eventHex(int level, double time, const std::string& text, size_t* kept = nullptr) {
    TextBuffer b;
    size_t k = 0;
    buildQueueEvent(&b, level, time, text.data(), text.size(), &k);
    if (kept) *kept = k;
    std::string out = hex(b);
    textBufferFree(&b);
    return out;
}

// Fifteen bytes come before the text: four that open the list, two for the level and nine for the
// time. The text's type byte is therefore at hex digit 30.
TEST(QueueRecords, EventBytes) {
    EXPECT_EQ(eventHex(20, 1.5, "ok"), "5d7101284b14473ff8000000000000550"
                                       "26f6b7102652e");
    // Digit 8 is byte 4, where the level starts: 30 is 1e.
    EXPECT_EQ(eventHex(30, 1.5, "ok").substr(8, 4), "4b1e");
    // Text over ASCII is UTF-8 unicode ('X'), which Python 3 reads without an encoding.
    EXPECT_EQ(eventHex(20, 1.5, "\xc3\xa9"), "5d7101284b14473ff800000000000058"
                                             "02000000c3a97102652e");
    // 255 is the largest length that fits the single length byte after 55. From 256 on the record
    // switches to 54 with four length bytes, lowest first.
    EXPECT_EQ(eventHex(20, 1.5, std::string(255, 'a')).substr(30, 4), "55ff");
    EXPECT_EQ(eventHex(20, 1.5, std::string(256, 'a')).substr(30, 10), "5400010000");
    size_t kept;
    // 1000 bytes of text fill the record exactly: 15 before the text, 5 for its type and length,
    // 1000, and 4 at the end make 1024. One byte more is dropped and leaves the size unchanged.
    EXPECT_EQ(eventHex(20, 1.5, std::string(1000, 'a'), &kept).size(), 2u * 1024);
    EXPECT_EQ(kept, 1000u);
    EXPECT_EQ(eventHex(20, 1.5, std::string(1001, 'a'), &kept).size(), 2u * 1024);
    EXPECT_EQ(kept, 1000u);
    // Byte 1000 continues a character: the cut moves before its lead byte.
    std::string split = std::string(999, 'a') + "\xc3\xa9";
    eventHex(20, 1.5, split, &kept);
    EXPECT_EQ(kept, 999u);
    // A bad sequence becomes U+FFFD, so that the reader can still decode the event.
    EXPECT_EQ(eventHex(20, 1.5,
                       "\xff"
                       "a")
                  .substr(30),
              "5804000000efbfbd617102652e");
}

// Each number takes the narrowest form that holds it, lowest byte first: 4b with one byte up to
// 255, 4d with two up to 65535, and 4a with four beyond that. A negative number takes the
// four-byte form, so -1 is 4affffffff.
TEST(QueueRecords, CommandBytes) {
    struct Case {
        int64_t bus, address, reg, value;
        const char* hex;
    };
    const Case cases[] = {
        {0, 32, 6, 64, "5d7101284b004b204b064b40652e"},
        {0, 32, 6, 1024, "5d7101284b004b204b064d0004652e"},
        {0, 32, 6, 65536, "5d7101284b004b204b064a00000100652e"},
        {-1, 255, 256, 65535, "5d7101284affffffff4bff4d00014dffff652e"},
    };
    for (const Case& c : cases) {
        TextBuffer b;
        buildI2cCommand(&b, c.bus, c.address, c.reg, c.value);
        EXPECT_EQ(hex(b), c.hex);
        textBufferFree(&b);
    }
}

class QueuePosts : public HookWorld {};

// A fixed clock makes the time bytes of a posted event predictable.
double fixedTime() {
    return 1.5;
}

TEST_F(QueuePosts, ReaderDecodesEventsAndCommands) {
    hookSetClock(fixedTime);
    postEvent(EVENT_LEVEL_INFO, "%s", "ok");
    postEvent(EVENT_LEVEL_WARNING, "%s [%s] alias[%s]", "10.0.0.1", "J\xc3\xb6rg", "caf\xc3\xa9");
    auto events = readQueue("/eventsQueue");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "5d7101284b14473ff8000000000000550"
                         "26f6b7102652e [20, 1.5, 'ok']");
    EXPECT_NE(events[1].find(" [30, 1.5, '10.0.0.1 [Jörg] alias[café]']"), std::string::npos)
        << events[1];
    ASSERT_EQ(postI2cCommand(0, 32, 6, 64), 0);
    auto commands = readQueue("/I2CQueue");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "5d7101284b004b204b064b40652e [0, 32, 6, 64]");
}

TEST_F(QueuePosts, LongTextIsCutWithALine) {
    postEvent(EVENT_LEVEL_INFO, "%s", std::string(1001, 'b').c_str());
    auto events = readQueue("/eventsQueue");
    ASSERT_EQ(events.size(), 1u);
    // The reader prints the record's hex digits, then a space, so the first space marks twice the
    // record's length.
    EXPECT_EQ(events[0].find(' '), 2u * 1024);
    EXPECT_TRUE(events[0].ends_with(", '" + std::string(1000, 'b') + "']"));
    EXPECT_EQ(logLines(), std::vector<std::string>{"4 event text truncated to 1000 bytes"});
}

// Posting to a full queue fails at once and does not wait for a reader. The fifty earlier events
// stay, and the text of the lost one survives in the log line.
TEST_F(QueuePosts, FullQueueLosesTheEventWithALine) {
    for (int i = 0; i < 50; i++)
        postEvent(EVENT_LEVEL_INFO, "event %d", i);
    EXPECT_TRUE(logLines().empty());
    postEvent(EVENT_LEVEL_INFO, "%s", "one too many");
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "3 mq_send /eventsQueue: Resource temporarily unavailable; event "
                              "lost: one too many"});
    EXPECT_EQ(readQueue("/eventsQueue").size(), 50u);
}

} // namespace
