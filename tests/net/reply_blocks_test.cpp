// Kept reply blocks: reuse by size, the bounds of what is kept.
#include "net/transport/reply_blocks.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ReplyBlocks, ReleasedBlocksServeRepliesOfAboutTheirSize) {
    clearReplyBlocksForTesting();
    uint8_t* block = takeReplyBlock(4096);
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < 4096; i++)
        ASSERT_EQ(block[i], 0) << "a new block is zero-filled";
    block[0] = 0xee;
    giveReplyBlock(block);

    struct Case {
        const char* name;
        size_t length;
        bool reused;
    } cases[] = {
        {"same size", 4096, true},
        {"smaller, at least half", 2048, true},
        {"less than half", 2047, false},
        {"larger", 4097, false},
    };
    std::vector<uint8_t*> fresh; // held until the end, so that they do not serve later cases
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* again = takeReplyBlock(c.length);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again == block, c.reused);
        if (again == block) {
            EXPECT_EQ(again[0], 0xee) << "a kept block is not cleared again";
            giveReplyBlock(again);
        } else {
            fresh.push_back(again);
        }
    }
    EXPECT_EQ(takeReplyBlock(4096), block);
    giveReplyBlock(block);
    for (uint8_t* b : fresh)
        giveReplyBlock(b);
    giveReplyBlock(nullptr);
}

TEST(ReplyBlocks, OnlyABoundedNumberOfBlocksIsKept) {
    clearReplyBlocksForTesting();
    // Marked before they go back: a kept block comes out still marked, a new one zero-filled.
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 40; i++)
        blocks.push_back(takeReplyBlock(1000));
    for (uint8_t* b : blocks) {
        b[999] = 0xee;
        giveReplyBlock(b);
    }
    std::vector<uint8_t*> again;
    size_t kept = 0;
    for (int i = 0; i < 40; i++) {
        again.push_back(takeReplyBlock(1000));
        kept += again.back()[999] == 0xee;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 40u) << "the blocks beyond the bound were freed";
    for (uint8_t* b : again)
        giveReplyBlock(b);
}
